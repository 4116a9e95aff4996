// DIIS extrapolation: weights checked against the closed-form constrained
// least-squares solution, window behaviour and refusals.

#include <gtest/gtest.h>

#include <stdexcept>

#include "nivra/scf/diis.hpp"

using nivra::DIIS;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Reseeds the generator that Eigen's Random draws from, so plain MatrixXd::Random calls after it
// are reproducible too. Reordering such calls changes the test data.
MatrixXd random_sym(int n, int seed) {
    std::srand(seed);
    MatrixXd a = MatrixXd::Random(n, n);
    return a + a.transpose();
}

// Weights that minimise |sum c_i e_i|_F under sum c_i = 1, from the
// non-singular bordered system solved with a full-pivot LU.
VectorXd reference_weights(std::vector<MatrixXd> const& errors) {
    // The first n rows demand sum_j B_ij c_j + lambda = 0 and the last one sum c_j = 1. A border
    // of +1 instead of -1 only flips the sign of lambda, which head(n) drops. Linearly dependent
    // errors can make the system singular, so it is not used for those cases.
    int n = static_cast<int>(errors.size());
    MatrixXd A = MatrixXd::Zero(n + 1, n + 1);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A(i, j) = (errors[i].array() * errors[j].array()).sum();
    A.row(n).head(n).setOnes();
    A.col(n).head(n).setOnes();
    VectorXd rhs = VectorXd::Zero(n + 1);
    rhs(n) = 1.0;
    return A.fullPivLu().solve(rhs).head(n);
}

}  // namespace

TEST(DIIS, PulayExampleGivesWeightsPointEightAndPointTwo) {
    // Orthogonal errors with squared norms 1 and 4.
    MatrixXd e0 = MatrixXd::Zero(2, 2), e1 = MatrixXd::Zero(2, 2);
    // The combined squared norm is c0^2 + 4 c1^2. With c0 + c1 = 1 it is smallest at c0 = 4 c1,
    // that is 0.8 and 0.2.
    e0(0, 0) = 1.0;
    e1(0, 1) = 2.0;
    MatrixXd F0 = random_sym(2, 1), F1 = random_sym(2, 2);

    DIIS diis(8);
    diis.add_iteration(F0, e0, MatrixXd::Zero(2, 2));
    diis.add_iteration(F1, e1, MatrixXd::Zero(2, 2));
    EXPECT_TRUE(diis.extrapolate().isApprox(0.8 * F0 + 0.2 * F1, 1e-14));

    MatrixXd A(3, 3);
    // The rows read x0 - x2 = 0, 4 x1 - x2 = 0 and -(x0 + x1) = -1, so x2 = 0.8 is also the
    // minimal squared error norm, 0.64 + 4 * 0.04.
    A << 1, 0, -1, 0, 4, -1, -1, -1, 0;
    VectorXd x = diis.solve_svd(A);
    ASSERT_EQ(x.size(), 3);
    EXPECT_NEAR(x(0), 0.8, 1e-14);
    EXPECT_NEAR(x(1), 0.2, 1e-14);
    EXPECT_NEAR(x(2), 0.8, 1e-14);  // the Lagrange multiplier
}

TEST(DIIS, WeightsMinimiseTheCombinedErrorNorm) {
    int const n = 5;
    std::vector<MatrixXd> F, E;
    DIIS diis(8);
    for (int k = 0; k < 4; ++k) {
        F.push_back(random_sym(n, 10 + k));
        // Drawn right after random_sym has reseeded, so each k gets its own repeatable error. Four
        // random errors in 25 dimensions are independent in practice, which reference_weights
        // relies on.
        E.push_back(MatrixXd::Random(n, n));
        diis.add_iteration(F.back(), E.back(), MatrixXd::Identity(n, n));
    }
    VectorXd c = reference_weights(E);
    MatrixXd expected = MatrixXd::Zero(n, n);
    for (int k = 0; k < 4; ++k) expected += c(k) * F[k];
    EXPECT_TRUE(diis.extrapolate().isApprox(expected, 1e-10));
    EXPECT_NEAR(c.sum(), 1.0, 1e-12);
}

// With dependent errors many weight sets reach the same minimum, and an ordinary solve has no
// unique answer. The minimum-norm choice spreads the weight evenly: 1/3 each for three zero
// errors, 1/2 each for two equal ones.
TEST(DIIS, SingularSubspacesGetMinimumNormWeights) {
    MatrixXd F0 = random_sym(3, 3), F1 = random_sym(3, 4), F2 = random_sym(3, 5);
    {  // all errors zero: plain average
        DIIS diis(4);
        MatrixXd z = MatrixXd::Zero(3, 3);
        diis.add_iteration(F0, z, z);
        diis.add_iteration(F1, z, z);
        diis.add_iteration(F2, z, z);
        EXPECT_TRUE(diis.extrapolate().isApprox((F0 + F1 + F2) / 3.0, 1e-12));
    }
    {  // two identical errors: one half each
        DIIS diis(4);
        MatrixXd e = MatrixXd::Random(3, 3);
        diis.add_iteration(F0, e, e);
        diis.add_iteration(F1, e, e);
        EXPECT_TRUE(diis.extrapolate().isApprox(0.5 * (F0 + F1), 1e-12));
    }
}

TEST(DIIS, SinglePairAndCapacityOneReturnTheLastFock) {
    MatrixXd F0 = random_sym(3, 6), F1 = random_sym(3, 7);
    MatrixXd e0 = MatrixXd::Random(3, 3), e1 = MatrixXd::Random(3, 3);

    DIIS eight(8);
    eight.add_iteration(F0, e0, e0);
    // With one pair the constraint alone sets its weight to 1. The comparison is exact, so even
    // rounding in the returned matrix would fail it.
    EXPECT_EQ(eight.extrapolate(), F0);

    DIIS one(1);
    one.add_iteration(F0, e0, e0);
    one.add_iteration(F1, e1, e1);
    EXPECT_EQ(one.size(), 1);
    EXPECT_EQ(one.extrapolate(), F1);
    // The single error product must belong to the new pair, not to the one it replaced.
    EXPECT_DOUBLE_EQ(one.b_matrix()(0, 0), e1.squaredNorm());
}

TEST(DIIS, FullWindowDropsTheOldestPair) {
    int const cap = 3;
    std::vector<MatrixXd> F, E;
    for (int k = 0; k < cap + 1; ++k) {
        F.push_back(random_sym(4, 20 + k));
        E.push_back(MatrixXd::Random(4, 4));
    }
    // After four additions full should hold pairs 1 to 3, exactly what fresh receives, so both
    // must agree in error products and result.
    DIIS full(cap), fresh(cap);
    for (int k = 0; k < cap + 1; ++k) full.add_iteration(F[k], E[k], F[k]);
    for (int k = 1; k < cap + 1; ++k) fresh.add_iteration(F[k], E[k], F[k]);

    EXPECT_EQ(full.size(), cap);
    // Dropping pair 0 moves the remaining products up one row and column, so E[1] now stands at
    // the origin.
    EXPECT_NEAR(full.b_matrix()(0, 0), E[1].squaredNorm(), 1e-12);
    EXPECT_TRUE(full.b_matrix().topLeftCorner(cap, cap).isApprox(
        fresh.b_matrix().topLeftCorner(cap, cap), 1e-14));
    EXPECT_TRUE(full.extrapolate().isApprox(fresh.extrapolate(), 1e-12));
    // The border row and column are never written.
    EXPECT_EQ(full.b_matrix().row(cap).norm(), 0.0);
    EXPECT_EQ(full.b_matrix().col(cap).norm(), 0.0);
}

TEST(DIIS, DensityArgumentHasNoEffectAndClearEmpties) {
    MatrixXd F0 = random_sym(3, 30), F1 = random_sym(3, 31);
    MatrixXd e0 = MatrixXd::Random(3, 3), e1 = MatrixXd::Random(3, 3);
    DIIS a(5), b(5);
    a.add_iteration(F0, e0, MatrixXd::Zero(3, 3));
    a.add_iteration(F1, e1, MatrixXd::Zero(3, 3));
    // These densities fit neither the Fock matrices nor each other, yet the call must accept them
    // and the extrapolation must not depend on them.
    b.add_iteration(F0, e0, MatrixXd::Random(7, 2));
    b.add_iteration(F1, e1, MatrixXd::Random(1, 1));
    EXPECT_EQ(a.extrapolate(), b.extrapolate());  // bit for bit

    a.clear();
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.b_matrix().norm(), 0.0);
    // clear() zeroes the matrix but keeps its size, capacity + 1 = 6 with the border.
    EXPECT_EQ(a.b_matrix().rows(), 6);
    a.add_iteration(F1, e1, e1);
    EXPECT_EQ(a.extrapolate(), F1);
}

TEST(DIIS, RefusesBrokenPreconditions) {
    EXPECT_THROW(DIIS(0), std::invalid_argument);
    EXPECT_THROW(DIIS(-3), std::invalid_argument);

    DIIS diis(4);
    EXPECT_THROW(diis.extrapolate(), std::runtime_error);
    // The first pair sets the expected 3x3 shape. The next two calls each break it in one
    // argument, first the Fock matrix and then the error; the empty density is accepted.
    diis.add_iteration(MatrixXd::Zero(3, 3), MatrixXd::Zero(3, 3), MatrixXd());
    EXPECT_THROW(diis.add_iteration(MatrixXd::Zero(4, 4), MatrixXd::Zero(3, 3), MatrixXd()),
                 std::invalid_argument);
    EXPECT_THROW(diis.add_iteration(MatrixXd::Zero(3, 3), MatrixXd::Zero(3, 2), MatrixXd()),
                 std::invalid_argument);
    EXPECT_EQ(diis.size(), 1);  // refused calls leave the window alone
    diis.clear();
    EXPECT_THROW(diis.extrapolate(), std::runtime_error);
}
