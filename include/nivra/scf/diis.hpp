#pragma once
// Pulay's DIIS: the affine combination of recent Fock matrices whose combined
// error has the smallest norm.

#include <deque>

#include <Eigen/Dense>

#include "nivra/export.hpp"

namespace nivra {

class NIVRA_API DIIS {
public:
    // Throws std::invalid_argument when max_vectors < 1.
    explicit DIIS(int max_vectors = 8);

    // Stores copies of F, err and the density P (oldest entry dropped when the window is
    // full). P does not enter the Pulay extrapolation; the energy-DIIS members read it. Throws
    // std::invalid_argument when F or err differ in shape from the stored ones.
    void add_iteration(Eigen::MatrixXd const& F, Eigen::MatrixXd const& err,
                       Eigen::MatrixXd const& P);
    // The same, with the energy of the iteration that built F from P (used by solve_ediis).
    void add_iteration(Eigen::MatrixXd const& F, Eigen::MatrixXd const& err,
                       Eigen::MatrixXd const& P, double energy);

    // Extrapolated Fock matrix; the window is not changed. With one stored
    // pair this is that Fock matrix. Throws std::runtime_error on an empty window.
    Eigen::MatrixXd extrapolate() const;

    // Empties the window; the capacity stays.
    void clear();

    // Minimum-norm solution of A x = (0, ..., 0, -1) by SVD; singular values
    // at or below 1e-12 (absolute) are dropped.
    Eigen::VectorXd solve_svd(Eigen::MatrixXd const& A) const;

    // Commutator-DIIS weights c (sum 1) minimising c^T B c for the n x n matrix B of error
    // inner products <e_i, e_j>: the weights extrapolate() applies, from the same bordered
    // system. Throws std::invalid_argument for an empty or non-square B.
    Eigen::VectorXd solve_cdiis(Eigen::MatrixXd const& B) const;

    // EDIIS energy-matrix element tr[(D_i - D_j)(F_i - F_j)] of stored entries i and j
    // (0 = oldest). Indices outside the window throw std::out_of_range; densities whose
    // shape does not fit the Fock matrices throw std::invalid_argument.
    double compute_ediis_element(int i, int j) const;
    // EDIIS weights: c >= 0, sum 1, minimising
    //   f(c) = sum_i c_i E_i - 1/4 sum_ij c_i c_j tr[(D_i - D_j)(F_i - F_j)],
    // the energy of the combined density sum_i c_i D_i when E(D) = tr(hD) + 1/2 tr(D G(D))
    // and F = h + G(D) (closed shell with the total density). Global minimum over the simplex,
    // found on its faces; with more than 16 stored entries only the 16 newest take part and the
    // older get weight 0. Throws std::runtime_error on an empty window or when an entry was
    // stored without its energy.
    Eigen::VectorXd solve_ediis() const;
    // f(c) above for the stored entries; c must have size() entries.
    double ediis_energy(Eigen::VectorXd const& c) const;

    int max_vectors() const { return max_vectors_; }
    int size() const { return static_cast<int>(fock_history_.size()); }
    std::deque<Eigen::MatrixXd> const& fock_history() const { return fock_history_; }
    std::deque<Eigen::MatrixXd> const& error_history() const { return error_history_; }
    std::deque<Eigen::MatrixXd> const& density_history() const { return density_history_; }
    std::deque<double> const& energy_history() const { return energy_history_; }  // NaN: none
    // (max_vectors + 1)^2; the leading size() x size() block holds <e_i, e_j>.
    Eigen::MatrixXd const& b_matrix() const { return b_matrix_; }

private:
    int max_vectors_;
    std::deque<Eigen::MatrixXd> fock_history_;
    std::deque<Eigen::MatrixXd> error_history_;
    std::deque<Eigen::MatrixXd> density_history_;
    std::deque<double> energy_history_;
    Eigen::MatrixXd b_matrix_;
};

}  // namespace nivra
