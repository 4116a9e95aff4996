#pragma once
// Pulay's DIIS: the affine combination of recent Fock matrices whose combined
// error has the smallest norm.

#include <deque>

#include <Eigen/Dense>

namespace nivra {

class DIIS {
public:
    // Throws std::invalid_argument when max_vectors < 1.
    explicit DIIS(int max_vectors = 8);

    // Stores copies of F and err (oldest pair dropped when the window is full).
    // P is accepted for interface symmetry and ignored. Throws
    // std::invalid_argument when F or err differ in shape from the stored ones.
    void add_iteration(Eigen::MatrixXd const& F, Eigen::MatrixXd const& err,
                       Eigen::MatrixXd const& P);

    // Extrapolated Fock matrix; the window is not changed. With one stored
    // pair this is that Fock matrix. Throws std::runtime_error on an empty window.
    Eigen::MatrixXd extrapolate() const;

    // Empties the window; the capacity stays.
    void clear();

    // Minimum-norm solution of A x = (0, ..., 0, -1) by SVD; singular values
    // at or below 1e-12 (absolute) are dropped.
    Eigen::VectorXd solve_svd(Eigen::MatrixXd const& A) const;

    // Inactive hooks kept on the public surface; they compute nothing.
    double compute_ediis_element(int i, int j) const { return 0.0; }
    Eigen::VectorXd solve_cdiis(Eigen::MatrixXd const&) { return Eigen::VectorXd(); }
    Eigen::VectorXd solve_ediis() { return Eigen::VectorXd(); }

    int max_vectors() const { return max_vectors_; }
    int size() const { return static_cast<int>(fock_history_.size()); }
    std::deque<Eigen::MatrixXd> const& fock_history() const { return fock_history_; }
    std::deque<Eigen::MatrixXd> const& error_history() const { return error_history_; }
    // (max_vectors + 1)^2; the leading size() x size() block holds <e_i, e_j>.
    Eigen::MatrixXd const& b_matrix() const { return b_matrix_; }

private:
    int max_vectors_;
    std::deque<Eigen::MatrixXd> fock_history_;
    std::deque<Eigen::MatrixXd> error_history_;
    Eigen::MatrixXd b_matrix_;
};

}  // namespace nivra
