#include "nivra/integrals/density_fitting_eri.hpp"

#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "nivra/integrals/integral_engine.hpp"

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
    IntegralEngine& engine = *engine_;
    int const first_aux = static_cast<int>(primary_->n_shells());
    int const nshell_aux = static_cast<int>(auxiliary_->n_shells());
    ShellLayout const aux = layout_of(*auxiliary_);

    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(naux_, naux_);
    std::exception_ptr error;
    // Row P grows with P: dynamic, one shell at a time. Each (P, Q <= P) block and its mirror
    // belong to one iteration, so no two threads write the same element.
#pragma omp parallel for schedule(dynamic, 1)
    for (int P = 0; P < nshell_aux; ++P) {
        try {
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
        } catch (...) {
#pragma omp critical(nivra_df_error)
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);

    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(J);
    if (es.info() != Eigen::Success)
        throw std::runtime_error("FATAL: Eigen gagal mendiagonalisasi J_mat. Matriks berisi nilai ilegal.");

    // Near-linear dependencies of the auxiliary set show up as tiny eigenvalues; their
    // inverse square roots would amplify noise, so they are dropped.
    Eigen::MatrixXd const& U = es.eigenvectors();
    Eigen::VectorXd const& lambda = es.eigenvalues();
    Eigen::MatrixXd W = Eigen::MatrixXd::Zero(naux_, naux_);
    for (int i = 0; i < naux_; ++i)
        if (lambda(i) > cutoff_) W.col(i) = U.col(i) * (1.0 / std::sqrt(lambda(i)));
    Eigen::MatrixXd result(naux_, naux_);
    result.noalias() = W * U.transpose();
    return result;
}

void DensityFittingERI::compute() {
    std::cout << "  Starting Density Fitting (RI) Decomposition...\n"
              << "  Primary Basis: " << nbf_ << " BF\n"
              << "  Auxiliary Basis: " << naux_ << " BF\n";

    Eigen::MatrixXd const J_inv_half = compute_J_inv_half();

    IntegralEngine& engine = *engine_;
    int const nshell = static_cast<int>(primary_->n_shells());
    int const nshell_aux = static_cast<int>(auxiliary_->n_shells());
    ShellLayout const prim = layout_of(*primary_);
    ShellLayout const aux = layout_of(*auxiliary_);
    long const nbf = nbf_;

    // V over the unique pairs mu >= nu only (row mu(mu+1)/2 + nu): the product then gives both
    // B(mu nu, Q) and B(nu mu, Q) from one row, so B is exactly symmetric in its pair index
    // (a product over both rows may round them differently), at half the cost.
    long const npair = nbf * (nbf + 1) / 2;
    Eigen::MatrixXd V = Eigen::MatrixXd::Zero(npair, naux_);
    std::exception_ptr error;
    // Each X owns the pairs (X, Y <= X), so the threads write disjoint rows.
#pragma omp parallel for schedule(dynamic, 1)
    for (int X = 0; X < nshell; ++X) {
        try {
            for (int Y = 0; Y <= X; ++Y) {
                int const nX = prim.size[X], nY = prim.size[Y];
                for (int P = 0; P < nshell_aux; ++P) {
                    int const nP = aux.size[P];
                    if (nX == 0 || nY == 0 || nP == 0) continue;
                    std::vector<double> const block = engine.compute_3c2e_block(X, Y, nshell + P);
                    if (block.empty()) continue;
                    for (int c = 0; c < nP; ++c) {
                        long const col = aux.offset[P] + c;
                        for (int b = 0; b < nY; ++b)
                            for (int a = 0; a < nX; ++a) {
                                long const mu = prim.offset[X] + a, nu = prim.offset[Y] + b;
                                // Inside a diagonal block (X = Y) only mu >= nu is a unique pair.
                                if (nu > mu) continue;
                                V(mu * (mu + 1) / 2 + nu, col) =
                                    block[a + static_cast<std::size_t>(nX) *
                                                  (b + static_cast<std::size_t>(nY) * c)];
                            }
                    }
                }
            }
        } catch (...) {
#pragma omp critical(nivra_df_error)
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);

    std::cout << "  Multiplying V * J^{-1/2} ...\n";
    Eigen::MatrixXd packed(npair, naux_);
    packed.noalias() = V * J_inv_half;
    V.resize(0, 0);

    Eigen::MatrixXd full(nbf * nbf, naux_);
#pragma omp parallel for schedule(static)
    for (int Q = 0; Q < naux_; ++Q) {
        double const* src = packed.col(Q).data();
        double* dst = full.col(Q).data();
        for (long mu = 0; mu < nbf; ++mu)
            for (long nu = 0; nu <= mu; ++nu) {
                double const v = src[mu * (mu + 1) / 2 + nu];
                dst[mu * nbf + nu] = v;
                dst[nu * nbf + mu] = v;
            }
    }
    B.swap(full);
    std::cout << "  Density Fitting Decomposition Complete.\n";
}

}  // namespace integrals
}  // namespace nivra
