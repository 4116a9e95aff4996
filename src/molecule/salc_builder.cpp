#include "nivra/molecule/salc_builder.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace nivra {

std::pair<Eigen::MatrixXd, std::vector<int>> SalcBuilder::build_salc(Eigen::MatrixXd const& S) const {
    if (symmetrizer_ == nullptr) throw std::invalid_argument("SalcBuilder::build_salc: no basis symmetrizer");
    std::size_t const nbf = symmetrizer_->n_basis_functions();
    if (static_cast<std::size_t>(S.rows()) != nbf || static_cast<std::size_t>(S.cols()) != nbf)
        throw std::invalid_argument("SalcBuilder::build_salc: overlap matrix is " + std::to_string(S.rows()) + " x " +
                                    std::to_string(S.cols()) + ", expected " + std::to_string(nbf) + " x " +
                                    std::to_string(nbf));
    Eigen::Index const n = S.rows();

    // A random symmetric probe, averaged over the group, commutes with every operation; its
    // generalised eigenvectors are therefore symmetry-adapted (barring accidental
    // degeneracy, which a random probe avoids). Fixed seed: reproducible orbitals.
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Eigen::MatrixXd R(n, n);
    for (Eigen::Index k = 0; k < n; ++k)
        for (Eigen::Index j = 0; j <= k; ++j) {
            double const v = dist(gen);
            R(k, j) = v;
            R(j, k) = v;
        }
    symmetrizer_->symmetrize(R);

    // R v = lambda S v through the Cholesky factor S = L L^T: T = L^-1 R L^-T, T w = lambda w,
    // v = L^-T w (the steps of Eigen's GeneralizedSelfAdjointEigenSolver, with the
    // factorisation checked).
    Eigen::LLT<Eigen::MatrixXd> llt(S);
    if (llt.info() != Eigen::Success)
        throw std::runtime_error("SalcBuilder::build_salc: overlap matrix is not positive definite");
    Eigen::MatrixXd T = R.selfadjointView<Eigen::Lower>();
    llt.matrixL().solveInPlace(T);
    llt.matrixU().template solveInPlace<Eigen::OnTheRight>(T);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(T);
    if (eig.info() != Eigen::Success)
        throw std::runtime_error("SalcBuilder::build_salc: eigensolver did not converge");
    Eigen::MatrixXd V = eig.eigenvectors();
    llt.matrixU().solveInPlace(V);

    std::vector<int> const raw = symmetrizer_->assign_mo_irreps(V, 1e-5);
    std::vector<std::pair<int, Eigen::Index>> order(n);
    for (Eigen::Index c = 0; c < n; ++c) order[c] = {raw[c], c};
    std::stable_sort(order.begin(), order.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });

    std::pair<Eigen::MatrixXd, std::vector<int>> out;
    Eigen::MatrixXd& X = out.first;
    X.resize(n, n);
    out.second.resize(n);
    for (Eigen::Index c = 0; c < n; ++c) {
        X.col(c) = V.col(order[c].second);
        out.second[c] = order[c].first;
    }
    for (Eigen::Index c = 0; c < n; ++c) {
        double const norm2 = X.col(c).dot(S * X.col(c));
        X.col(c) /= std::sqrt(norm2);
    }
    return out;
}

}  // namespace nivra
