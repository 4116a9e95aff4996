#include "integrals/detail/jk_build.hpp"

#include <algorithm>
#include <cmath>

#include <lapacke.h>
#include <omp.h>

#include "foundation/detail/error_trap.hpp"

// dsyrk_ comes with Eigen's BLAS declarations (the library is built with EIGEN_USE_BLAS).

namespace nivra {

namespace {

// K[X X^T] = sum_Q (L_Q X)(L_Q X)^T. The half-transformed blocks W_Q = L_Q X of a batch of
// factor columns sit side by side in one nbf x (n_Q n) matrix, so the contraction over
// (Q, i) is a single symmetric rank-k update per batch instead of one small product per Q
// accumulated in per-thread copies of K.
Eigen::MatrixXd exchange_from_factor(Eigen::MatrixXd const& L, int nbf, Eigen::MatrixXd const& X,
                                     double batch_bytes) {
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(nbf, nbf);
    int const n = static_cast<int>(X.cols());
    int const M = static_cast<int>(L.cols());
    if (n == 0 || M == 0 || nbf == 0) return K;
    double const per_column = 8.0 * nbf * static_cast<double>(n);
    int const batch = std::max(1, std::min(M, static_cast<int>(std::min(1e9, batch_bytes / per_column))));
    Eigen::MatrixXd W(nbf, static_cast<Eigen::Index>(n) * batch);
    for (int Q0 = 0; Q0 < M; Q0 += batch) {
        int const nQ = std::min(batch, M - Q0);
        ErrorTrap trap;
        // Each iteration writes its own block of W; the small products run on one BLAS thread.
        int const team = std::max(1, std::min(omp_get_max_threads(), nQ));
#pragma omp parallel for schedule(static) num_threads(team)
        for (int q = 0; q < nQ; ++q) {
            trap.run([&] {
                // Column Q read column-major is L_Q transposed; L_Q is symmetric.
                Eigen::Map<Eigen::MatrixXd const> LQ(L.col(Q0 + q).data(), nbf, nbf);
                W.middleCols(static_cast<Eigen::Index>(q) * n, n).noalias() = LQ * X;
            });
        }
        trap.rethrow();
        int const k = n * nQ;
        double const one = 1.0;
        dsyrk_("L", "N", &nbf, &k, &one, W.data(), &nbf, &one, K.data(), &nbf);
    }
    K.triangularView<Eigen::StrictlyUpper>() = K.transpose();
    return K;
}

// K[D] = sum_Q L_Q D L_Q for a density that need not be positive (first iterations, difference
// densities): one parallel pass over the factor columns with per-thread accumulators.
void exchange_from_densities(Eigen::MatrixXd const& L, int nbf, std::vector<Eigen::MatrixXd> const& densities,
                             std::vector<Eigen::MatrixXd>& K) {
    std::size_t const nk = densities.size();
    int const M = static_cast<int>(L.cols());
    ErrorTrap trap;
#pragma omp parallel
    {
        std::vector<Eigen::MatrixXd> Kt;
        Eigen::MatrixXd T;
        trap.run([&] { Kt.assign(nk, Eigen::MatrixXd::Zero(nbf, nbf)); });
#pragma omp for schedule(dynamic, 1)
        for (int Q = 0; Q < M; ++Q) {
            trap.run([&] {
                Eigen::Map<Eigen::MatrixXd const> LQ(L.col(Q).data(), nbf, nbf);
                for (std::size_t k = 0; k < nk; ++k) {
                    if (densities[k].cols() == 0) continue;
                    T.noalias() = LQ * densities[k];
                    Kt[k].noalias() += T * LQ;
                }
            });
        }
        if (!trap.failed()) {
#pragma omp critical(nivra_factorised_jk_merge)
            for (std::size_t k = 0; k < nk; ++k) K[k] += Kt[k];
        }
    }
    trap.rethrow();
}

// D = Xp Xp^T - Xm Xm^T from the eigenpairs of the symmetric D; eigenvalues below 1e-14 of
// the largest are dropped (their share of K lies far below the rounding of the products).
// False if D is not symmetric, not finite, or the eigensolver fails.
bool split_density(Eigen::MatrixXd const& D, Eigen::MatrixXd& Xp, Eigen::MatrixXd& Xm) {
    int const n = static_cast<int>(D.rows());
    if (D.cols() != n || n == 0) return false;
    // Products C C^T may differ from their transpose in the last bit; more than that is not
    // a density.
    double const scale = D.cwiseAbs().maxCoeff();
    if (!((D - D.transpose()).cwiseAbs().maxCoeff() <= 1e-14 * scale)) return false;
    Eigen::MatrixXd U = 0.5 * (D + D.transpose());
    Eigen::VectorXd w(n);
    if (!U.allFinite() || LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', n, U.data(), n, w.data()) != 0) return false;
    double const top = w.cwiseAbs().maxCoeff();
    if (!(top > 0.0)) {
        Xp.resize(n, 0);
        Xm.resize(n, 0);
        return true;
    }
    std::vector<int> pos, neg;
    for (int i = 0; i < n; ++i) {
        if (w(i) > 1e-14 * top) pos.push_back(i);
        if (w(i) < -1e-14 * top) neg.push_back(i);
    }
    Xp.resize(n, static_cast<Eigen::Index>(pos.size()));
    Xm.resize(n, static_cast<Eigen::Index>(neg.size()));
    for (std::size_t k = 0; k < pos.size(); ++k) Xp.col(k) = std::sqrt(w(pos[k])) * U.col(pos[k]);
    for (std::size_t k = 0; k < neg.size(); ++k) Xm.col(k) = std::sqrt(-w(neg[k])) * U.col(neg[k]);
    return true;
}

}  // namespace

JKMatrices factorised_jk(Eigen::MatrixXd const& L, int nbf, Eigen::MatrixXd const& D_J,
                         std::vector<Eigen::MatrixXd> const& exchange, bool exchange_from_orbitals,
                         double exchange_batch_bytes) {
    std::size_t const nk = exchange.size();
    JKMatrices out;
    out.J = Eigen::MatrixXd::Zero(nbf, nbf);
    out.K.assign(nk, Eigen::MatrixXd::Zero(nbf, nbf));
    if (L.cols() == 0 || nbf == 0) return out;

    // J = sum_Q <L_Q, D> L_Q: two matrix-vector products over the whole factor.
    Eigen::Map<Eigen::VectorXd const> d(D_J.data(), static_cast<Eigen::Index>(nbf) * nbf);
    Eigen::VectorXd const gamma = L.transpose() * d;
    Eigen::Map<Eigen::VectorXd>(out.J.data(), static_cast<Eigen::Index>(nbf) * nbf).noalias() = L * gamma;

    if (exchange_from_orbitals) {
        for (std::size_t k = 0; k < nk; ++k) out.K[k] = exchange_from_factor(L, nbf, exchange[k], exchange_batch_bytes);
        return out;
    }
    // A density of low rank (an atomic guess, the first iterations) splits into the factors of
    // its positive and negative eigenvalues, K[D] = K[X+ X+^T] - K[X- X-^T]: per factor
    // column 3 nbf^2 r operations for rank r against 4 nbf^3 for L_Q D L_Q. Only a density of
    // rank above nbf keeps the direct contraction.
    std::vector<Eigen::MatrixXd> direct(nk);
    bool any_direct = false;
    for (std::size_t k = 0; k < nk; ++k) {
        Eigen::MatrixXd const& D = exchange[k];
        if (D.cols() == 0) continue;
        Eigen::MatrixXd Xp, Xm;
        if (split_density(D, Xp, Xm) && Xp.cols() + Xm.cols() <= nbf) {
            if (Xp.cols() > 0) out.K[k] += exchange_from_factor(L, nbf, Xp, exchange_batch_bytes);
            if (Xm.cols() > 0) out.K[k] -= exchange_from_factor(L, nbf, Xm, exchange_batch_bytes);
        } else {
            direct[k] = D;
            any_direct = true;
        }
    }
    if (any_direct) exchange_from_densities(L, nbf, direct, out.K);
    return out;
}

Eigen::MatrixXd occupied_factor(Eigen::MatrixXd const& C, Eigen::VectorXd const& occ) {
    std::vector<Eigen::Index> cols;
    for (Eigen::Index i = 0; i < occ.size() && i < C.cols(); ++i)
        if (occ(i) > 1e-12) cols.push_back(i);
    Eigen::MatrixXd F(C.rows(), static_cast<Eigen::Index>(cols.size()));
    for (std::size_t k = 0; k < cols.size(); ++k) F.col(k) = std::sqrt(occ(cols[k])) * C.col(cols[k]);
    return F;
}

}  // namespace nivra
