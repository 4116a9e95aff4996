# Install rules and the CMake package of libnivra.
#
#   cmake --install build --prefix P
# gives P/lib/libnivra.so, P/include/nivra/..., P/share/nivra/basis/*.gbs,
# P/lib/cmake/nivra/ (find_package(nivra) -> nivra::nivra) and, with the Python
# module built, P/lib/python3.X/dist-packages/nivra/.
#
# nivra::nivra carries the library's usage requirements: the Eigen back-end
# macros (a caller compiled with other Eigen settings would disagree with the
# library about Eigen's behaviour at run time), OpenMP, HDF5 and the include path.

include(CMakePackageConfigHelpers)

# The library finds its installed basis sets from its own location, so the
# relative step from the library directory to them is compiled in.
set(NIVRA_INSTALL_LIBDIR lib)
set(NIVRA_INSTALL_BASISDIR share/nivra/basis)
file(RELATIVE_PATH _nivra_lib_to_basis /${NIVRA_INSTALL_LIBDIR} /${NIVRA_INSTALL_BASISDIR})
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/molecule/basis_set.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS NIVRA_LIB_TO_BASIS_DIR="${_nivra_lib_to_basis}")
target_link_libraries(nivra PRIVATE ${CMAKE_DL_LIBS})

install(TARGETS nivra EXPORT nivraTargets
  LIBRARY DESTINATION ${NIVRA_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${NIVRA_INSTALL_LIBDIR}
  RUNTIME DESTINATION bin
  INCLUDES DESTINATION include)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/nivra DESTINATION include)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/basis/ DESTINATION ${NIVRA_INSTALL_BASISDIR}
  FILES_MATCHING PATTERN "*.gbs")
install(EXPORT nivraTargets NAMESPACE nivra:: DESTINATION lib/cmake/nivra)

write_basic_package_version_file(${CMAKE_BINARY_DIR}/nivraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
file(WRITE ${CMAKE_BINARY_DIR}/nivraConfig.cmake [=[
include(CMakeFindDependencyMacro)
find_dependency(OpenMP)
find_dependency(Eigen3 3.4 NO_MODULE)
include("${CMAKE_CURRENT_LIST_DIR}/nivraTargets.cmake")
# The basis sets shipped with the library.
get_filename_component(NIVRA_BASIS_DIR "${CMAKE_CURRENT_LIST_DIR}/../../../share/nivra/basis" ABSOLUTE)
]=])
# The same version the Python package reports as nivra.__version__.
file(APPEND ${CMAKE_BINARY_DIR}/nivraConfig.cmake "set(NIVRA_VERSION \"${PROJECT_VERSION}\")\n")
install(FILES ${CMAKE_BINARY_DIR}/nivraConfig.cmake ${CMAKE_BINARY_DIR}/nivraConfigVersion.cmake
  DESTINATION lib/cmake/nivra)

if(NIVRA_BUILD_TESTS)
  set(_nivra_consumer_python "")
  set(_nivra_consumer_flags "")
  if(NIVRA_SANITIZE STREQUAL "thread")
    set(_nivra_consumer_flags "-fsanitize=thread")
  elseif(NIVRA_SANITIZE)
    set(_nivra_consumer_flags "-fsanitize=address,undefined")
  endif()
  # An interpreter cannot load a sanitized extension without the sanitizer runtime
  # preloaded, so sanitizer builds check the C++ consumer only.
  set(_nivra_consumer_examples "")
  if(TARGET _nivra AND NOT _nivra_consumer_flags)
    set(_nivra_consumer_python ${Python_EXECUTABLE})
    file(GLOB _nivra_py_examples ${PROJECT_SOURCE_DIR}/examples/*.py)
    string(REPLACE ";" "|" _nivra_consumer_examples "${_nivra_py_examples}")
  endif()
  # Installs into a scratch prefix, builds a small program outside the tree against
  # it with find_package(nivra), runs it, and imports the installed Python package
  # from / without LD_LIBRARY_PATH.
  add_test(NAME install.consumer
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DCONSUMER_DIR=${PROJECT_SOURCE_DIR}/tests/install/consumer
      -DWORK_DIR=${CMAKE_BINARY_DIR}/install-check
      -DGENERATOR=${CMAKE_GENERATOR}
      -DPYTHON=${_nivra_consumer_python}
      -DVERSION=${PROJECT_VERSION}
      "-DMYPY_FILES=${_nivra_consumer_examples}"
      "-DCONSUMER_FLAGS=${_nivra_consumer_flags}"
      -P ${PROJECT_SOURCE_DIR}/tests/install/run_consumer.cmake)
  set_tests_properties(install.consumer PROPERTIES TIMEOUT 600
    ENVIRONMENT "OMP_NUM_THREADS=2")
endif()
