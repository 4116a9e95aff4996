// MP2 records and the MP2 classes.

#include <memory>
#include <string>

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/mp2/mp2_base.hpp"
#include "nivra/mp2/omp2.hpp"

namespace nivra::python {

using EnginePtr = std::shared_ptr<IntegralEngine>;
using GroupPtr = std::shared_ptr<PointGroup>;
using PetitePtr = std::shared_ptr<PetiteList>;

// Assigning a field only stores the value: the strings for scf_type and eri_method are not
// compared with the allowed words at that point. The iteration limit and the energy and gradient
// thresholds concern OMP2 alone, since plain MP2 does not iterate.
void bind_mp2_config(nb::module_& m) {
    nb::class_<MP2Config>(m, "MP2Config", "Settings of an MP2 or OMP2 run.")
        .def(nb::init<>(), "Default settings.")
        .def_rw("scf_type", &MP2Config::scf_type, "Integral handling: 'incore' or 'direct'.")
        .def_rw("eri_method", &MP2Config::eri_method,
                "'exact' four-index integrals, else the SCF's factorised integrals.")
        .def_rw("use_df", &MP2Config::use_df, "Density fitting with aux_basis_name.")
        .def_rw("aux_basis_name", &MP2Config::aux_basis_name,
                "Name of the auxiliary (fitting) basis set.")
        .def_rw("df_threshold", &MP2Config::df_threshold,
                "Eigenvalue cut-off of the density-fitting metric.")
        .def_rw("cholesky_threshold", &MP2Config::cholesky_threshold,
                "Cholesky decomposition threshold, Hartree.")
        .def_rw("max_iterations", &MP2Config::max_iterations, "Maximum number of OMP2 iterations.")
        .def_rw("energy_threshold", &MP2Config::energy_threshold,
                "OMP2 convergence threshold on the energy change, Hartree.")
        .def_rw("gradient_threshold", &MP2Config::gradient_threshold,
                "OMP2 threshold on the orbital gradient (negative: derived from energy_threshold).")
        .def_rw("print_level", &MP2Config::print_level, "0 silent; > 0 prints progress.");
}

// Scalars are bound with def_rw, while the matrices and vectors go through copy_rw; a new array
// field should follow the second pattern. An empty result can be built and filled from Python
// because the fields are writable.
void bind_mp2_result(nb::module_& m) {
    nb::class_<MP2Result>(m, "MP2Result",
            "Result of an MP2 or OMP2 run: energies in Hartree and orbitals.")
        .def(nb::init<>(), "Empty result.")
        .def_rw("energy_scf", &MP2Result::energy_scf, "Reference (SCF) energy, Hartree.")
        .def_rw("energy_mp2_ss", &MP2Result::energy_mp2_ss,
                "Same-spin correlation energy (alpha-alpha + beta-beta), Hartree.")
        .def_rw("energy_mp2_os", &MP2Result::energy_mp2_os,
                "Opposite-spin correlation energy, Hartree.")
        .def_rw("energy_mp2_corr", &MP2Result::energy_mp2_corr, "Correlation energy, Hartree.")
        .def_rw("energy_total", &MP2Result::energy_total, "Total energy, Hartree.")
        .def_rw("converged", &MP2Result::converged,
                "OMP2: True when the iterations converged (MP2, which does not iterate, leaves it False).")
        .def_rw("iterations", &MP2Result::iterations, "OMP2 iterations run (0 for MP2).")
        .def_rw("n_occ_alpha", &MP2Result::n_occ_alpha, "Occupied alpha orbitals.")
        .def_rw("n_occ_beta", &MP2Result::n_occ_beta, "Occupied beta orbitals.")
        .def_rw("n_virt_alpha", &MP2Result::n_virt_alpha, "Virtual alpha orbitals.")
        .def_rw("n_virt_beta", &MP2Result::n_virt_beta, "Virtual beta orbitals.")
        .def(copy_rw("C_alpha", &MP2Result::C_alpha), "Alpha MO coefficients, shape (nbf, nmo).")
        .def(copy_rw("C_beta", &MP2Result::C_beta), "Beta MO coefficients, shape (nbf, nmo).")
        .def(copy_rw("orbital_energies_alpha", &MP2Result::orbital_energies_alpha),
                "Alpha orbital energies in Hartree, shape (nmo,).")
        .def(copy_rw("orbital_energies_beta", &MP2Result::orbital_energies_beta),
                "Beta orbital energies in Hartree, shape (nmo,).")
        .def("__repr__", [](MP2Result const& r) {
            // For RMP2 and UMP2 this prints converged=False iterations=0 even after a successful
            // run, because those fields are meaningful only for OMP2.
            return "<nivra.MP2Result energy_total=" + repr_number(r.energy_total) +
                   " Eh energy_mp2_corr=" + repr_number(r.energy_mp2_corr) + " Eh converged=" +
                   repr_bool(r.converged) + " iterations=" + std::to_string(r.iterations) + ">";
        });
}

namespace {

// The MP2 classes keep plain references to the molecule and basis set, which the
// Python objects therefore keep alive; the engine, point group and petite list
// are shared owners (None for no symmetry).
template <class Method, class Class>
void add_mp2_constructor(Class& cls) {
    // One signature serves RMP2, UMP2 and OMP2, so a changed argument here changes all three.
    // keep_alive<1, 2> and <1, 3> tie mol and basis to the new object; arguments 4, 7 and 8 need
    // no such tie because they arrive as shared_ptr. none() lets Python pass None for pg and pl,
    // which reaches C++ as an empty pointer. The guard is held during construction, not only
    // during compute().
    cls.def(nb::init<Molecule const&, BasisSet const&, EnginePtr, SCFResult const&,
                     MP2Config const&, GroupPtr, PetitePtr>(),
            nb::arg("mol"), nb::arg("basis"), nb::arg("integrals"), nb::arg("scf_guess"),
            nb::arg("config"), nb::arg("pg").none() = nb::none(), nb::arg("pl").none() = nb::none(),
            nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(), nb::call_guard<Compute>(),
            "Correlated run on mol in basis from the reference scf_guess; pg and pl optional symmetry.");
}

}  // namespace

// The class object is kept in a named variable because the constructor is added by a helper shared
// with the other MP2 classes, and compute is added afterwards.
void bind_rmp2(nb::module_& m) {
    nb::class_<foundation::RMP2> cls(m, "RMP2",
            "Restricted (closed-shell) MP2 on an RHF reference.");
    add_mp2_constructor<foundation::RMP2>(cls);
    // The lambda returns the result by value, so Python owns an MP2Result that outlives this
    // object and is not altered by a later compute().
    cls.def("compute", [](foundation::RMP2& s) { return s.compute(); }, nb::call_guard<Compute>(),
            "Run MP2; returns an MP2Result.");
}

// The binding accepts any SCFResult as scf_guess and does not check that it came from UHF;
// choosing a matching reference is up to the caller.
void bind_ump2(nb::module_& m) {
    nb::class_<UMP2> cls(m, "UMP2", "Unrestricted MP2 on a UHF reference.");
    add_mp2_constructor<UMP2>(cls);
    // The Compute guard covers the whole run, so guarded changes to the molecule or basis set wait
    // until it has finished.
    cls.def("compute", [](UMP2& s) { return s.compute(); }, nb::call_guard<Compute>(),
            "Run MP2; returns an MP2Result.");
}

// Construction and compute() follow the pattern of the other MP2 classes, but this method
// iterates. Read converged in the result before using its energies.
void bind_omp2(nb::module_& m) {
    nb::class_<OMP2> cls(m, "OMP2", "Orbital-optimised MP2 (unrestricted orbitals).");
    add_mp2_constructor<OMP2>(cls);
    // The docstring stands before the guard here; nanobind accepts these annotations in either
    // order, so the guard applies as in the other two classes.
    cls.def("compute", [](OMP2& s) { return s.compute(); }, "Run OMP2 optimization",
            nb::call_guard<Compute>());
}

}  // namespace nivra::python
