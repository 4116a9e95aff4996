# Layering check of the library's sources, run as the CTest test layout.includes:
#   cmake -DSOURCE_DIR=<repository> -P tests/layout/check_includes.cmake
#
# The floors, lowest first: foundation -> molecule -> integrals -> scf -> mp2 / ci ->
# mcscf -> properties. Rules:
#   - a module (src/<A>/ or include/nivra/<A>/) includes nothing of a module on its own
#     or a higher floor (mp2 and ci share one floor and include nothing of each other);
#   - src/<A>/ includes no "<B>/detail/..." of another module B (foundation's detail
#     headers are for everyone);
#   - src/foundation/ includes no other module of the library, public or private;
#   - src/ci/ includes only the foundation and the public ci headers, nothing of
#     molecule, integrals, scf, mp2, mcscf or properties;
#   - public headers (include/nivra/) and the Python bindings (python/src/) include no
#     detail header at all;
#   - every class or struct a public header defines at namespace scope (written from the
#     first column) carries NIVRA_API, so that libnivra.so, built with hidden visibility,
#     exports it.
# Violations that still exist are listed, one "<file> -> <included path>" per line, in
# allowed_includes.txt beside this script; a listed line that no longer occurs fails the
# check too, so that the list only ever shrinks.

cmake_minimum_required(VERSION 3.18)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layout.includes: pass -DSOURCE_DIR=<repository root>")
endif()

set(_modules foundation molecule integrals scf mp2 ci mcscf properties)
# Floor of each module, in the order of _modules.
set(_floors 0 1 2 3 4 4 5 6)
function(_floor_of module out)
  list(FIND _modules "${module}" i)
  list(GET _floors ${i} f)
  set(${out} ${f} PARENT_SCOPE)
endfunction()

file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/allowed_includes.txt" _allowed_raw)
set(_allowed "")
foreach(line IN LISTS _allowed_raw)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  list(APPEND _allowed "${line}")
endforeach()

file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.hpp"
  "${SOURCE_DIR}/include/nivra/*.hpp"
  "${SOURCE_DIR}/python/src/*.cpp" "${SOURCE_DIR}/python/src/*.hpp")
list(SORT _files)

set(_violations "")
set(_seen_allowed "")
foreach(rel IN LISTS _files)
  file(STRINGS "${SOURCE_DIR}/${rel}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  # Which side of the library the file is on.
  set(_owner "")
  set(_public FALSE)
  if(rel MATCHES "^src/([^/]+)/")
    set(_owner "${CMAKE_MATCH_1}")
  elseif(rel MATCHES "^include/nivra/([^/]+)/")
    set(_owner "${CMAKE_MATCH_1}")
    set(_public TRUE)
  elseif(rel MATCHES "^python/src/")
    set(_public TRUE)
  endif()
  if(NOT _owner STREQUAL "" AND NOT _owner IN_LIST _modules)
    set(_owner "")
  endif()
  foreach(line IN LISTS _lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(inc "${CMAKE_MATCH_1}")
    # The module an include names, and whether it is a private header.
    set(_target "")
    set(_detail FALSE)
    if(inc MATCHES "^nivra/([^/]+)/")
      set(_target "${CMAKE_MATCH_1}")
    elseif(inc MATCHES "^([^/]+)/detail/")
      set(_target "${CMAKE_MATCH_1}")
      set(_detail TRUE)
    endif()
    if(_target STREQUAL "" OR NOT _target IN_LIST _modules)
      continue()
    endif()
    set(_why "")
    if(NOT _owner STREQUAL "" AND NOT _target STREQUAL _owner)
      _floor_of(${_owner} _own_floor)
      _floor_of(${_target} _target_floor)
      if(NOT _target_floor LESS _own_floor)
        set(_why "a module includes one on its own or a higher floor")
      endif()
    endif()
    if(NOT _why STREQUAL "")
    elseif(_public)
      if(_detail)
        set(_why "a public header or binding includes a private header")
      endif()
    elseif(NOT _owner STREQUAL "")
      if(_detail AND NOT _target STREQUAL _owner AND NOT _target STREQUAL "foundation")
        set(_why "another module's private header")
      elseif(_owner STREQUAL "foundation" AND NOT _target STREQUAL "foundation")
        set(_why "the foundation includes another module")
      elseif(_owner STREQUAL "ci" AND NOT _target STREQUAL "ci" AND NOT _target STREQUAL "foundation")
        set(_why "the CI layer includes a module outside its floor")
      endif()
    endif()
    if(_why STREQUAL "")
      continue()
    endif()
    set(_entry "${rel} -> ${inc}")
    if(_entry IN_LIST _allowed)
      list(APPEND _seen_allowed "${_entry}")
    else()
      list(APPEND _violations "  ${_entry}   (${_why})")
    endif()
  endforeach()
endforeach()

# Public classes without the export macro.
file(GLOB_RECURSE _public_headers RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/include/nivra/*.hpp")
list(SORT _public_headers)
foreach(rel IN LISTS _public_headers)
  file(STRINGS "${SOURCE_DIR}/${rel}" _defs REGEX "^(class|struct)[ \t]+[A-Za-z_0-9 \t]+(:[^;{]*)?[{]")
  foreach(line IN LISTS _defs)
    if(NOT line MATCHES "NIVRA_API")
      list(APPEND _violations "  ${rel}: ${line}   (public class without NIVRA_API)")
    endif()
  endforeach()
endforeach()

set(_stale "")
foreach(entry IN LISTS _allowed)
  if(NOT entry IN_LIST _seen_allowed)
    list(APPEND _stale "  ${entry}")
  endif()
endforeach()

set(_failed FALSE)
if(_violations)
  string(REPLACE ";" "\n" _text "${_violations}")
  message("layout.includes: what breaks the layout:\n${_text}")
  set(_failed TRUE)
endif()
if(_stale)
  string(REPLACE ";" "\n" _text "${_stale}")
  message("layout.includes: no longer found; delete these lines from tests/layout/allowed_includes.txt:\n${_text}")
  set(_failed TRUE)
endif()
if(_failed)
  message(FATAL_ERROR "layout.includes failed")
endif()
list(LENGTH _files _n_files)
list(LENGTH _allowed _n_allowed)
message(STATUS "layout.includes: ${_n_files} files checked, ${_n_allowed} listed exceptions")
