#pragma once
// Orbital rotations C exp(K): the one place where a step over rotation pairs
// becomes new orbitals. Every orbital optimiser (OMP2, the SA-CASSCF drivers)
// describes its independent rotations as a list of column pairs and leaves the
// generator, the exponential and the product to these functions, so the
// orbitals of one step agree to the last bit whichever method takes it.

#include <utility>
#include <vector>

#include <Eigen/Dense>

namespace nivra {
namespace orbital {

// Column pairs (p, q) of the orbital matrix, one per step entry.
using RotationPairs = std::vector<std::pair<int, int>>;

// exp(A) of a square matrix (Pade approximant with scaling and squaring). A
// non-square matrix or a NaN/infinite element throws std::invalid_argument
// "matrix_exponential: ...": the scaling step would turn it into a huge
// squaring count.
Eigen::MatrixXd matrix_exponential(Eigen::MatrixXd const& A);

// The antisymmetric n x n generator: K(p, q) = kappa_k and K(q, p) = -kappa_k
// for pair k = (p, q), zero elsewhere. std::invalid_argument when kappa does not
// hold one entry per pair or a pair lies outside the n columns or on the
// diagonal.
Eigen::MatrixXd rotation_generator(Eigen::Index n, Eigen::VectorXd const& kappa, RotationPairs const& pairs);

// exp(K) of rotation_generator: orthogonal, the identity for kappa = 0.
Eigen::MatrixXd rotation_matrix(Eigen::Index n, Eigen::VectorXd const& kappa, RotationPairs const& pairs);

// C exp(K) with K over C's columns. Orbitals orthonormal in any metric stay so.
Eigen::MatrixXd rotate_orbitals(Eigen::MatrixXd const& C, Eigen::VectorXd const& kappa,
                                RotationPairs const& pairs);

}  // namespace orbital
}  // namespace nivra
