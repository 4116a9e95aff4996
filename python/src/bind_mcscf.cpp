// Active spaces, natural-orbital analyses, SA-CASSCF and CASPT2.

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mcscf/active_space.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/cholesky_sacasscf.hpp"
#include "nivra/mcscf/sacas_records.hpp"
#include "nivra/mcscf/uno.hpp"
#include "nivra/scf/scf_records.hpp"

namespace nivra::python {

using mcscf::ActiveSpace;
using mcscf::SACASConfig;
using mcscf::SACASResult;
using mcscf::CanonicalUNO;
using mcscf::CholeskyUNO;
using mcscf::UNOResult;
using mcscf::CanonicalSACASSCF;
using mcscf::CholeskySACASSCF;
using EnginePtr = std::shared_ptr<IntegralEngine>;
using VectorList = std::vector<Eigen::VectorXd>;

void bind_active_space(nb::module_& m) {
    nb::class_<ActiveSpace>(m, "ActiveSpace")
        .def(nb::init<>())
        .def(nb::init<int, int, int, int>(), nb::arg("n_inactive"), nb::arg("n_active"),
             nb::arg("n_virtual"), nb::arg("n_elec_active"))
        .def_static("CAS_Frozen", &ActiveSpace::CAS_Frozen, nb::arg("n_frozen_orb"),
                    nb::arg("n_active_orb"), nb::arg("n_total_orb"), nb::arg("n_total_elec"),
                    "Create Active Space defining Frozen Orbitals")
        .def_static("CAS", &ActiveSpace::CAS, nb::arg("n_elec"), nb::arg("n_orb"),
                    nb::arg("n_total_orb"), nb::arg("n_total_elec"))
        .def("n_inactive", &ActiveSpace::n_inactive)
        .def("n_active", &ActiveSpace::n_active)
        .def("n_virtual", &ActiveSpace::n_virtual)
        .def("n_elec_active", &ActiveSpace::n_elec_active)
        .def("inactive_indices", &ActiveSpace::inactive_indices)
        .def("active_indices", &ActiveSpace::active_indices)
        .def("virtual_indices", &ActiveSpace::virtual_indices)
        .def("__repr__", &ActiveSpace::to_string);
}

void bind_uno_result(nb::module_& m) {
    nb::class_<UNOResult>(m, "UNOResult")
        .def(nb::init<>())
        .def(copy_rw("C_uno", &UNOResult::C_uno))
        .def(copy_rw("occupations", &UNOResult::occupations))
        .def_rw("entropy", &UNOResult::entropy)
        .def_rw("suggested_n_active", &UNOResult::suggested_n_active)
        .def_rw("suggested_n_electrons", &UNOResult::suggested_n_electrons)
        .def_rw("active_indices", &UNOResult::active_indices);
}

namespace {

// Every loop of the analysis runs to n_basis over the SCF result's densities.
template <class UNO>
void construct_uno(UNO* self, char const* cls, SCFResult const& uhf, EnginePtr integrals,
                   int n_basis) {
    if (n_basis < 0 || n_basis > uhf.P_alpha.rows() || n_basis > uhf.P_alpha.cols() ||
        n_basis > uhf.P_beta.rows() || n_basis > uhf.P_beta.cols())
        throw std::invalid_argument(std::string(cls) + ": n_basis out of range");
    new (self) UNO(uhf, std::move(integrals), n_basis);
}

}  // namespace

void bind_cholesky_uno(nb::module_& m) {
    nb::class_<CholeskyUNO>(m, "CholeskyUNO")
        .def(
            "__init__",
            [](CholeskyUNO* self, SCFResult const& uhf, EnginePtr integrals, int n_basis) {
                construct_uno(self, "CholeskyUNO", uhf, std::move(integrals), n_basis);
            },
            nb::arg(), nb::arg(), nb::arg())
        .def("compute", &CholeskyUNO::compute, nb::call_guard<Compute>())
        .def("print_report", &CholeskyUNO::print_report, nb::arg("threshold") = 0.02)
        .def("save_orbitals", &CholeskyUNO::save_orbitals, nb::arg());
}

void bind_canonical_uno(nb::module_& m) {
    nb::class_<CanonicalUNO>(m, "CanonicalUNO")
        .def(
            "__init__",
            [](CanonicalUNO* self, SCFResult const& uhf, EnginePtr integrals, int n_basis) {
                construct_uno(self, "CanonicalUNO", uhf, std::move(integrals), n_basis);
            },
            nb::arg("uhf_res"), nb::arg("integrals"), nb::arg("n_basis"))
        .def("compute", &CanonicalUNO::compute, nb::call_guard<Compute>())
        .def("print_report", &CanonicalUNO::print_report, nb::arg("threshold") = 0.02)
        .def("save_orbitals", &CanonicalUNO::save_orbitals, nb::arg());
}

void bind_sacas_config(nb::module_& m) {
    nb::class_<SACASConfig>(m, "SACASConfig")
        .def(nb::init<>())
        .def_rw("n_states", &SACASConfig::n_states)
        .def_rw("max_iter", &SACASConfig::max_iter)
        .def_rw("cholesky_thresh", &SACASConfig::cholesky_thresh)
        .def_rw("weights", &SACASConfig::weights)
        .def_rw("e_thresh", &SACASConfig::e_thresh)
        .def_rw("grad_thresh", &SACASConfig::grad_thresh)
        .def_rw("print_level", &SACASConfig::print_level)
        .def_rw("rotation_damping", &SACASConfig::rotation_damping)
        .def_rw("shift", &SACASConfig::shift)
        .def("set_equal_weights", &SACASConfig::set_equal_weights, nb::arg());
}

void bind_sacas_result(nb::module_& m) {
    nb::class_<SACASResult>(m, "SACASResult")
        .def(nb::init<>())
        .def_rw("e_avg", &SACASResult::e_avg)
        .def_rw("state_energies", &SACASResult::state_energies)
        .def(copy_rw("C_mo", &SACASResult::C_mo))
        .def_rw("orbital_energies", &SACASResult::orbital_energies)
        .def_rw("converged", &SACASResult::converged)
        .def(copy_rw("ci_vectors", &SACASResult::ci_vectors))
        .def(copy_rw("rdm1_states", &SACASResult::rdm1_states))
        .def_ro("s_squared", &SACASResult::s_squared);
}

// The SA-CASSCF classes keep plain references to the molecule and basis set,
// which the Python objects keep alive; the engine is a shared owner. The
// SCFResult overload of compute comes first, the orbital matrix second.
void bind_cholesky_sacasscf(nb::module_& m) {
    nb::class_<CholeskySACASSCF>(m, "CholeskySACASSCF")
        .def(nb::init<Molecule const&, BasisSet const&, EnginePtr, ActiveSpace const&,
                      SACASConfig const&>(),
             nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::keep_alive<1, 2>(),
             nb::keep_alive<1, 3>())
        .def(nb::init<Molecule const&, BasisSet const&, EnginePtr, ActiveSpace const&,
                      SACASConfig const&, VectorList const&>(),
             nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::arg(),
             nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>())
        .def("compute", nb::overload_cast<SCFResult const&>(&CholeskySACASSCF::compute), nb::arg(),
             nb::call_guard<Compute>())
        .def("compute", nb::overload_cast<Eigen::MatrixXd const&>(&CholeskySACASSCF::compute),
             nb::arg(), nb::call_guard<Compute>());
}

void bind_canonical_sacasscf(nb::module_& m) {
    nb::class_<CanonicalSACASSCF>(m, "CanonicalSACASSCF")
        .def(nb::init<Molecule const&, BasisSet const&, EnginePtr, ActiveSpace const&,
                      SACASConfig const&>(),
             nb::arg("mol"), nb::arg("basis"), nb::arg("integrals"), nb::arg("active_space"),
             nb::arg("config"), nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>())
        .def("compute", nb::overload_cast<SCFResult const&>(&CanonicalSACASSCF::compute),
             nb::arg("initial_guess"), nb::call_guard<Compute>())
        .def("compute", nb::overload_cast<Eigen::MatrixXd const&>(&CanonicalSACASSCF::compute),
             nb::arg("initial_orbitals"), nb::call_guard<Compute>());
}

}  // namespace nivra::python
