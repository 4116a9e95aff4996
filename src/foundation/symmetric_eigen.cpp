#include "foundation/detail/symmetric_eigen.hpp"

#include <lapacke.h>
#include <omp.h>

namespace nivra {
namespace linalg {

bool symmetric_eigen(Eigen::MatrixXd const& matrix, Eigen::MatrixXd& vectors, Eigen::VectorXd& values) {
    Eigen::Index const n = matrix.rows();
    if (matrix.cols() != n) return false;
    vectors = matrix;
    values.resize(n);
    if (n == 0) return true;
    // The lower triangle is what the solver reads: a NaN elsewhere is not its business.
    for (Eigen::Index j = 0; j < n; ++j)
        if (!vectors.col(j).tail(n - j).allFinite()) return false;
    int const saved = omp_get_max_threads();
    omp_set_num_threads(1);
    lapack_int const info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', static_cast<lapack_int>(n), vectors.data(),
                                           static_cast<lapack_int>(n), values.data());
    omp_set_num_threads(saved);
    return info == 0;
}

}  // namespace linalg
}  // namespace nivra
