#pragma once
// Eigenpairs of a real symmetric matrix for the library's small and medium dense problems
// (Fock matrices, fitting metrics): divide and conquer on one BLAS thread.

#include <Eigen/Dense>

namespace nivra {
namespace linalg {

// On success `vectors` holds the eigenvectors as columns and `values` the eigenvalues in
// ascending order; only the lower triangle of `matrix` is read. False when the matrix is
// not square or not finite or the solver fails (`vectors` and `values` are then unspecified).
//
// Divide and conquer takes a third of the QR algorithm's time from about a hundred rows up
// (250 rows: 7 ms against 21 ms), and on one thread it is faster than the threaded solvers
// up to a few hundred rows, whose tridiagonal reduction is a chain of matrix-vector products
// with a barrier each; it also waits for no thread parked behind another process, and its
// result does not depend on the team.
bool symmetric_eigen(Eigen::MatrixXd const& matrix, Eigen::MatrixXd& vectors, Eigen::VectorXd& values);

}  // namespace linalg
}  // namespace nivra
