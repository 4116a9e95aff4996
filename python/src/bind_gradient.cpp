// Gradient and optimiser records.

#include <string>

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "nivra/properties/gradient_result.hpp"
#include "nivra/properties/optimizer.hpp"

namespace nivra::python {

using gradient::GradientResult;
using gradient::OptConfig;
using gradient::OptResult;

// Registers the plain records that carry a nuclear gradient, the optimiser settings and the
// outcome of an optimisation to and from Python. No calculation is started here; the added logic
// is in the repr texts, which condense a record into one line.
void bind_gradient_result(nb::module_& m) {
    nb::class_<GradientResult>(m, "GradientResult", "Nuclear gradient at one geometry.")
        .def(nb::init<>(), "Empty result.")
        .def_rw("energy", &GradientResult::energy, "Total energy at the geometry, Hartree.")
        .def(copy_rw("gradient", &GradientResult::gradient),
                "dE/dx in Hartree/bohr, atom-major x, y, z, shape (3*natoms,).")
        .def("__repr__", [](GradientResult const& r) {
            // Eigen's maxCoeff() needs at least one element, so an empty gradient reports 0.
            // Taking absolute values first matters: (0.01, -0.03, 0.02) gives 0.03, where the
            // signed maximum would be 0.02.
            double const largest = r.gradient.size() ? r.gradient.cwiseAbs().maxCoeff() : 0.0;
            // Three components belong to each atom, so a gradient of 9 elements prints atoms=3.
            return "<nivra.GradientResult energy=" + repr_number(r.energy) + " Eh atoms=" +
                   std::to_string(r.gradient.size() / 3) +
                   " max_gradient=" + repr_number(largest, "%.3e") + " Eh/bohr>";
        });
}

void bind_opt_config(nb::module_& m) {
    nb::class_<OptConfig>(m, "OptConfig", "Settings of a geometry optimisation.")
        .def(nb::init<>(), "Default settings.")
        .def_rw("max_iterations", &OptConfig::max_iterations,
                "Maximum number of optimisation steps.");
}

void bind_opt_result(nb::module_& m) {
    nb::class_<OptResult>(m, "OptResult", "Result of a geometry optimisation.")
        .def(nb::init<>(), "Empty result.")
        .def_rw("converged", &OptResult::converged, "True when every criterion was met.")
        .def_rw("n_iterations", &OptResult::n_iterations, "Steps taken.")
        .def_rw("final_energy", &OptResult::final_energy, "Energy at the final geometry, Hartree.")
        .def("__repr__", [](OptResult const& r) {
            // The energy is printed whether or not the run converged, so the flag stands beside it
            // to tell a finished minimum search from one that stopped early.
            return "<nivra.OptResult final_energy=" + repr_number(r.final_energy) +
                   " Eh converged=" + repr_bool(r.converged) + " iterations=" + std::to_string(r.n_iterations) + ">";
        });
}

}  // namespace nivra::python
