#pragma once
// Coulomb and exchange matrices from a three-index factor of the repulsion integrals,
// (pq|rs) ~= sum_K L(p*n + q, K) L(r*n + s, K) (Cholesky vectors or the density-fitting
// factor): the kernels behind TwoElectronSource::jk for factorised payloads.

#include <vector>

#include <Eigen/Dense>

#include "nivra/integrals/two_electron_source.hpp"

namespace nivra {

// J(mu, nu) = sum (mu nu|la si) D_J(la, si). Exchange, one per entry of `exchange`:
//   from densities D:         K(mu, nu) = sum (mu la|nu si) D(la, si)
//   from orbital factors C:   K = K[C C^T], formed as sum_Q (L_Q C)(L_Q C)^T, the blocks
//                             L_Q C of a batch of columns side by side and contracted in
//                             one symmetric rank-k update (BLAS dsyrk)
// J is two matrix-vector products over the whole factor. Exchange from densities runs one
// OpenMP region over the factor columns with per-thread accumulators.
// exchange_batch_bytes bounds the half-transformed blocks held at once: large enough that the
// rank-k update runs at full BLAS speed, small against the factor itself.
JKMatrices factorised_jk(Eigen::MatrixXd const& L, int nbf, Eigen::MatrixXd const& D_J,
                         std::vector<Eigen::MatrixXd> const& exchange, bool exchange_from_orbitals,
                         double exchange_batch_bytes = 64.0 * 1024.0 * 1024.0);

}  // namespace nivra
