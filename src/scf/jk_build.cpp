#include "nivra/scf/jk_build.hpp"

#include <algorithm>
#include <cmath>

#include <omp.h>

#include "nivra/integrals/error_trap.hpp"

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
    } else {
        exchange_from_densities(L, nbf, exchange, out.K);
    }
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
