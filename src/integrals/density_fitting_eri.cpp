#include "nivra/integrals/density_fitting_eri.hpp"
#include "nivra/integrals/cint_layer.hpp"
#include "foundation/detail/symmetric_eigen.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include "foundation/detail/error_trap.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "foundation/detail/thread_policy.hpp"

namespace nivra {
namespace integrals {

namespace {

struct ShellLayout {
    std::vector<int> offset;
    std::vector<int> size;
};

ShellLayout layout_of(BasisSet const& basis) {
    ShellLayout L;
    int f = 0;
    for (std::size_t s = 0; s < basis.n_shells(); ++s) {
        L.offset.push_back(f);
        L.size.push_back(basis.shell(s).n_functions());
        f += L.size.back();
    }
    return L;
}

}  // namespace

DensityFittingERI::DensityFittingERI(BasisSet const& primary, BasisSet const& auxiliary,
                                     std::shared_ptr<IntegralEngine> engine, double cutoff)
    : primary_(&primary),
      auxiliary_(&auxiliary),
      engine_(std::move(engine)),
      nbf_(static_cast<int>(primary.n_basis_functions())),
      naux_(static_cast<int>(auxiliary.n_basis_functions())),
      cutoff_(cutoff) {}

Eigen::MatrixXd DensityFittingERI::compute_J_inv_half() {
    Eigen::MatrixXd U = metric_integrals();
    Eigen::VectorXd lambda;
    metric_eigenpairs(U, lambda);
    return inverse_square_root(U, lambda);
}

Eigen::MatrixXd DensityFittingERI::metric_integrals() {
    IntegralEngine& engine = *engine_;
    int const first_aux = static_cast<int>(primary_->n_shells());
    int const nshell_aux = static_cast<int>(auxiliary_->n_shells());
    ShellLayout const aux = layout_of(*auxiliary_);

    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(naux_, naux_);
    ErrorTrap trap;
    // Row P grows with P: dynamic, one shell at a time. Each (P, Q <= P) block and its mirror
    // belong to one iteration, so no two threads write the same element.
#pragma omp parallel for schedule(dynamic, 1)
    for (int P = 0; P < nshell_aux; ++P) {
        trap.run([&] {
            for (int Q = 0; Q <= P; ++Q) {
                int const nP = aux.size[P], nQ = aux.size[Q];
                std::vector<double> const block = engine.compute_2c2e_block(first_aux + P, first_aux + Q);
                if (block.empty()) continue;
                for (int a = 0; a < nP; ++a)
                    for (int b = 0; b < nQ; ++b) {
                        double const v = block[a + static_cast<std::size_t>(nP) * b];
                        J(aux.offset[P] + a, aux.offset[Q] + b) = v;
                        J(aux.offset[Q] + b, aux.offset[P] + a) = v;
                    }
            }
        });
    }
    trap.rethrow();
    return J;
}

void DensityFittingERI::metric_eigenpairs(Eigen::MatrixXd& U, Eigen::VectorXd& lambda) {
    // One thread (see linalg::symmetric_eigen): the eigenvectors' last bits, which the fitted
    // integrals carry, then do not depend on the team.
    Eigen::MatrixXd vectors;
    if (!linalg::symmetric_eigen(U, vectors, lambda))
        throw std::runtime_error("FATAL: Eigen gagal mendiagonalisasi J_mat. Matriks berisi nilai ilegal.");
    U.swap(vectors);
}

Eigen::MatrixXd DensityFittingERI::inverse_square_root(Eigen::MatrixXd const& U, Eigen::VectorXd const& lambda) {
    ErrorTrap trap;

    // Near-linear dependencies of the auxiliary set show up as tiny eigenvalues; their
    // inverse square roots would amplify noise, so they are dropped.
    Eigen::MatrixXd W = Eigen::MatrixXd::Zero(naux_, naux_);
    Eigen::VectorXd dropped = Eigen::VectorXd::Zero(naux_);
    int kept = 0;
    for (int i = 0; i < naux_; ++i) {
        if (lambda(i) > cutoff_) {
            W.col(i) = U.col(i) * (1.0 / std::sqrt(lambda(i)));
            ++kept;
        } else {
            dropped += std::max(lambda(i), 0.0) * U.col(i).cwiseAbs2();
        }
    }
    metric_kept_ = kept;
    metric_discarded_ = naux_ > 0 ? dropped.maxCoeff() : 0.0;
    // W U^T in fixed slices of columns, each one single-threaded product: the same bits
    // whatever team the load leaves.
    Eigen::MatrixXd result(naux_, naux_);
    Eigen::MatrixXd const Ut = U.transpose();
    constexpr int kSlice = 64;
    int const nslice = (naux_ + kSlice - 1) / kSlice;
#pragma omp parallel for schedule(dynamic, 1)
    for (int sl = 0; sl < nslice; ++sl) {
        trap.run([&] {
            int const c0 = sl * kSlice, nc = std::min(kSlice, naux_ - c0);
            result.middleCols(c0, nc).noalias() = W * Ut.middleCols(c0, nc);
        });
    }
    trap.rethrow();
    return result;
}

void DensityFittingERI::compute() { fit(nullptr); }

void DensityFittingERI::compute(Eigen::MatrixXd const& J_inv_half) {
    if (J_inv_half.rows() != naux_ || J_inv_half.cols() != naux_)
        throw std::invalid_argument("DensityFittingERI: J^(-1/2) must be " + std::to_string(naux_) + " x " +
                                    std::to_string(naux_) + ", got " + std::to_string(J_inv_half.rows()) +
                                    " x " + std::to_string(J_inv_half.cols()));
    fit(&J_inv_half);
}

void DensityFittingERI::fit(Eigen::MatrixXd const* given) {
    // The metric's eigensolver runs threaded BLAS level-2 calls by the hundred: a team counting
    // cores that other processes hold would wait at every one of their barriers.
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    std::cout << "  Starting Density Fitting (RI) Decomposition...\n"
              << "  Primary Basis: " << nbf_ << " BF\n"
              << "  Auxiliary Basis: " << naux_ << " BF\n";

    // A given J^(-1/2) is copied first: it may be this object's own J_inv_half_. Otherwise the
    // metric's eigenpairs, which come from one thread (see metric_eigenpairs), are computed by
    // one member of the team that makes the three-centre integrals meanwhile.
    Eigen::MatrixXd metric_U;
    Eigen::VectorXd metric_lambda;
    if (given) {
        Eigen::MatrixXd copy = *given;
        J_inv_half_.swap(copy);
    } else {
        metric_U = metric_integrals();
    }
    Eigen::MatrixXd const& J_inv_half = J_inv_half_;

    IntegralEngine& engine = *engine_;
    int const nshell = static_cast<int>(primary_->n_shells());
    int const nshell_aux = static_cast<int>(auxiliary_->n_shells());
    ShellLayout const prim = layout_of(*primary_);
    ShellLayout const aux = layout_of(*auxiliary_);
    long const nbf = nbf_;
    long const nrow = nbf * nbf;

    // Schwarz factors: |(XY|P)| <= sqrt(max (XY|XY)) sqrt(max (P|P)).
    Eigen::MatrixXd q_pair = Eigen::MatrixXd::Zero(nshell, nshell);
    std::vector<double> q_aux(nshell_aux, 0.0);
    {
        ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1)
        for (int X = 0; X < nshell; ++X) {
            trap.run([&] {
                for (int Y = 0; Y <= X; ++Y) {
                    std::size_t const len = static_cast<std::size_t>(prim.size[X]) * prim.size[Y] *
                                            prim.size[X] * prim.size[Y];
                    std::vector<double> const& block = engine.compute_shell_block(X, Y, X, Y);
                    double m = 0.0;
                    for (std::size_t k = 0; k < len && k < block.size(); ++k) m = std::max(m, std::abs(block[k]));
                    q_pair(X, Y) = q_pair(Y, X) = std::sqrt(m);
                }
            });
        }
        trap.rethrow();
#pragma omp parallel for schedule(dynamic, 1)
        for (int P = 0; P < nshell_aux; ++P) {
            trap.run([&] {
                int const nP = aux.size[P];
                std::vector<double> const block = engine.compute_2c2e_block(nshell + P, nshell + P);
                double m = 0.0;
                for (int a = 0; a < nP && static_cast<std::size_t>(a * (nP + 1)) < block.size(); ++a)
                    m = std::max(m, std::abs(block[a * (nP + 1)]));
                q_aux[P] = std::sqrt(m);
            });
        }
        trap.rethrow();
    }
    double const q_aux_max = q_aux.empty() ? 0.0 : *std::max_element(q_aux.begin(), q_aux.end());

    // B is formed in place: the integrals of the unique pairs mu >= nu go to their own rows
    // mu*nbf + nu, and each block of those rows is then replaced by its product with
    // J^(-1/2), written to both (mu nu) and (nu mu). One product per unique pair keeps B exactly
    // symmetric in its pair index, and no second nbf^2 x naux array is ever held.
    B.resize(0, 0);
    // Zeroed by the team, a slice of columns each: the array is the run's largest (nbf^2 x naux,
    // 600 MB for C10H22/cc-pVDZ-JKFIT), and one thread alone takes a tenth of the fit to clear it.
    Eigen::MatrixXd full(nrow, naux_);
#pragma omp parallel for schedule(static)
    for (long c = 0; c < naux_; ++c) full.col(c).setZero();
    {
        ErrorTrap trap;
#pragma omp parallel
        {
#pragma omp single nowait
            if (!given) trap.run([&] { metric_eigenpairs(metric_U, metric_lambda); });
            // Each X owns the pairs (X, Y <= X), so the threads write disjoint rows.
#pragma omp for schedule(dynamic, 1)
            for (int X = 0; X < nshell; ++X) {
                trap.run([&] {
                    for (int Y = 0; Y <= X; ++Y) {
                        int const nX = prim.size[X], nY = prim.size[Y];
                        if (nX == 0 || nY == 0 || q_pair(X, Y) * q_aux_max < kTripleCut) continue;
                        for (int P = 0; P < nshell_aux; ++P) {
                            int const nP = aux.size[P];
                            if (nP == 0 || q_pair(X, Y) * q_aux[P] < kTripleCut) continue;
                            std::vector<double> const block = engine.compute_3c2e_block(X, Y, nshell + P);
                            if (block.empty()) continue;
                            for (int c = 0; c < nP; ++c) {
                                double* col = full.col(aux.offset[P] + c).data();
                                for (int b = 0; b < nY; ++b)
                                    for (int a = 0; a < nX; ++a) {
                                        long const mu = prim.offset[X] + a, nu = prim.offset[Y] + b;
                                        // Inside a diagonal block (X = Y) only mu >= nu is a unique pair.
                                        if (nu > mu) continue;
                                        col[mu * nbf + nu] =
                                            block[a + static_cast<std::size_t>(nX) *
                                                          (b + static_cast<std::size_t>(nY) * c)];
                                    }
                            }
                        }
                    }
                });
            }
        }
        trap.rethrow();
    }
    // The integrals are all made: the engines would only sit beside the product below.
    cint::release_team_engines();
    if (!given) {
        J_inv_half_ = inverse_square_root(metric_U, metric_lambda);
        metric_U.resize(0, 0);
    }

    std::cout << "  Multiplying V * J^{-1/2} ...\n";
    // Pairs of functions whose whole shell pair was screened out keep zero rows; only the
    // others enter the product. Rows are listed per mu (nu <= mu) and cut into blocks of
    // consecutive mu with about kRows live pairs each; each block's product is formed kCols
    // fitted columns at a time, so that a thread holds one block of integrals and a narrow
    // slice of its product, and the BLAS library packs no more than such a slice.
    std::vector<int> shell_of(nbf);
    for (int X = 0; X < nshell; ++X)
        for (int a = 0; a < prim.size[X]; ++a) shell_of[prim.offset[X] + a] = X;
    std::vector<long> live_start{0};  // live_nu[live_start[mu] .. live_start[mu + 1])
    std::vector<int> live_nu;
    for (long mu = 0; mu < nbf; ++mu) {
        for (long nu = 0; nu <= mu; ++nu)
            if (q_pair(shell_of[mu], shell_of[nu]) * q_aux_max >= kTripleCut) live_nu.push_back(static_cast<int>(nu));
        live_start.push_back(static_cast<long>(live_nu.size()));
    }
    constexpr long kRows = 256;
    constexpr int kCols = 128;
    std::vector<long> starts{0};
    for (long mu = 0, rows = 0; mu < nbf; ++mu) {
        rows += live_start[mu + 1] - live_start[mu];
        if (rows >= kRows || mu == nbf - 1) {
            starts.push_back(mu + 1);
            rows = 0;
        }
    }
    int const nblock = static_cast<int>(starts.size()) - 1;
    {
        ErrorTrap trap;
        // A block reads only its own rows (mu, nu <= mu) and writes those and (nu, mu) with
        // nu < mu, rows no block reads.
#pragma omp parallel
        {
            Eigen::MatrixXd in, out;
#pragma omp for schedule(dynamic, 1)
            for (int blk = 0; blk < nblock; ++blk) {
                trap.run([&] {
                    long const m0 = starts[blk], m1 = starts[blk + 1];
                    long const first = live_start[m0], rows = live_start[m1] - first;
                    if (rows == 0) return;
                    in.resize(rows, naux_);
                    for (int Q = 0; Q < naux_; ++Q) {
                        double const* src = full.col(Q).data();
                        double* dst = in.col(Q).data();
                        for (long mu = m0; mu < m1; ++mu)
                            for (long r = live_start[mu]; r < live_start[mu + 1]; ++r) *dst++ = src[mu * nbf + live_nu[r]];
                    }
                    // `in` holds every column of the block's rows, so writing the product
                    // back slice by slice overwrites nothing still to be read.
                    for (int Q0 = 0; Q0 < naux_; Q0 += kCols) {
                        int const nQ = std::min(kCols, naux_ - Q0);
                        out.noalias() = in * J_inv_half.middleCols(Q0, nQ);
                        for (int q = 0; q < nQ; ++q) {
                            double* dst = full.col(Q0 + q).data();
                            double const* src = out.col(q).data();
                            for (long mu = m0; mu < m1; ++mu)
                                for (long r = live_start[mu]; r < live_start[mu + 1]; ++r, ++src) {
                                    long const nu = live_nu[r];
                                    dst[mu * nbf + nu] = *src;
                                    dst[nu * nbf + mu] = *src;
                                }
                        }
                    }
                });
            }
        }
        trap.rethrow();
    }
    B.swap(full);
    std::cout << "  Density Fitting Decomposition Complete.\n";
}

}  // namespace integrals
}  // namespace nivra
