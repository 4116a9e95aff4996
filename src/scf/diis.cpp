#include "nivra/scf/diis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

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
                         Eigen::MatrixXd const& P) {
    add_iteration(F, err, P, std::numeric_limits<double>::quiet_NaN());
}

void DIIS::add_iteration(Eigen::MatrixXd const& F, Eigen::MatrixXd const& err,
                         Eigen::MatrixXd const& P, double energy) {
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
        density_history_.pop_front();
        energy_history_.pop_front();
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
    density_history_.push_back(P);
    energy_history_.push_back(energy);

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

    Eigen::VectorXd const x = solve_cdiis(b_matrix_.topLeftCorner(n, n));

    Eigen::MatrixXd result = Eigen::MatrixXd::Zero(fock_history_.front().rows(),
                                                   fock_history_.front().cols());
    for (int i = 0; i < n; ++i) result.noalias() += x(i) * fock_history_[i];
    return result;
}

void DIIS::clear() {
    fock_history_.clear();
    error_history_.clear();
    density_history_.clear();
    energy_history_.clear();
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

Eigen::VectorXd DIIS::solve_cdiis(Eigen::MatrixXd const& B) const {
    Eigen::Index const n = B.rows();
    if (n == 0 || B.cols() != n)
        throw std::invalid_argument("DIIS::solve_cdiis: error matrix is " + shape(B) +
                                    ", expected a non-empty square matrix");
    // Bordered system: minimise c^T B c subject to sum(c) = 1; the last unknown is the
    // multiplier of the constraint.
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + 1, n + 1);
    A.topLeftCorner(n, n) = B;
    A.row(n).head(n).setConstant(-1.0);
    A.col(n).head(n).setConstant(-1.0);
    return solve_svd(A).head(n);
}

double DIIS::compute_ediis_element(int i, int j) const {
    int const n = size();
    if (i < 0 || j < 0 || i >= n || j >= n)
        throw std::out_of_range("DIIS::compute_ediis_element: entries " + std::to_string(i) + ", " +
                                std::to_string(j) + " outside 0.." + std::to_string(n - 1));
    Eigen::MatrixXd const& Fi = fock_history_[i];
    for (int k : {i, j}) {
        Eigen::MatrixXd const& D = density_history_[k];
        if (D.rows() != Fi.rows() || D.cols() != Fi.cols())
            throw std::invalid_argument("DIIS::compute_ediis_element: density of entry " +
                                        std::to_string(k) + " is " + shape(D) +
                                        ", Fock matrices are " + shape(Fi));
    }
    Eigen::MatrixXd const dD = density_history_[i] - density_history_[j];
    Eigen::MatrixXd const dF = fock_history_[i] - fock_history_[j];
    // tr(dD dF) without forming the product.
    return dD.cwiseProduct(dF.transpose()).sum();
}

double DIIS::ediis_energy(Eigen::VectorXd const& c) const {
    int const n = size();
    if (c.size() != n)
        throw std::invalid_argument("DIIS::ediis_energy: " + std::to_string(c.size()) +
                                    " weights for " + std::to_string(n) + " entries");
    double f = 0.0;
    for (int i = 0; i < n; ++i) {
        f += c(i) * energy_history_[i];
        for (int j = 0; j < i; ++j) f -= 0.5 * c(i) * c(j) * compute_ediis_element(i, j);
    }
    return f;
}

Eigen::VectorXd DIIS::solve_ediis() const {
    int const n = size();
    if (n == 0) throw std::runtime_error("DIIS::solve_ediis: no stored iterations");
    for (int i = 0; i < n; ++i)
        if (std::isnan(energy_history_[i]))
            throw std::runtime_error("DIIS::solve_ediis: entry " + std::to_string(i) +
                                     " was stored without its energy");

    // f(c) = E^T c - 1/4 c^T B c on the simplex. The window keeps at most the 16 newest: every
    // face of their simplex is searched below (2^16 small systems at most).
    int const m = std::min(n, 16);
    int const first = n - m;
    Eigen::VectorXd E(m);
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(m, m);
    for (int i = 0; i < m; ++i) {
        E(i) = energy_history_[first + i];
        for (int j = 0; j < i; ++j) B(i, j) = B(j, i) = compute_ediis_element(first + i, first + j);
    }
    auto value = [&](Eigen::VectorXd const& c) { return E.dot(c) - 0.25 * c.dot(B * c); };

    // The global minimum of a quadratic over the simplex is a stationary point of f restricted
    // to the affine hull of the face whose relative interior holds it (or, when f is flat
    // along that face, also of a smaller face). So: every face, its stationary point from the
    // bordered system, kept when it lies inside the face; the lowest value wins.
    Eigen::VectorXd best = Eigen::VectorXd::Zero(m);
    double best_f = std::numeric_limits<double>::infinity();
    for (unsigned mask = 1; mask < (1u << m); ++mask) {
        std::vector<int> idx;
        for (int i = 0; i < m; ++i)
            if (mask & (1u << i)) idx.push_back(i);
        int const k = static_cast<int>(idx.size());
        Eigen::VectorXd c = Eigen::VectorXd::Zero(m);
        if (k == 1) {
            c(idx[0]) = 1.0;
        } else {
            // grad f = E - 1/2 B c = lambda 1 on the face, sum c = 1.
            Eigen::MatrixXd K = Eigen::MatrixXd::Zero(k + 1, k + 1);
            Eigen::VectorXd rhs(k + 1);
            for (int a = 0; a < k; ++a) {
                for (int b = 0; b < k; ++b) K(a, b) = -0.5 * B(idx[a], idx[b]);
                K(a, k) = -1.0;
                K(k, a) = 1.0;
                rhs(a) = -E(idx[a]);
            }
            rhs(k) = 1.0;
            Eigen::FullPivLU<Eigen::MatrixXd> lu(K);
            if (!lu.isInvertible()) continue;
            Eigen::VectorXd const x = lu.solve(rhs);
            bool inside = true;
            for (int a = 0; a < k && inside; ++a) inside = x(a) >= -1e-12;
            if (!inside) continue;
            for (int a = 0; a < k; ++a) c(idx[a]) = std::max(x(a), 0.0);
            c /= c.sum();
        }
        double const f = value(c);
        if (f < best_f) {
            best_f = f;
            best = c;
        }
    }
    Eigen::VectorXd result = Eigen::VectorXd::Zero(n);
    result.tail(m) = best;
    return result;
}

}  // namespace nivra
