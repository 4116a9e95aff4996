#pragma once
// Density fitting (resolution of the identity) of the repulsion integrals:
// (mu nu|la si) ~= sum_Q B(mu*n + nu, Q) B(la*n + si, Q), B = V J^(-1/2), with the three-centre
// integrals V(mu nu, P) = (mu nu|P) and the Coulomb metric J(P, Q) = (P|Q) of the auxiliary basis.

#include <memory>

#include <Eigen/Dense>

#include "nivra/molecule/basis_set.hpp"

#include "nivra/export.hpp"

namespace nivra {

class IntegralEngine;

namespace integrals {

class NIVRA_API DensityFittingERI {
public:
    // `engine` is built over the combined basis: the primary shells followed by the auxiliary
    // shells (BasisSet::append), so auxiliary shell P is engine shell primary.n_shells() + P.
    // Both basis sets are kept by reference and must outlive this object. Eigenvalues of the
    // metric at or below `cutoff` are dropped from J^(-1/2). Computes nothing yet.
    DensityFittingERI(BasisSet const& primary, BasisSet const& auxiliary,
                      std::shared_ptr<IntegralEngine> engine, double cutoff);

    // Fills B (nbf*nbf x naux, row mu*nbf + nu) and prints progress on std::cout. May be run
    // again; recomputes everything. A metric the eigensolver cannot diagonalise throws
    // std::runtime_error and leaves B unchanged. Three-centre shell triples whose Schwarz
    // bound sqrt((XY|XY)) sqrt((P|P)) lies below kTripleCut are left zero.
    void compute();
    // The same with a J^(-1/2) kept from an earlier compute() over the same two basis sets and
    // cut-off (j_inv_half()): the metric is not diagonalised again, so the factor comes out
    // bit for bit as before whatever the thread count now is.
    void compute(Eigen::MatrixXd const& J_inv_half);
    // J^(-1/2) of the last compute(); empty before.
    Eigen::MatrixXd const& j_inv_half() const { return J_inv_half_; }

    // J^(-1/2) = sum over eigenvalues lambda > cutoff of u u^T / sqrt(lambda) (naux x naux).
    // Also sets metric_kept() and metric_discarded().
    Eigen::MatrixXd compute_J_inv_half();

    // From the last compute_J_inv_half() (or compute()): the number of metric eigenvalues
    // above the cutoff, and the largest weight of the dropped directions on one auxiliary
    // function, max_p sum_{lambda_k <= cutoff} max(lambda_k, 0) U(p, k)^2.
    int metric_kept() const { return metric_kept_; }
    double metric_discarded() const { return metric_discarded_; }

    static constexpr double kTripleCut = 1e-14;

    int n_basis() const { return nbf_; }
    int n_aux() const { return naux_; }
    double cutoff() const { return cutoff_; }

    Eigen::MatrixXd B;

private:
    void fit(Eigen::MatrixXd const* J_inv_half);
    // compute_J_inv_half in its three stages, so that fit can run the serial eigensolver
    // beside the three-centre integrals: the metric (J|K), its eigenpairs (one thread), and
    // J^(-1/2) = U lambda^(-1/2) U^T over the kept eigenvalues.
    Eigen::MatrixXd metric_integrals();
    void metric_eigenpairs(Eigen::MatrixXd& J, Eigen::VectorXd& lambda);
    Eigen::MatrixXd inverse_square_root(Eigen::MatrixXd const& U, Eigen::VectorXd const& lambda);

    BasisSet const* primary_;
    BasisSet const* auxiliary_;
    std::shared_ptr<IntegralEngine> engine_;
    int nbf_;
    int naux_;
    double cutoff_;
    Eigen::MatrixXd J_inv_half_;
    int metric_kept_ = 0;
    double metric_discarded_ = 0.0;
};

}  // namespace integrals
}  // namespace nivra
