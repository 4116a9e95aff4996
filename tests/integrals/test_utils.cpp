/*
 * Checks the numerical helpers of the integral code: the matrix exponential, the zeroing of a
 * tensor and the choice of thread counts. The exponential is compared with closed forms and then
 * given input it must refuse, where the full error text counts. The thread tests look first at the
 * count computed from size and hardware, then at what the tuning call does to OpenMP, OpenBLAS and
 * standard output. Those settings belong to the whole process, so that test saves and restores
 * them.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <sstream>
#include <string>

#include "nivra/integrals/utils.hpp"

// Declared by hand because no OpenBLAS header is included here; C linkage makes the names match
// the library's symbols.
extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int);

using namespace nivra;

TEST(MatrixExponential, ZeroMatrixGivesIdentity) {
    Eigen::MatrixXd E = utils::matrix_exponential(Eigen::MatrixXd::Zero(3, 3));
    EXPECT_EQ(E.rows(), 3);
    EXPECT_EQ(E.cols(), 3);
    EXPECT_LT((E - Eigen::MatrixXd::Identity(3, 3)).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(MatrixExponential, DiagonalMatrix) {
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(2, 2);
    A(0, 0) = 1.0;
    A(1, 1) = 2.0;
    Eigen::MatrixXd E = utils::matrix_exponential(A);
    EXPECT_NEAR(E(0, 0), std::exp(1.0), 1e-13);
    EXPECT_NEAR(E(1, 1), std::exp(2.0), 1e-13);
    // The off-diagonal elements must be exactly zero, not just small.
    EXPECT_EQ(E(0, 1), 0.0);
    EXPECT_EQ(E(1, 0), 0.0);
}

// exp([[0, -t], [t, 0]]) is the rotation by the angle t.
TEST(MatrixExponential, GeneratorOfRotation) {
    // The angle 10.0 is more than a full turn, so a large norm is covered as well as both signs.
    for (double t : {0.1, 0.7853981633974483, 1.0, 2.5, -3.0, 10.0}) {
        Eigen::MatrixXd A(2, 2);
        A << 0.0, -t, t, 0.0;
        Eigen::MatrixXd E = utils::matrix_exponential(A);
        Eigen::MatrixXd R(2, 2);
        R << std::cos(t), -std::sin(t), std::sin(t), std::cos(t);
        EXPECT_LT((E - R).cwiseAbs().maxCoeff(), 1e-13) << "t = " << t;
    }
}

// A nilpotent matrix has a finite series: exp(N) = I + N + N^2/2.
TEST(MatrixExponential, NilpotentSeriesTerminates) {
    Eigen::MatrixXd N = Eigen::MatrixXd::Zero(3, 3);
    N(0, 1) = 2.0;
    N(1, 2) = 3.0;
    N(0, 2) = -1.0;
    // N * N has the single element (0, 2) = 2 * 3 = 6, so expected(0, 2) is -1 + 3 = 2, and N^3
    // vanishes.
    Eigen::MatrixXd expected = Eigen::MatrixXd::Identity(3, 3) + N + 0.5 * N * N;
    EXPECT_LT((utils::matrix_exponential(N) - expected).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(SetZero, KeepsDimensions) {
    Eigen::Tensor<double, 4> T(2, 3, 4, 5);
    T.setConstant(7.5);
    utils::set_zero(T);
    EXPECT_EQ(T.dimension(0), 2);
    EXPECT_EQ(T.dimension(1), 3);
    EXPECT_EQ(T.dimension(2), 4);
    EXPECT_EQ(T.dimension(3), 5);
    // Asserted because the loop below walks the raw storage: 2 * 3 * 4 * 5 = 120 elements.
    ASSERT_EQ(T.size(), 120);
    for (long k = 0; k < T.size(); ++k) EXPECT_EQ(T.data()[k], 0.0);
}

struct ThreadCase {
    int size;
    unsigned hw;
    int expected;
};

TEST(AutoTune, ThreadCountTable) {
    // The rows sit on both sides of the size steps at 20 and 50. With 16 hardware threads, 19
    // gives 1, 20 and 49 give 6, and 50 gives 8, half the hardware.
    ThreadCase const cases[] = {
        {19, 64, 1}, {0, 16, 1},  {-5, 16, 1}, {20, 8, 2},  {20, 16, 6}, {20, 2, 2},
        {49, 16, 6}, {50, 16, 8}, {50, 6, 3},  {1000, 30, 15},
        // Fewer than two hardware threads reported: still one thread, never zero.
        {50, 1, 1}, {50, 0, 1}, {20, 0, 2},
    };
    for (auto const& c : cases)
        EXPECT_EQ(utils::auto_tune_thread_count(c.size, c.hw), c.expected)
            << "size " << c.size << ", hardware threads " << c.hw;
}

TEST(AutoTune, SmallProblemSetsOneThreadEverywhereAndPrintsBanner) {
    int const omp_before = omp_get_max_threads();
    int const dyn_before = omp_get_dynamic();
    int const blas_before = openblas_get_num_threads();

    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    utils::auto_tune_hardware(19, true);
    // The stream gets its own buffer back before out, a local object, is destroyed.
    std::cout.rdbuf(old);

    int const omp_after = omp_get_max_threads();
    int const dyn_after = omp_get_dynamic();
    int const blas_after = openblas_get_num_threads();
    // Restored before the expectations, so that later tests in the process start from the old
    // settings whatever the outcome here.
    omp_set_num_threads(omp_before);
    omp_set_dynamic(dyn_before);
    openblas_set_num_threads(blas_before);

    EXPECT_EQ(omp_after, 1);
    EXPECT_EQ(dyn_after, 0);
    EXPECT_EQ(blas_after, 1);
    std::string const expected =
        "  [HPC Monitor] C++ Native Auto-Tuning Activated:\n"
        "    - Target Physical Cores   : 1 Threads\n"
        "    - OpenMP & BLAS Sync      : Natively Locked (No Thread Explosion)\n" +
        std::string(73, '=') + "\n";
    EXPECT_EQ(out.str(), expected);
}

// Non-finite input used to crash inside the scaling-and-squaring step.
struct BadExponent {
    const char* label;
    int rows, cols;
    double value;  // placed at (1, 0)
    const char* error;
};

class MatrixExponentialRefusal : public ::testing::TestWithParam<BadExponent> {};

TEST_P(MatrixExponentialRefusal, ThrowsNamingTheElement) {
    auto const c = GetParam();
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(c.rows, c.cols);
    A(1, 0) = c.value;
    // Stays empty if nothing is thrown, so a missing refusal fails the comparison below.
    std::string what;
    try {
        utils::matrix_exponential(A);
    } catch (std::invalid_argument const& e) {
        what = e.what();
    }
    EXPECT_EQ(what, c.error);
}

// The labels become test name suffixes, which is why they hold only letters and underscores. The 3
// x 2 case carries a finite value, so only its shape can be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixExponentialRefusal,
    ::testing::Values(
        BadExponent{"nan", 3, 3, std::numeric_limits<double>::quiet_NaN(),
                    "matrix_exponential: element (1, 0) is not finite (nan)"},
        BadExponent{"inf", 3, 3, std::numeric_limits<double>::infinity(),
                    "matrix_exponential: element (1, 0) is not finite (inf)"},
        BadExponent{"minus_inf", 2, 2, -std::numeric_limits<double>::infinity(),
                    "matrix_exponential: element (1, 0) is not finite (-inf)"},
        BadExponent{"not_square", 3, 2, 0.5, "matrix_exponential: the matrix is 3 x 2; it must be square"}),
    [](auto const& info) { return std::string(info.param.label); });
