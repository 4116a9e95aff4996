// Gradient and optimiser records.

#include <nanobind/eigen/dense.h>

#include "bindings.hpp"
#include "nivra/properties/gradient_result.hpp"
#include "nivra/properties/optimizer.hpp"

namespace nivra::python {

using gradient::GradientResult;
using gradient::OptConfig;
using gradient::OptResult;

void bind_gradient_result(nb::module_& m) {
    nb::class_<GradientResult>(m, "GradientResult")
        .def(nb::init<>())
        .def_rw("energy", &GradientResult::energy)
        .def(copy_rw("gradient", &GradientResult::gradient));
}

void bind_opt_config(nb::module_& m) {
    nb::class_<OptConfig>(m, "OptConfig")
        .def(nb::init<>())
        .def_rw("max_iterations", &OptConfig::max_iterations);
}

void bind_opt_result(nb::module_& m) {
    nb::class_<OptResult>(m, "OptResult")
        .def(nb::init<>())
        .def_rw("converged", &OptResult::converged)
        .def_rw("n_iterations", &OptResult::n_iterations)
        .def_rw("final_energy", &OptResult::final_energy);
}

}  // namespace nivra::python
