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

// Exposes the steps of a multiconfigurational calculation. A natural-orbital analysis of a UHF
// result suggests how many electrons and orbitals to treat as active, an ActiveSpace fixes the
// partition, and an SA-CASSCF driver takes it with an SACASConfig and starting orbitals to produce
// an SACASResult. Analysis and driver each come in a Cholesky and an exact-integral form. Inactive
// orbitals are doubly occupied, so CAS(6, 6) in a system of 42 electrons leaves (42 - 6) / 2 = 18
// of them.
void bind_active_space(nb::module_& m) {
    nb::class_<ActiveSpace>(m, "ActiveSpace",
            "Partition of the orbitals into inactive, active and virtual; repr CAS(n, m).")
        .def(nb::init<>(), "Empty active space.")
        .def(nb::init<int, int, int, int>(), nb::arg("n_inactive"), nb::arg("n_active"),
             nb::arg("n_virtual"), nb::arg("n_elec_active"),
                     "Active space from the orbital counts and the active electron count.")
        .def_static("CAS_Frozen", &ActiveSpace::CAS_Frozen, nb::arg("n_frozen_orb"),
                    nb::arg("n_active_orb"), nb::arg("n_total_orb"), nb::arg("n_total_elec"),
                    "Create Active Space defining Frozen Orbitals")
        .def_static("CAS", &ActiveSpace::CAS, nb::arg("n_elec"), nb::arg("n_orb"),
                    nb::arg("n_total_orb"), nb::arg("n_total_elec"),
                            "CAS(n_elec, n_orb) of a system with n_total_orb orbitals and n_total_elec electrons.")
        .def("n_inactive", &ActiveSpace::n_inactive, "Number of doubly occupied inactive orbitals.")
        .def("n_active", &ActiveSpace::n_active, "Number of active orbitals.")
        .def("n_virtual", &ActiveSpace::n_virtual, "Number of virtual orbitals.")
        .def("n_elec_active", &ActiveSpace::n_elec_active, "Number of active electrons.")
        .def("inactive_indices", &ActiveSpace::inactive_indices,
                "Orbital indices of the inactive space.")
        .def("active_indices", &ActiveSpace::active_indices, "Orbital indices of the active space.")
        .def("virtual_indices", &ActiveSpace::virtual_indices,
                "Orbital indices of the virtual space.")
        .def("__repr__", &ActiveSpace::to_string);
}

// The entropy measures how far the occupations are from 0 and 2. With x = n/2 an orbital
// contributes -x ln x - (1-x) ln(1-x): nothing for n = 0 or n = 2, about 0.199 for n = 1.9, and
// the maximum ln 2 = 0.693 for n = 1. A closed-shell density therefore gives zero, and larger
// values point to more strongly correlated electrons.
void bind_uno_result(nb::module_& m) {
    nb::class_<UNOResult>(m, "UNOResult",
            "Unrestricted natural orbitals of a UHF density, with an active-space suggestion.")
        .def(nb::init<>(), "Empty result.")
        .def(copy_rw("C_uno", &UNOResult::C_uno), "Natural orbitals as columns, shape (nbf, nbf).")
        .def(copy_rw("occupations", &UNOResult::occupations),
                "Natural occupation numbers (0..2), shape (nbf,).")
        .def_rw("entropy", &UNOResult::entropy, "Sum of binary entropies of n/2, nats.")
        .def_rw("suggested_n_active", &UNOResult::suggested_n_active,
                "Suggested number of active orbitals.")
        .def_rw("suggested_n_electrons", &UNOResult::suggested_n_electrons,
                "Suggested number of active electrons.")
        .def_rw("active_indices", &UNOResult::active_indices,
                "Positions of the suggested active orbitals.")
        .def("__repr__", [](UNOResult const& r) {
            // Electrons come first and orbitals second, as in the arguments of ActiveSpace.CAS, so
            // 2 electrons in 3 orbitals print as CAS(2, 3). The two numbers are easy to swap
            // because the properties are bound in the opposite order.
            return "<nivra.UNOResult suggested=CAS(" + std::to_string(r.suggested_n_electrons) +
                   ", " + std::to_string(r.suggested_n_active) +
                   ") entropy=" + repr_number(r.entropy, "%.6f") +
                   " orbitals=" + std::to_string(r.occupations.size()) + ">";
        });
}

namespace {

// Every loop of the analysis runs to n_basis over the SCF result's densities.
template <class UNO>
void construct_uno(UNO* self, char const* cls, SCFResult const& uhf, EnginePtr integrals,
                   int n_basis) {
    // Both spin densities are tested in both dimensions, since a hand-made SCFResult may have one
    // filled and the other empty. With 7 x 7 densities n_basis = 7 passes and 8 raises ValueError;
    // a default record has 0 x 0 densities and refuses any positive n_basis. Without the test the
    // loops could index past the matrices.
    if (n_basis < 0 || n_basis > uhf.P_alpha.rows() || n_basis > uhf.P_alpha.cols() ||
        n_basis > uhf.P_beta.rows() || n_basis > uhf.P_beta.cols())
        throw std::invalid_argument(std::string(cls) + ": n_basis out of range");
    // Builds the object in the memory nanobind has set aside for it, which is still unconstructed
    // when __init__ runs. The range check has to come first so that a refused call leaves nothing
    // half built. Moving the engine pointer hands over this function's share of the ownership
    // without touching the reference count.
    new (self) UNO(uhf, std::move(integrals), n_basis);
}

}  // namespace

// A hand-written __init__ takes the place of nb::init so that the size check in construct_uno runs
// before the C++ constructor. The arguments have no names and must be given by position.
void bind_cholesky_uno(nb::module_& m) {
    nb::class_<CholeskyUNO>(m, "CholeskyUNO",
            "Natural-orbital analysis of a UHF result on Cholesky-factorised integrals.")
        .def(
            "__init__",
            [](CholeskyUNO* self, SCFResult const& uhf, EnginePtr integrals, int n_basis) {
                // The class to build is deduced from the type of self, while the name in the error
                // message is passed as text; the two have to be kept in step by hand.
                construct_uno(self, "CholeskyUNO", uhf, std::move(integrals), n_basis);
            },
            nb::arg(), nb::arg(), nb::arg(),
                    "Natural-orbital analysis of a UHF result over n_basis functions.")
        .def("compute", &CholeskyUNO::compute, nb::call_guard<Compute>(),
                "Run the analysis; returns a UNOResult.")
        .def("print_report", &CholeskyUNO::print_report, nb::arg("threshold") = 0.02,
                "Print the occupations and the suggested active space (fractional threshold).")
        .def("save_orbitals", &CholeskyUNO::save_orbitals, nb::arg(),
                "Write the natural orbitals to a file.");
}

// Follows the Cholesky binding and shares its size check, but its arguments are named, so Python
// callers may write uhf_res=, integrals= and n_basis=. Renaming one of them would break such
// calls.
void bind_canonical_uno(nb::module_& m) {
    nb::class_<CanonicalUNO>(m, "CanonicalUNO",
            "Natural-orbital analysis of a UHF result on exact integrals.")
        .def(
            "__init__",
            [](CanonicalUNO* self, SCFResult const& uhf, EnginePtr integrals, int n_basis) {
                // The text becomes the prefix of the ValueError, which reads "CanonicalUNO:
                // n_basis out of range".
                construct_uno(self, "CanonicalUNO", uhf, std::move(integrals), n_basis);
            },
            nb::arg("uhf_res"), nb::arg("integrals"), nb::arg("n_basis"),
                    "Natural-orbital analysis of a UHF result over n_basis functions.")
        .def("compute", &CanonicalUNO::compute, nb::call_guard<Compute>(),
                "Run the analysis; returns a UNOResult.")
        .def("print_report", &CanonicalUNO::print_report, nb::arg("threshold") = 0.02,
                "Print the occupations and the suggested active space (fractional threshold).")
        .def("save_orbitals", &CanonicalUNO::save_orbitals, nb::arg(),
                "Write the natural orbitals to a file.");
}

// n_states and weights are separate members, and writing one from Python does not adjust the
// other. Set them together, with one weight per state, or leave weights empty for an equal
// average. set_equal_weights(4) stands for a weight of 0.25 on each of four states.
void bind_sacas_config(nb::module_& m) {
    nb::class_<SACASConfig>(m, "SACASConfig", "Settings of a state-averaged CASSCF run.")
        .def(nb::init<>(), "Default settings.")
        .def_rw("n_states", &SACASConfig::n_states, "Number of lowest states averaged.")
        .def_rw("max_iter", &SACASConfig::max_iter, "Maximum number of macro-iterations.")
        .def_rw("cholesky_thresh", &SACASConfig::cholesky_thresh,
                "Cholesky decomposition threshold, Hartree.")
        .def_rw("weights", &SACASConfig::weights, "Weight of each state (empty: equal weights).")
        .def_rw("e_thresh", &SACASConfig::e_thresh,
                "Convergence threshold on the average energy change, Hartree.")
        .def_rw("grad_thresh", &SACASConfig::grad_thresh,
                "Convergence threshold on the orbital gradient norm.")
        .def_rw("print_level", &SACASConfig::print_level, "0 silent; > 0 prints iteration lines.")
        .def_rw("rotation_damping", &SACASConfig::rotation_damping,
                "Starting damping of the orbital step.")
        .def_rw("shift", &SACASConfig::shift, "Not read by the SA-CASSCF drivers.")
        .def("set_equal_weights", &SACASConfig::set_equal_weights, nb::arg(),
                "Average n states with weight 1/n each.");
}

// This record is also the input of the CASPT2 drivers, so its orbitals, energies and CI vectors
// have to stay consistent with one another when a script edits them. The average follows from the
// state energies and the weights: -1.0 and -0.8 with weights 0.5 each give e_avg = -0.9. In C_mo
// the active columns follow the inactive ones, so 18 inactive and 6 active orbitals put the active
// block in columns 18 to 23. For s_squared, S(S+1) is 0 for a singlet, 0.75 for a doublet and 2
// for a triplet.
void bind_sacas_result(nb::module_& m) {
    nb::class_<SACASResult>(m, "SACASResult",
            "Result of a state-averaged CASSCF run (energies in Hartree).")
        .def(nb::init<>(), "Empty result.")
        .def_rw("e_avg", &SACASResult::e_avg, "Weighted average energy, Hartree.")
        .def_rw("state_energies", &SACASResult::state_energies,
                "Total energy of each state, lowest first, Hartree.")
        .def(copy_rw("C_mo", &SACASResult::C_mo),
                "Orbitals as columns (inactive | active | virtual), shape (nbf, nmo).")
        .def_rw("orbital_energies", &SACASResult::orbital_energies,
                "Orbital energies in Hartree, in C_mo's column order.")
        .def_rw("converged", &SACASResult::converged, "True when both thresholds were met.")
        .def(copy_rw("ci_vectors", &SACASResult::ci_vectors),
                "CI vector of each state over the active determinants.")
        .def(copy_rw("rdm1_states", &SACASResult::rdm1_states),
                "Spin-summed active 1-RDM of each state, shape (n_active, n_active).")
        .def("__repr__", [](SACASResult const& r) {
            // The number of states is the length of state_energies, so an empty result prints
            // states=0. The iteration count has no property in this binding and can be read here.
            return "<nivra.SACASResult e_avg=" + repr_number(r.e_avg) + " Eh states=" +
                   std::to_string(r.state_energies.size()) + " converged=" + repr_bool(r.converged) +
                   " iterations=" + std::to_string(r.n_iterations) + ">";
        })
        .def_ro("s_squared", &SACASResult::s_squared,
                "<S^2> of each state (S(S+1) of the molecule's spin), in state order.");
}

// The SA-CASSCF classes keep plain references to the molecule and basis set,
// which the Python objects keep alive; the engine is a shared owner. The
// SCFResult overload of compute comes first, the orbital matrix second.
void bind_cholesky_sacasscf(nb::module_& m) {
    // The constructors differ in their number of arguments, the longer one adding the starting CI
    // vectors. In both, keep_alive counts self as 1, the molecule as 2 and the basis as 3, so both
    // entries must be repeated on any further overload. For compute, overload_cast names the
    // wanted C++ function, since the bare member name would be ambiguous; at run time nanobind
    // tries the overloads in turn, and an array that is no SCFResult falls through to the matrix
    // version.
    nb::class_<CholeskySACASSCF>(m, "CholeskySACASSCF",
            "State-averaged CASSCF on Cholesky-factorised integrals.")
        .def(nb::init<Molecule const&, BasisSet const&, EnginePtr, ActiveSpace const&,
                      SACASConfig const&>(),
             nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::keep_alive<1, 2>(),
             nb::keep_alive<1, 3>(), "SA-CASSCF of mol in basis for the active space and settings.")
        .def(nb::init<Molecule const&, BasisSet const&, EnginePtr, ActiveSpace const&,
                      SACASConfig const&, VectorList const&>(),
             nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::arg(),
             nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(),
                     "The same, with starting CI vectors for the states.")
        .def("compute", nb::overload_cast<SCFResult const&>(&CholeskySACASSCF::compute), nb::arg(),
             nb::call_guard<Compute>(),
                     "Run from the orbitals of an SCFResult; returns an SACASResult.")
        .def("compute", nb::overload_cast<Eigen::MatrixXd const&>(&CholeskySACASSCF::compute),
             nb::arg(), nb::call_guard<Compute>(),
                     "Run from starting orbitals, shape (nbf, nmo); returns an SACASResult.");
}

// Offers the same two ways to start as the Cholesky driver, here with named arguments:
// initial_guess= selects the SCFResult overload and initial_orbitals= the matrix one. The starting
// matrix may have fewer columns than rows, because an SCF run can drop linearly dependent
// directions: 50 basis functions with 2 dropped leave a 50 x 48 matrix. The orbital total given to
// the ActiveSpace should then be 48, the number of columns.
void bind_canonical_sacasscf(nb::module_& m) {
    nb::class_<CanonicalSACASSCF>(m, "CanonicalSACASSCF",
            "State-averaged CASSCF on exact four-index integrals.")
        .def(nb::init<Molecule const&, BasisSet const&, EnginePtr, ActiveSpace const&,
                      SACASConfig const&>(),
             nb::arg("mol"), nb::arg("basis"), nb::arg("integrals"), nb::arg("active_space"),
             nb::arg("config"), nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(),
                     "SA-CASSCF of mol in basis for the active space and settings.")
        .def("compute", nb::overload_cast<SCFResult const&>(&CanonicalSACASSCF::compute),
             nb::arg("initial_guess"), nb::call_guard<Compute>(),
                     "Run from the orbitals of an SCFResult; returns an SACASResult.")
        .def("compute", nb::overload_cast<Eigen::MatrixXd const&>(&CanonicalSACASSCF::compute),
             nb::arg("initial_orbitals"), nb::call_guard<Compute>(),
                     "Run from starting orbitals, shape (nbf, nmo); returns an SACASResult.");
}

}  // namespace nivra::python
