#include "foundation/detail/orbital_rotation.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <unsupported/Eigen/MatrixFunctions>

namespace nivra {
namespace orbital {

Eigen::MatrixXd matrix_exponential(Eigen::MatrixXd const& A) {
    if (A.rows() != A.cols())
        throw std::invalid_argument("matrix_exponential: the matrix is " + std::to_string(A.rows()) + " x " +
                                    std::to_string(A.cols()) + "; it must be square");
    // The scaling step takes log2 of the norm: a NaN or infinity there becomes a huge
    // squaring count and ends in a crash instead of a result.
    for (Eigen::Index j = 0; j < A.cols(); ++j)
        for (Eigen::Index i = 0; i < A.rows(); ++i)
            if (!std::isfinite(A(i, j)))
                throw std::invalid_argument("matrix_exponential: element (" + std::to_string(i) + ", " +
                                            std::to_string(j) + ") is not finite (" +
                                            (std::isnan(A(i, j)) ? std::string("nan")
                                                                 : std::string(A(i, j) > 0 ? "inf" : "-inf")) +
                                            ")");
    Eigen::MatrixXd result(A.rows(), A.cols());
    result = A.exp();
    return result;
}

Eigen::MatrixXd rotation_generator(Eigen::Index n, Eigen::VectorXd const& kappa, RotationPairs const& pairs) {
    if (kappa.size() != static_cast<Eigen::Index>(pairs.size()))
        throw std::invalid_argument("rotation_generator: " + std::to_string(kappa.size()) + " step entries for " +
                                    std::to_string(pairs.size()) + " rotation pairs");
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        int const p = pairs[k].first, q = pairs[k].second;
        // A pair outside the matrix would be written past its end; one on the
        // diagonal would make K no longer antisymmetric.
        if (p < 0 || q < 0 || p >= n || q >= n || p == q)
            throw std::invalid_argument("rotation_generator: pair (" + std::to_string(p) + ", " +
                                        std::to_string(q) + ") does not rotate two of " + std::to_string(n) +
                                        " orbitals");
        double const x = kappa(static_cast<Eigen::Index>(k));
        K(p, q) = x;
        K(q, p) = -x;
    }
    return K;
}

Eigen::MatrixXd rotation_matrix(Eigen::Index n, Eigen::VectorXd const& kappa, RotationPairs const& pairs) {
    return matrix_exponential(rotation_generator(n, kappa, pairs));
}

Eigen::MatrixXd rotate_orbitals(Eigen::MatrixXd const& C, Eigen::VectorXd const& kappa,
                                RotationPairs const& pairs) {
    Eigen::MatrixXd out;
    out.noalias() = C * rotation_matrix(C.cols(), kappa, pairs);
    return out;
}

}  // namespace orbital
}  // namespace nivra
