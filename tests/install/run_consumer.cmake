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
# Only the public headers are installed.
file(GLOB_RECURSE private_headers ${prefix}/include/*/detail/*)
if(private_headers)
  message(FATAL_ERROR "private headers were installed: ${private_headers}")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/nivra_consumer ${prefix}/share/nivra/basis)
string(REPLACE "|" ";" MYPY_FILES "${MYPY_FILES}")

if(PYTHON)
  file(GLOB site ${prefix}/lib/python3*/dist-packages)
  if(NOT site)
    message(FATAL_ERROR "no dist-packages directory under ${prefix}/lib")
  endif()
  # From / (no data/basis there) and without $NIVRA_BASIS_DIR: the installed
  # basis sets are found by name beside the installed library.
  set(check [=[
import os, pathlib, nivra
site = pathlib.Path(os.environ["SITE"]).resolve()
here = pathlib.Path(nivra.__file__).resolve()
assert site in here.parents, here
assert nivra.__version__ == os.environ["VERSION"], nivra.__version__
for stub in ("_nivra.pyi", "py.typed"):
    assert (here.parent / stub).is_file(), stub
mol = nivra.Molecule()
for atom in [(8, 0.0, -0.143225816552, 0.0), (1, 1.638036840407, 1.136548822547, 0.0),
             (1, -1.638036840407, 1.136548822547, 0.0)]:
    mol.add_atom(*atom)
basis = nivra.BasisSet("cc-pVDZ", mol)
assert basis.n_basis_functions() == 24, basis
try:
    nivra.BasisSet("cc-pvdzz", mol)
    raise AssertionError("a missing set was read")
except RuntimeError as e:
    installed = str(pathlib.Path(os.environ["PREFIX"]).resolve() / "share" / "nivra" / "basis")
    assert installed in str(e) and "closest available names: cc-pvdz" in str(e), str(e)
print("installed nivra", nivra.__version__, "with", basis)
]=])
  execute_process(
    COMMAND env -u LD_LIBRARY_PATH -u NIVRA_BASIS_DIR PYTHONPATH=${site} SITE=${site}
            PREFIX=${prefix} VERSION=${VERSION} ${PYTHON} -c "${check}"
    WORKING_DIRECTORY /
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "import of the installed package failed:\n${out}\n${err}")
  endif()
  message("${out}")

  # The examples type-check against the installed stubs.
  if(MYPY_FILES)
    execute_process(
      COMMAND env MYPYPATH=${site} ${PYTHON} -m mypy --strict --cache-dir ${WORK_DIR}/mypy-cache ${MYPY_FILES}
      WORKING_DIRECTORY ${WORK_DIR}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "mypy against the installed stubs failed:\n${out}\n${err}")
    endif()
    message("${out}")
  endif()
endif()
