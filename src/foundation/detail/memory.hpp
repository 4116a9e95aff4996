#pragma once
// How much memory the machine has: the one place the library asks, so that every size
// check (repulsion tensor, in-core store, dense CI, tensors read from files) judges
// against the same figures.

namespace nivra {
namespace memory {

// Installed physical memory in bytes; infinity when the system does not say (a check
// against it then never refuses).
double physical_bytes();

// Bytes a new allocation could get now: the kernel's MemAvailable, or physical_bytes()
// where the kernel does not report it.
double available_bytes();

}  // namespace memory
}  // namespace nivra
