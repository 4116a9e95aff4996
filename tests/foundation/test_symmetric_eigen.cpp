// The dense symmetric eigensolver behind the SCF diagonalisation and the fitting metric.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <random>

#include "foundation/detail/symmetric_eigen.hpp"

namespace {

using nivra::linalg::symmetric_eigen;

Eigen::MatrixXd random_symmetric(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd A(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i <= j; ++i) A(i, j) = A(j, i) = u(gen);
    return A;
}

// A = V diag(w) V^T with orthonormal V and ascending w; the eigenvalues of a matrix built from
// chosen ones come back.
TEST(SymmetricEigen, DecomposesAndOrdersTheSpectrum) {
    int const n = 60;
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(random_symmetric(n, 3));
    Eigen::MatrixXd const Q = qr.householderQ();
    Eigen::VectorXd chosen(n);
    for (int k = 0; k < n; ++k) chosen(k) = std::pow(-1.0, k) * (1.0 + k);  // mixed signs, out of order
    Eigen::MatrixXd const A = Q * chosen.asDiagonal() * Q.transpose();
    Eigen::MatrixXd V;
    Eigen::VectorXd w;
    ASSERT_TRUE(symmetric_eigen(A, V, w));
    std::sort(chosen.data(), chosen.data() + n);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(w(k), chosen(k), 1e-12) << k;
    EXPECT_LT((V.transpose() * V - Eigen::MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_LT((A * V - V * w.asDiagonal()).cwiseAbs().maxCoeff(), 1e-12);
}

// Called from every thread of a team, it gives the bits it gives alone.
TEST(SymmetricEigen, SameBitsInsideATeam) {
    Eigen::MatrixXd const A = random_symmetric(120, 7);
    int const limit = omp_get_max_threads();
    Eigen::MatrixXd V0;
    Eigen::VectorXd w0;
    ASSERT_TRUE(symmetric_eigen(A, V0, w0));
    int mismatches = 0;
#pragma omp parallel num_threads(4) reduction(+ : mismatches)
    {
        Eigen::MatrixXd V;
        Eigen::VectorXd w;
        if (!symmetric_eigen(A, V, w) || V != V0 || w != w0) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(omp_get_max_threads(), limit);  // the caller's thread limit comes back
}

TEST(SymmetricEigen, RefusesWhatItCannotSolve) {
    Eigen::MatrixXd V;
    Eigen::VectorXd w;
    EXPECT_FALSE(symmetric_eigen(Eigen::MatrixXd::Zero(3, 4), V, w));
    Eigen::MatrixXd A = random_symmetric(5, 1);
    A(3, 1) = std::numeric_limits<double>::quiet_NaN();  // lower triangle
    EXPECT_FALSE(symmetric_eigen(A, V, w));
    EXPECT_TRUE(symmetric_eigen(Eigen::MatrixXd(0, 0), V, w));
    EXPECT_EQ(w.size(), 0);
}

}  // namespace
