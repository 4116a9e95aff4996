#pragma once
// A whole state-averaged CASSCF from a molecule: RHF (or, for open shells, UHF) start
// orbitals, the multi-root CI of the active space in every macro-iteration (states of
// the molecule's spin only), the
// weighted state average, the orbital step of the shared SA-CASSCF core, a printed
// iteration table and final report; plus oscillator strengths and absorption lines between the
// resulting states. Orbitals are ordered inactive | active | virtual, the inactive
// orbitals being the (N − n_active_elec)/2 lowest of the start orbitals.

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "nivra/ci/cas_space.hpp"
#include "nivra/ci/determinant.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mcscf/transition_properties.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"

#include "nivra/export.hpp"

namespace nivra::mcscf {

// Settings of the generic driver. The caller is expected to set every field; the
// values below only make a value-initialised record well defined.
struct NIVRA_API SACASConfig1 {
    int n_states = 1;
    std::vector<double> weights;  // empty: equal weights 1/n_states
    int n_active_elec = 0;
    int n_active_orb = 0;
    double e_conv = 1e-8;         // on |ΔE_avg| between macro-iterations
    double g_conv = 1e-5;         // on the norm of the orbital gradient
    int max_iter = 50;
    int print_level = 1;          // > 0: iteration table and final report
};

struct NIVRA_API SACASResult1 {
    bool converged = false;
    int iterations = 0;
    double e_avg = 0.0;
    std::vector<double> energies;          // total state energies (core and nuclei included)
    Eigen::MatrixXd C;                     // the orbitals of the last CI
    Eigen::VectorXd orbital_energies;      // left empty
    std::vector<Eigen::VectorXd> ci_vectors;
    std::vector<Eigen::MatrixXd> rdm1s;    // active, spin-summed
    std::vector<Eigen::MatrixXd> rdm2s;    // active, n² × n², Γ(pq, rs) = <E_pq E_rs> − δ_qr <E_ps>
    Eigen::MatrixXd rdm1_avg;
    Eigen::MatrixXd rdm2_avg;
    int n_states = 0;
    std::vector<double> weights;
    int n_active_elec = 0;
    int n_active_orb = 0;
    std::vector<double> s_squared;         // <S^2> of each state, S(S+1) of the multiplicity
};

class NIVRA_API SACASSCF {
public:
    // Keeps references to molecule and basis (they must outlive the object).
    // std::runtime_error "n_states must be >= 1" / "Number of weights must match n_states".
    // Weights are divided by their sum; negative or non-finite weights or an all-zero
    // set throw std::invalid_argument. The settings are checked again
    // by compute() and the step functions, so editing `config` afterwards is safe.
    SACASSCF(Molecule const& molecule, BasisSet const& basis, std::shared_ptr<IntegralEngine> engine,
             SACASConfig1 const& config);

    SACASResult1 compute();

    void initialize_orbitals();
    void solve_ci_all_states();
    void form_averaged_densities();
    void build_averaged_fock();
    void optimize_orbitals();
    bool check_convergence(double dE, double grad) const;
    void print_iteration(int iter, double e_avg) const;
    void print_results(SACASResult1 const& result) const;

    // Transition dipoles from the 1-particle transition density of the two CI vectors
    // over the active determinants and the dipole integrals in the active orbitals of r.C.
    // State indices outside r throw std::out_of_range; a result whose orbitals, active
    // space or CI vectors do not fit this object's molecule and basis throws
    // std::invalid_argument.
    TransitionProperties compute_transition_properties(SACASResult1 const& r, int from, int to);
    // Energy, dipole and Cartesian quadrupole moments (electrons and nuclei, about the
    // origin) and natural orbitals.
    StateProperties compute_state_properties(SACASResult1 const& r, int state);
    std::vector<std::vector<TransitionProperties>> compute_all_transitions(SACASResult1 const& r);

    Molecule const& molecule;
    BasisSet const& basis;
    std::shared_ptr<IntegralEngine> engine;
    SACASConfig1 config;
    std::size_t n_basis = 0;
    int n_electrons = 0;
    Eigen::MatrixXd C;
    Eigen::MatrixXd h_core;
    std::vector<double> energies;
    std::vector<double> s_squared;  // <S^2> of each state of the last CI
    std::vector<Eigen::VectorXd> ci_vectors;
    std::vector<Eigen::MatrixXd> rdm1s;
    std::vector<Eigen::MatrixXd> rdm2s;
    Eigen::MatrixXd rdm1_avg;
    Eigen::MatrixXd rdm2_avg;
    Eigen::MatrixXd fock_avg;  // F^I + F^A of the averaged density, orbital basis

private:
    int n_inactive() const;
    void settle_config();
    int check_result(SACASResult1 const& r, char const* where) const;
    void prepare_iterations();
    double gradient_norm() const;
    // The CAS space of r and the dipole integrals over r's active orbitals.
    struct ActiveDipoles {
        ci::CASSpace space;
        std::vector<Eigen::MatrixXd> d_mo;
    };
    ActiveDipoles active_dipoles(SACASResult1 const& r) const;
    void check_transition_states(SACASResult1 const& r, int from, int to) const;
    TransitionProperties transition(SACASResult1 const& r, int from, int to,
                                    ActiveDipoles const& dip) const;

    struct IterationState;
    std::shared_ptr<IterationState> it_;  // integrals and gradient of the current orbitals
};

// Eigenvectors of a 1-RDM, most occupied first (ties: the larger index first), and
// their occupations.
NIVRA_API std::pair<Eigen::MatrixXd, Eigen::VectorXd> compute_natural_orbitals(Eigen::MatrixXd const& rdm1);

}  // namespace nivra::mcscf
