#pragma once
// Settings and result of a state-averaged CASSCF calculation. The default
// member values are part of the interface (the Python constructors use them).

#include <vector>

#include <Eigen/Dense>

namespace nivra {
namespace mcscf {

struct SACASConfig {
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

struct SACASResult {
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

}  // namespace mcscf
}  // namespace nivra
