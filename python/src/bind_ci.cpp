// Determinants and full CI.

#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "nivra/ci/determinant.hpp"
#include "nivra/ci/fci.hpp"

namespace nivra::python {

using ci::CIIntegrals;
using ci::Determinant;
using ci::FCI;
using ci::FCIResult;

// Gives Python the determinant type, the integral record, the full-CI driver and its result. A
// CIIntegrals goes into the FCI constructor together with the orbital, electron and root counts,
// and compute() returns an FCIResult whose determinants are of the type registered here. Orbital
// lists coming from Python are checked in the binding before the C++ constructor sees them.
void bind_determinant(nb::module_& m) {
    nb::class_<Determinant>(m, "Determinant",
            "A Slater determinant: alpha and beta occupation strings.")
        .def(nb::init<>(), "Empty determinant.")
        .def(
            "__init__",
            [](Determinant* self, std::vector<int> const& alpha_occ,
               std::vector<int> const& beta_occ) {
                // A negative index would set a bit far outside the strings.
                for (auto const* occ : {&alpha_occ, &beta_occ})
                    for (int p : *occ)
                        if (p < 0) throw std::invalid_argument("Determinant: negative orbital index");
                // nanobind passes memory that is allocated but not yet constructed, so the object
                // has to be built in place. The index check must stay ahead of this line: a list
                // such as [0, -1] then raises ValueError before any object exists.
                new (self) Determinant(alpha_occ, beta_occ);
            },
            nb::arg("alpha_occ"), nb::arg("beta_occ"),
                    "Determinant with the given occupied alpha and beta orbital indices (0-based).")
        .def("n_alpha", &Determinant::n_alpha, "Number of alpha electrons.")
        .def("n_beta", &Determinant::n_beta, "Number of beta electrons.")
        .def("excitation_level", &Determinant::excitation_level, nb::arg("other"),
                "Excitation levels (alpha, beta) relative to other.");
}

// Registering the type is what lets nanobind accept such a record as the first argument of FCI;
// without it the constructor call would end in a TypeError.
void bind_ci_integrals(nb::module_& m) {
    nb::class_<CIIntegrals>(m, "CIIntegrals",
            "Integrals of a CI problem (only e_nuc is reachable from Python).")
        .def(nb::init<>(), "Empty integrals.")
        .def_rw("e_nuc", &CIIntegrals::e_nuc,
                "Constant energy added to every state (nuclear repulsion), Hartree.");
}

void bind_fci_result(nb::module_& m) {
    nb::class_<FCIResult>(m, "FCIResult", "Result of a full-CI run.")
        .def(nb::init<>(), "Empty result.")
        .def(copy_rw("determinants", &FCIResult::determinants, nb::rv_policy::reference_internal),
                "Determinants of the CI space, alpha strings outer.")
        .def_rw("converged", &FCIResult::converged, "True when the eigensolver converged.")
        .def("__repr__", [](FCIResult const& r) {
            // The determinants appear as a count, which keeps the text short for a large CI space.
            // The iteration count has no property in this binding and is visible here.
            return "<nivra.FCIResult determinants=" + std::to_string(r.determinants.size()) +
                   " converged=" + repr_bool(r.converged) +
                   " iterations=" + std::to_string(r.iterations) + ">";
        });
}

// Only e_nuc of a CIIntegrals can be set from Python; compute() refuses blocks
// that do not cover n_orbitals.
void bind_fci(nb::module_& m) {
    // keep_alive<1, 2> ties the integral record to the driver, so a record created inside the
    // constructor call outlives that expression. The four integers that follow share one type, and
    // the compiler would not notice a swap; their names must stay in the order orbitals, alpha,
    // beta, roots.
    nb::class_<FCI>(m, "FCI", "Full configuration interaction over a CIIntegrals record.")
        .def(nb::init<CIIntegrals const&, int, int, int, int>(), nb::arg("ints"),
             nb::arg("n_orbitals"), nb::arg("n_alpha"), nb::arg("n_beta"), nb::arg("n_roots") = 1,
             nb::keep_alive<1, 2>(),
                     "FCI of n_alpha + n_beta electrons in n_orbitals orbitals, n_roots lowest states.")
        .def("compute", &FCI::compute, nb::call_guard<Compute>(),
                "Run the FCI; returns an FCIResult.");
}

}  // namespace nivra::python
