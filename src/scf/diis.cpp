#include "nivra/scf/diis.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace nivra {

namespace {
std::string shape(Eigen::MatrixXd const& m) {
    return std::to_string(m.rows()) + "x" + std::to_string(m.cols());
}
}  // namespace

DIIS::DIIS(int max_vectors) : max_vectors_(max_vectors) {
    if (max_vectors < 1)
        throw std::invalid_argument("DIIS: max_vectors must be at least 1 (got " +
                                    std::to_string(max_vectors) + ")");
    b_matrix_ = Eigen::MatrixXd::Zero(max_vectors_ + 1, max_vectors_ + 1);
}

void DIIS::add_iteration(Eigen::MatrixXd const& F, Eigen::MatrixXd const& err,
                         Eigen::MatrixXd const& /*P*/) {
    if (!fock_history_.empty()) {
        Eigen::MatrixXd const& f0 = fock_history_.back();
        Eigen::MatrixXd const& e0 = error_history_.back();
        if (F.rows() != f0.rows() || F.cols() != f0.cols())
            throw std::invalid_argument("DIIS::add_iteration: Fock matrix is " + shape(F) +
                                        ", stored ones are " + shape(f0));
        if (err.rows() != e0.rows() || err.cols() != e0.cols())
            throw std::invalid_argument("DIIS::add_iteration: error matrix is " + shape(err) +
                                        ", stored ones are " + shape(e0));
    }

    if (static_cast<int>(fock_history_.size()) >= max_vectors_) {
        fock_history_.pop_front();
        error_history_.pop_front();
        // Shift the stored inner products one step towards the origin; the
        // copy makes the overlapping move safe.
        int const m = max_vectors_ - 1;
        if (m > 0) {
            Eigen::MatrixXd moved = b_matrix_.block(1, 1, m, m);
            b_matrix_.block(0, 0, m, m) = moved;
        }
    }
    fock_history_.push_back(F);
    error_history_.push_back(err);

    // Only the new row and column: older products do not change.
    int const k = static_cast<int>(error_history_.size()) - 1;
    Eigen::MatrixXd const& e_new = error_history_.back();
    for (int j = 0; j <= k; ++j) {
        double v = error_history_[j].cwiseProduct(e_new).sum();
        b_matrix_(k, j) = v;
        b_matrix_(j, k) = v;
    }
}

Eigen::MatrixXd DIIS::extrapolate() const {
    int const n = static_cast<int>(fock_history_.size());
    if (n == 0) throw std::runtime_error("DIIS::extrapolate: no stored Fock matrices");
    if (n < 2) return fock_history_.back();

    // Bordered system: minimise c^T B c subject to sum(c) = 1.
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + 1, n + 1);
    A.topLeftCorner(n, n) = b_matrix_.topLeftCorner(n, n);
    A.row(n).head(n).setConstant(-1.0);
    A.col(n).head(n).setConstant(-1.0);

    Eigen::VectorXd x = solve_svd(A);

    Eigen::MatrixXd result = Eigen::MatrixXd::Zero(fock_history_.front().rows(),
                                                   fock_history_.front().cols());
    for (int i = 0; i < n; ++i) result.noalias() += x(i) * fock_history_[i];
    return result;
}

void DIIS::clear() {
    fock_history_.clear();
    error_history_.clear();
    b_matrix_.setZero();
}

Eigen::VectorXd DIIS::solve_svd(Eigen::MatrixXd const& A) const {
    Eigen::Index const m = A.rows();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    Eigen::VectorXd const& s = svd.singularValues();

    // Absolute cut: a singular B (identical errors) still yields the
    // minimum-norm weights. NaN compares false and is dropped as well.
    Eigen::VectorXd s_inv = Eigen::VectorXd::Zero(s.size());
    for (Eigen::Index k = 0; k < s.size(); ++k)
        if (s(k) > 1e-12) s_inv(k) = 1.0 / s(k);

    Eigen::VectorXd b = Eigen::VectorXd::Zero(m);
    if (m > 0) b(m - 1) = -1.0;

    Eigen::MatrixXd VS = svd.matrixV() * s_inv.asDiagonal();
    Eigen::MatrixXd VSUt = VS * svd.matrixU().transpose();
    return VSUt * b;
}

}  // namespace nivra
