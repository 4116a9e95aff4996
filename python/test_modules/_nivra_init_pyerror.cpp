// Test-only module: its registration raises a Python error after creating a name.

#include "module_skeleton.hpp"

namespace {

void register_failing(nanobind::module_ m) {
    m.attr("created_first") = 1;
    PyErr_SetString(PyExc_LookupError, "registration step failed on purpose");
    throw nanobind::python_error();
}

}  // namespace

NIVRA_EXTENSION_MODULE(_nivra_init_pyerror, register_failing)
