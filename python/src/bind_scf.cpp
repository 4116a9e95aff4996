// SCF records, the FCIDUMP exporter and the three SCF classes.

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/fcidump.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/rohf.hpp"
#include "nivra/scf/scf_records.hpp"
#include "nivra/scf/uhf.hpp"

namespace nivra::python {

using EnginePtr = std::shared_ptr<IntegralEngine>;
using GroupPtr = std::shared_ptr<PointGroup>;
using PetitePtr = std::shared_ptr<PetiteList>;

namespace {

// The SCF reads one orbital column per electron of each spin; counts outside
// 0..n_basis would read past its matrices. Checked after the library's own
// odd-count and alpha < beta checks, which keep their texts.
void check_counts(BasisSet const& basis, int n_alpha, int n_beta) {
    long const n = static_cast<long>(basis.n_basis_functions());
    if (n_alpha < 0 || n_beta < 0 || n_alpha > n || n_beta > n)
        throw std::invalid_argument("SCF: electron counts out of range");
}

void check_rhf(Molecule const& mol, BasisSet const& basis) {
    int const n = mol.n_electrons();
    if (n % 2 == 0) check_counts(basis, n / 2, n / 2);
}

void check_open_shell(BasisSet const& basis, int n_alpha, int n_beta) {
    if (n_alpha >= n_beta) check_counts(basis, n_alpha, n_beta);
}

}  // namespace

void bind_scf_config(nb::module_& m) {
    nb::class_<SCFConfig>(m, "SCFConfig")
        .def(nb::init<>())
        .def_rw("scf_type", &SCFConfig::scf_type)
        .def_rw("eri_method", &SCFConfig::eri_method)
        .def_rw("cholesky_threshold", &SCFConfig::cholesky_threshold)
        .def_rw("df_threshold", &SCFConfig::df_threshold)
        .def_rw("max_iterations", &SCFConfig::max_iterations)
        .def_rw("energy_threshold", &SCFConfig::energy_threshold)
        .def_rw("density_threshold", &SCFConfig::density_threshold)
        .def_rw("diis_threshold", &SCFConfig::diis_threshold)
        .def_rw("diis_max_vectors", &SCFConfig::diis_max_vectors)
        .def_rw("print_level", &SCFConfig::print_level)
        .def_rw("use_df", &SCFConfig::use_df)
        .def_rw("aux_basis_name", &SCFConfig::aux_basis_name);
}

void bind_scf_result(nb::module_& m) {
    nb::class_<SCFResult>(m, "SCFResult")
        .def(nb::init<>())
        .def_rw("energy_electronic", &SCFResult::energy_electronic)
        .def_rw("energy_nuclear", &SCFResult::energy_nuclear)
        .def_rw("energy_total", &SCFResult::energy_total)
        .def(copy_rw("orbital_energies_alpha", &SCFResult::orbital_energies_alpha))
        .def(copy_rw("orbital_energies_beta", &SCFResult::orbital_energies_beta))
        .def(copy_rw("C_alpha", &SCFResult::C_alpha))
        .def(copy_rw("C_beta", &SCFResult::C_beta))
        .def(copy_rw("P_alpha", &SCFResult::P_alpha))
        .def(copy_rw("P_beta", &SCFResult::P_beta))
        .def(copy_rw("F_alpha", &SCFResult::F_alpha))
        .def(copy_rw("F_beta", &SCFResult::F_beta))
        .def_rw("iterations", &SCFResult::iterations)
        .def_rw("converged", &SCFResult::converged)
        .def_rw("n_occ_alpha", &SCFResult::n_occ_alpha)
        .def_rw("n_occ_beta", &SCFResult::n_occ_beta);
}

void bind_export_fcidump(nb::module_& m) {
    m.def("export_fcidump", &export_fcidump, nb::arg("filename"), nb::arg("mol"), nb::arg("scf"),
          nb::arg("integrals"), nb::arg("tol") = 1e-10,
          "Export SCF and Integral results to standard FCIDUMP format", nb::call_guard<Compute>());
}

// The SCF objects share the engine, point group and petite list they are given,
// so a caller may pass temporaries. Construction takes the compute guard: density
// fitting builds an engine of its own, which touches the process-wide tensor.
namespace {

// UHF and ROHF: the same two constructors (with and without symmetry).
template <class SCF>
void bind_open_shell(nb::module_& m, char const* name) {
    nb::class_<SCF>(m, name)
        .def(
            "__init__",
            [](SCF* self, Molecule const& mol, BasisSet const& basis, EnginePtr integrals,
               GroupPtr pg, PetitePtr pl, int n_alpha, int n_beta, SCFConfig const& config) {
                check_open_shell(basis, n_alpha, n_beta);
                new (self) SCF(mol, basis, std::move(integrals), std::move(pg), std::move(pl),
                               n_alpha, n_beta, config);
            },
            nb::arg("molecule"), nb::arg("basis"), nb::arg("integrals"), nb::arg("pg"),
            nb::arg("pl"), nb::arg("n_alpha"), nb::arg("n_beta"), nb::arg("config") = SCFConfig(),
            nb::call_guard<Compute>())
        .def(
            "__init__",
            [](SCF* self, Molecule const& mol, BasisSet const& basis, EnginePtr integrals,
               int n_alpha, int n_beta, SCFConfig const& config) {
                check_open_shell(basis, n_alpha, n_beta);
                new (self) SCF(mol, basis, std::move(integrals), nullptr, nullptr, n_alpha, n_beta,
                               config);
            },
            nb::arg("molecule"), nb::arg("basis"), nb::arg("integrals"), nb::arg("n_alpha"),
            nb::arg("n_beta"), nb::arg("config") = SCFConfig(), nb::call_guard<Compute>())
        .def("compute", [](SCF& s) { return s.compute(); }, nb::call_guard<Compute>())
        .def("energy", [](SCF const& s) { return s.energy(); });
}

}  // namespace

void bind_uhf(nb::module_& m) { bind_open_shell<UHF>(m, "UHF"); }

void bind_rhf(nb::module_& m) {
    nb::class_<RHF>(m, "RHF")
        .def(
            "__init__",
            [](RHF* self, Molecule const& mol, BasisSet const& basis, EnginePtr integrals,
               GroupPtr pg, PetitePtr pl, SCFConfig const& config) {
                check_rhf(mol, basis);
                new (self) RHF(mol, basis, std::move(integrals), std::move(pg), std::move(pl), config);
            },
            nb::arg("molecule"), nb::arg("basis"), nb::arg("integrals"), nb::arg("pg"),
            nb::arg("pl"), nb::arg("config") = SCFConfig(), nb::call_guard<Compute>())
        .def(
            "__init__",
            [](RHF* self, Molecule const& mol, BasisSet const& basis, EnginePtr integrals,
               SCFConfig const& config) {
                check_rhf(mol, basis);
                new (self) RHF(mol, basis, std::move(integrals), nullptr, nullptr, config);
            },
            nb::arg("molecule"), nb::arg("basis"), nb::arg("integrals"),
            nb::arg("config") = SCFConfig(), nb::call_guard<Compute>())
        .def("compute", [](RHF& s) { return s.compute(); }, nb::call_guard<Compute>())
        .def("energy", [](RHF const& s) { return s.energy(); });
}

void bind_rohf(nb::module_& m) { bind_open_shell<ROHF>(m, "ROHF"); }

}  // namespace nivra::python
