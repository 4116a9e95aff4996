# Run by CTest: install the build into a scratch prefix, then build and run the
# consumer program against it, and import the installed Python package.
cmake_minimum_required(VERSION 3.18)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message("${out}")
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/nivra_consumer ${prefix}/share/nivra/basis)

if(PYTHON)
  file(GLOB site ${prefix}/lib/python3*/dist-packages)
  if(NOT site)
    message(FATAL_ERROR "no dist-packages directory under ${prefix}/lib")
  endif()
  execute_process(
    COMMAND env -u LD_LIBRARY_PATH PYTHONPATH=${site} ${PYTHON} -c
      "import nivra, os; assert nivra.__file__.startswith('${site}'), nivra.__file__; print('installed nivra:', nivra.__doc__)"
    WORKING_DIRECTORY /
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "import of the installed package failed:\n${out}\n${err}")
  endif()
  message("${out}")
endif()
