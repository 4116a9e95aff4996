// Determinants and full CI.

#include <stdexcept>
#include <vector>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "nivra/ci/determinant.hpp"
#include "nivra/ci/fci.hpp"

namespace nivra::python {

using ci::CIIntegrals;
using ci::Determinant;
using ci::FCI;
using ci::FCIResult;

void bind_determinant(nb::module_& m) {
    nb::class_<Determinant>(m, "Determinant")
        .def(nb::init<>())
        .def(
            "__init__",
            [](Determinant* self, std::vector<int> const& alpha_occ,
               std::vector<int> const& beta_occ) {
                // A negative index would set a bit far outside the strings.
                for (auto const* occ : {&alpha_occ, &beta_occ})
                    for (int p : *occ)
                        if (p < 0) throw std::invalid_argument("Determinant: negative orbital index");
                new (self) Determinant(alpha_occ, beta_occ);
            },
            nb::arg("alpha_occ"), nb::arg("beta_occ"))
        .def("n_alpha", &Determinant::n_alpha)
        .def("n_beta", &Determinant::n_beta)
        .def("excitation_level", &Determinant::excitation_level, nb::arg("other"));
}

void bind_ci_integrals(nb::module_& m) {
    nb::class_<CIIntegrals>(m, "CIIntegrals")
        .def(nb::init<>())
        .def_rw("e_nuc", &CIIntegrals::e_nuc);
}

void bind_fci_result(nb::module_& m) {
    nb::class_<FCIResult>(m, "FCIResult")
        .def(nb::init<>())
        .def(copy_rw("determinants", &FCIResult::determinants, nb::rv_policy::reference_internal))
        .def_rw("converged", &FCIResult::converged);
}

// Only e_nuc of a CIIntegrals can be set from Python; compute() refuses blocks
// that do not cover n_orbitals.
void bind_fci(nb::module_& m) {
    nb::class_<FCI>(m, "FCI")
        .def(nb::init<CIIntegrals const&, int, int, int, int>(), nb::arg("ints"),
             nb::arg("n_orbitals"), nb::arg("n_alpha"), nb::arg("n_beta"), nb::arg("n_roots") = 1,
             nb::keep_alive<1, 2>())
        .def("compute", &FCI::compute, nb::call_guard<Compute>());
}

}  // namespace nivra::python
