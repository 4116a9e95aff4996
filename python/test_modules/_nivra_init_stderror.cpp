// Test-only module: its registration throws a C++ exception.

#include <stdexcept>

#include "module_skeleton.hpp"

namespace {

void register_failing(nanobind::module_ m) {
    m.attr("created_first") = 1;
    throw std::runtime_error("registration threw std::runtime_error");
}

}  // namespace

NIVRA_EXTENSION_MODULE(_nivra_init_stderror, register_failing)
