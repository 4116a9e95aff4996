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
    // The size is converted to a signed long so that comparing it with the int counts stays
    // signed; in an unsigned comparison a negative count would turn into a huge number.
    long const n = static_cast<long>(basis.n_basis_functions());
    // A count equal to n is allowed, as it fills every orbital. With 7 basis functions, 5 alpha
    // and 5 beta electrons pass, while 8 of either spin throws and reaches Python as ValueError.
    if (n_alpha < 0 || n_beta < 0 || n_alpha > n || n_beta > n)
        throw std::invalid_argument("SCF: electron counts out of range");
}

// RHF takes no electron counts from the caller, so they are worked out from the molecule, whose
// charge is already included in n_electrons().
void check_rhf(Molecule const& mol, BasisSet const& basis) {
    int const n = mol.n_electrons();
    // Ten electrons are checked as 5 and 5. An odd number such as 9 is passed over so that the RHF
    // constructor, which runs next, reports it in its own words. An even negative number such as
    // -2 becomes -1 per spin and is refused here.
    if (n % 2 == 0) check_counts(basis, n / 2, n / 2);
}

// The range check runs only when alpha is not below beta. Counts of 5 and 4 are checked here,
// while 4 and 5 go straight to the constructor, which raises its own error for that order.
void check_open_shell(BasisSet const& basis, int n_alpha, int n_beta) {
    if (n_alpha >= n_beta) check_counts(basis, n_alpha, n_beta);
}

}  // namespace

// This must run before bind_uhf, bind_rhf and bind_rohf: their config arguments default to
// SCFConfig(), which nanobind turns into a Python object when the constructor is registered, and
// that needs the class to be known already.
void bind_scf_config(nb::module_& m) {
    nb::class_<SCFConfig>(m, "SCFConfig", "Settings of an SCF run (Hartree-Fock).")
        .def(nb::init<>(), "Default settings.")
        .def_rw("scf_type", &SCFConfig::scf_type, "Fock build: 'direct' or 'incore'.")
        .def_rw("eri_method", &SCFConfig::eri_method,
                "Two-electron integrals: 'exact' or 'cholesky'.")
        .def_rw("cholesky_threshold", &SCFConfig::cholesky_threshold,
                "Cholesky decomposition threshold, Hartree.")
        .def_rw("df_threshold", &SCFConfig::df_threshold,
                "Eigenvalue cut-off of the density-fitting metric.")
        .def_rw("max_iterations", &SCFConfig::max_iterations, "Maximum number of SCF iterations.")
        .def_rw("energy_threshold", &SCFConfig::energy_threshold,
                "Convergence threshold on the energy change, Hartree.")
        .def_rw("density_threshold", &SCFConfig::density_threshold,
                "Convergence threshold on the density change (Frobenius norm / nbf).")
        .def_rw("diis_threshold", &SCFConfig::diis_threshold, "Kept for compatibility; not read.")
        .def_rw("diis_max_vectors", &SCFConfig::diis_max_vectors,
                "Number of iterations DIIS extrapolates over.")
        .def_rw("print_level", &SCFConfig::print_level,
                "0 silent; > 0 prints progress and the final block.")
        .def_rw("use_df", &SCFConfig::use_df,
                "Density fitting with the auxiliary set aux_basis_name.")
        .def_rw("aux_basis_name", &SCFConfig::aux_basis_name,
                "Name of the auxiliary (fitting) basis set.");
}

// Use converged, not iterations, to tell whether a run succeeded: with max_iterations = 50 a run
// that fails reports 51. Array fields go through copy_rw and scalars through def_rw, as in
// MP2Result. The record is also what the MP2 constructors take as scf_guess.
void bind_scf_result(nb::module_& m) {
    nb::class_<SCFResult>(m, "SCFResult",
            "Result of an SCF run: energies in Hartree, orbitals, densities and Fock matrices.")
        .def(nb::init<>(), "Empty result.")
        .def_rw("energy_electronic", &SCFResult::energy_electronic, "Electronic energy, Hartree.")
        .def_rw("energy_nuclear", &SCFResult::energy_nuclear, "Nuclear repulsion energy, Hartree.")
        .def_rw("energy_total", &SCFResult::energy_total,
                "Total energy (electronic + nuclear), Hartree.")
        .def(copy_rw("orbital_energies_alpha", &SCFResult::orbital_energies_alpha),
                "Alpha orbital energies in Hartree, ascending, shape (nmo,).")
        .def(copy_rw("orbital_energies_beta", &SCFResult::orbital_energies_beta),
                "Beta orbital energies in Hartree, ascending, shape (nmo,).")
        .def(copy_rw("C_alpha", &SCFResult::C_alpha),
                "Alpha MO coefficients, one orbital per column, shape (nbf, nmo).")
        .def(copy_rw("C_beta", &SCFResult::C_beta), "Beta MO coefficients, shape (nbf, nmo).")
        .def(copy_rw("P_alpha", &SCFResult::P_alpha), "Alpha density matrix, shape (nbf, nbf).")
        .def(copy_rw("P_beta", &SCFResult::P_beta), "Beta density matrix, shape (nbf, nbf).")
        .def(copy_rw("F_alpha", &SCFResult::F_alpha),
                "Alpha Fock matrix in Hartree, shape (nbf, nbf).")
        .def(copy_rw("F_beta", &SCFResult::F_beta),
                "Beta Fock matrix in Hartree, shape (nbf, nbf).")
        .def_rw("iterations", &SCFResult::iterations,
                "Iterations run (max_iterations + 1 when not converged).")
        .def_rw("converged", &SCFResult::converged, "True when both thresholds were met.")
        .def_rw("n_occ_alpha", &SCFResult::n_occ_alpha, "Number of occupied alpha orbitals.")
        .def_rw("n_occ_beta", &SCFResult::n_occ_beta, "Number of occupied beta orbitals.")
        .def("__repr__", [](SCFResult const& r) {
            // The pair in n_occ is alpha first, then beta; a closed shell of ten electrons prints
            // n_occ=(5, 5).
            return "<nivra.SCFResult energy_total=" + repr_number(r.energy_total) +
                   " Eh converged=" + repr_bool(r.converged) +
                   " iterations=" + std::to_string(r.iterations) + " n_occ=(" +
                   std::to_string(r.n_occ_alpha) + ", " + std::to_string(r.n_occ_beta) + ")>";
        });
}

// The nb::arg names are matched to the C++ parameters by position, so they must stay in the order
// of export_fcidump's own parameters. The guard keeps the export from overlapping a computation or
// a guarded change to the molecule.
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
void bind_open_shell(nb::module_& m, char const* name, char const* doc) {
    // nanobind hands a custom __init__ uninitialised storage as self, and the lambda must
    // construct the object there with placement new. The two overloads are told apart by their
    // arguments: the first needs at least seven and the second takes five or six, so a call with
    // (mol, basis, engine, 5, 4) can only match the second. energy() reports on an earlier run, so
    // compute() has to come first.
    nb::class_<SCF>(m, name, doc)
        .def(
            "__init__",
            [](SCF* self, Molecule const& mol, BasisSet const& basis, EnginePtr integrals,
               GroupPtr pg, PetitePtr pl, int n_alpha, int n_beta, SCFConfig const& config) {
                // The check stands before placement new, so a refused count throws while no object
                // exists yet. The guard already covers this body, so a guarded add_shell or
                // read_gbs cannot change the basis size between the check and the construction.
                check_open_shell(basis, n_alpha, n_beta);
                // The shared pointers are taken by value and moved on, which passes ownership to
                // the constructor without another change of the reference count.
                new (self) SCF(mol, basis, std::move(integrals), std::move(pg), std::move(pl),
                               n_alpha, n_beta, config);
            },
            nb::arg("molecule"), nb::arg("basis"), nb::arg("integrals"), nb::arg("pg"),
            nb::arg("pl"), nb::arg("n_alpha"), nb::arg("n_beta"), nb::arg("config") = SCFConfig(),
            nb::call_guard<Compute>(),
                    "SCF of molecule in basis with n_alpha and n_beta electrons, using point group pg and petite list pl.")
        .def(
            "__init__",
            [](SCF* self, Molecule const& mol, BasisSet const& basis, EnginePtr integrals,
               int n_alpha, int n_beta, SCFConfig const& config) {
                // The limits do not depend on symmetry, so this overload needs the same check
                // before constructing.
                check_open_shell(basis, n_alpha, n_beta);
                // The two null pointers stand in the places of the point group and petite list and
                // select a run without symmetry; both overloads thus use the same C++ constructor.
                new (self) SCF(mol, basis, std::move(integrals), nullptr, nullptr, n_alpha, n_beta,
                               config);
            },
            nb::arg("molecule"), nb::arg("basis"), nb::arg("integrals"), nb::arg("n_alpha"),
            nb::arg("n_beta"), nb::arg("config") = SCFConfig(), nb::call_guard<Compute>(),
                    "SCF of molecule in basis with n_alpha and n_beta electrons, without symmetry.")
        .def("compute", [](SCF& s) { return s.compute(); }, nb::call_guard<Compute>(),
                "Run the SCF; returns an SCFResult.")
        .def("energy", [](SCF const& s) { return s.energy(); },
                "Total energy of the last run, Hartree.");
}

}  // namespace

// The caller chooses the counts, and the binding does not derive them from the molecule's charge
// or multiplicity. For triplet O2 with 16 electrons pass n_alpha = 9 and n_beta = 7, a difference
// of 2S = 2.
void bind_uhf(nb::module_& m) { bind_open_shell<UHF>(m, "UHF",
        "Unrestricted Hartree-Fock (separate alpha and beta orbitals)."); }

// RHF has its own binding because its constructors take no spin counts, so bind_open_shell does
// not fit. Here too the number of arguments separates the overloads: five or six with symmetry,
// three or four without.
void bind_rhf(nb::module_& m) {
    nb::class_<RHF>(m, "RHF", "Restricted closed-shell Hartree-Fock.")
        .def(
            "__init__",
            [](RHF* self, Molecule const& mol, BasisSet const& basis, EnginePtr integrals,
               GroupPtr pg, PetitePtr pl, SCFConfig const& config) {
                // The electron count is read from the molecule under the guard, so a guarded
                // set_charge or add_atom from another thread cannot come between this check and
                // the construction.
                check_rhf(mol, basis);
                new (self) RHF(mol, basis, std::move(integrals), std::move(pg), std::move(pl), config);
            },
            nb::arg("molecule"), nb::arg("basis"), nb::arg("integrals"), nb::arg("pg"),
            nb::arg("pl"), nb::arg("config") = SCFConfig(), nb::call_guard<Compute>(),
                    "RHF of molecule in basis, using point group pg and petite list pl.")
        .def(
            "__init__",
            [](RHF* self, Molecule const& mol, BasisSet const& basis, EnginePtr integrals,
               SCFConfig const& config) {
                // Without this call the overload without symmetry would skip the range check that
                // the first one makes.
                check_rhf(mol, basis);
                // As in the open-shell binding, null pointers for point group and petite list mean
                // no symmetry.
                new (self) RHF(mol, basis, std::move(integrals), nullptr, nullptr, config);
            },
            nb::arg("molecule"), nb::arg("basis"), nb::arg("integrals"),
            nb::arg("config") = SCFConfig(), nb::call_guard<Compute>(),
                    "RHF of molecule in basis without symmetry.")
        .def("compute", [](RHF& s) { return s.compute(); }, nb::call_guard<Compute>(),
                "Run the SCF; returns an SCFResult.")
        .def("energy", [](RHF const& s) { return s.energy(); },
                "Total energy of the last run, Hartree.");
}

// ROHF shares the template with UHF, so a change to the arguments or checks there affects both
// classes. n_alpha must be at least n_beta here as well.
void bind_rohf(nb::module_& m) { bind_open_shell<ROHF>(m, "ROHF",
        "Restricted open-shell Hartree-Fock (one set of orbitals for both spins)."); }

}  // namespace nivra::python
