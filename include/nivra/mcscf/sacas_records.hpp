#pragma once
// Settings and result of a state-averaged CASSCF calculation. The default
// member values are part of the interface (the Python constructors use them).
// Also the records of the drivers' finer members: the state-averaged densities,
// what one macro-iteration computes (evaluate), its time split and the
// integral-source interface the drivers hand out.

#include <vector>

#include <Eigen/Dense>

#include "nivra/export.hpp"

namespace nivra {
namespace mcscf {

struct NIVRA_API SACASConfig {
    int n_states = 1;             // lowest roots of the molecule's spin averaged
    std::vector<double> weights;  // per state; empty means equal weights
    int max_iter = 100;           // macro-iterations
    double e_thresh = 1e-8;       // |change of E_avg| between iterations, Hartree
    double grad_thresh = 1e-5;    // norm of the orbital gradient
    double cholesky_thresh = 1e-6;
    int print_level = 1;          // iteration lines when > 0
    double rotation_damping = 0.5;  // starting damping of the orbital step
    double shift = 0.0;           // not read by the SA-CASSCF drivers

    // n states of weight 1/n each (n = 0 leaves no weights).
    void set_equal_weights(int n) {
        n_states = n;
        weights.assign(static_cast<std::size_t>(n), n > 0 ? 1.0 / n : 0.0);
    }
};

struct NIVRA_API SACASResult {
    bool converged = false;
    int n_iterations = 0;                   // number of the last macro-iteration, from 1
    double e_avg = 0.0;                     // weighted average of state_energies
    std::vector<double> state_energies;     // total energies, lowest first
    Eigen::MatrixXd C_mo;                   // inactive | active | virtual columns
    std::vector<Eigen::VectorXd> ci_vectors;   // over the active-space determinant list
    std::vector<Eigen::MatrixXd> rdm1_states;  // spin-summed, n_active x n_active
    std::vector<Eigen::MatrixXd> reserved_matrices;  // never written
    std::vector<double> orbital_energies;   // one per orbital, in C_mo's column order
    std::vector<double> s_squared;          // <S^2> of each state, S(S+1) of the multiplicity
};

// State-averaged densities of weighted CI vectors: gamma (n_a x n_a) and the
// 2-RDM Gamma(t,u,v,w) = <E_tu E_vw> - delta_uv gamma_tw, so that the active
// energy is sum gamma h + 1/2 sum Gamma (tu|vw). Gamma is returned as an
// n_a^2 x n_a^2 matrix, row t * n_a + u, column v * n_a + w.
struct NIVRA_API StateAveragedDensities {
    Eigen::MatrixXd gamma;
    Eigen::MatrixXd Gamma;
};
// What a driver's integral source provides for the orbitals C.
class NIVRA_API SACASIntegralSource {
public:
    virtual ~SACASIntegralSource() = default;
    // Inactive Fock F^I in the orbital basis (C.cols() square), the core energy
    // sum_i (h_ii + F^I_ii) without nuclear repulsion, and (q t|u v) for every
    // orbital q and active t, u, v: row q, column (t * n_a + u) * n_a + v.
    struct Block {
        Eigen::MatrixXd F_inactive;
        double e_core = 0.0;
        Eigen::MatrixXd puvw;
    };
    virtual void active_integrals(Eigen::MatrixXd const& C, Block& out) = 0;
    // F^I + F^A in the orbital basis for the spin-summed active density gamma,
    // for the same C as the last active_integrals call.
    virtual Eigen::MatrixXd total_fock(Eigen::MatrixXd const& C, Eigen::MatrixXd const& gamma) = 0;
};

// Everything one macro-iteration computes for fixed orbitals C: the CI step,
// the state-averaged densities, the Fock matrices and the orbital gradient.
struct NIVRA_API SACASPoint {
    SACASIntegralSource::Block integrals;  // F^I, E_core, (q t|u v)
    std::vector<double> state_energies;    // E_core + CI eigenvalues (e_nuc included)
    std::vector<Eigen::VectorXd> ci_vectors;
    std::vector<double> s_squared;         // <S^2> of each state
    double e_avg = 0.0;
    StateAveragedDensities densities;
    Eigen::MatrixXd F_total;     // F^I + F^A
    Eigen::MatrixXd F_gen;       // generalized Fock: g_k = 2 (F_gen(p, q) - F_gen(q, p))
    Eigen::VectorXd gradient;    // dE_avg/dkappa over the rotation pairs (inactive-active,
                                 // active-virtual, inactive-virtual)
};
// Wall-clock seconds of the last compute, summed over its macro-iterations.
struct NIVRA_API SACASTimings {
    double integrals = 0.0;  // integral source: transforms, inactive Fock, core energy
    double ci = 0.0;         // CI integrals, Hamiltonian, roots, densities
    double fock = 0.0;       // F^I + F^A, generalized Fock, gradient
    double step = 0.0;       // orbital step and rotation
    double final = 0.0;      // canonicalisation and state densities
    double curvature = 0.0;  // saddle-point checks at convergence (their own evaluations)
    int iterations = 0;
};

}  // namespace mcscf
}  // namespace nivra
