#pragma once
// What libnivra.so exports. The library is compiled with hidden symbol visibility, so
// only what carries NIVRA_API (the public classes and free functions of include/nivra)
// can be linked against; everything else stays internal and may change freely.
// A program that includes the headers sees NIVRA_API expand to nothing (its own
// default visibility).

#if defined(NIVRA_BUILDING_LIBRARY) && defined(__GNUC__)
#define NIVRA_API __attribute__((visibility("default")))
#else
#define NIVRA_API
#endif
