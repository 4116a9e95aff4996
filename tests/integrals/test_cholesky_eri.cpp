/*
 * Checks the pivoted Cholesky factorisation A = L L^T of four-index tensors, its step-by-step
 * interface, its printed reports and its HDF5 storage. Helpers build a supermatrix A with known
 * rank and symmetry and unfold it into a tensor; tests decompose that tensor and compare L L^T
 * with A, so no integral engine is involved. In every layout the pair (p, q) is row p*n + q.
 * Several tests change the process-wide std::cout format or the OpenMP thread limit, and put them
 * back or set their own starting format, so that they do not depend on test order.
 */
#include <gtest/gtest.h>
#include <hdf5.h>
#include <H5Cpp.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/hdf5_tensor_io.hpp"
#include "common/test_support.hpp"

using nivra::integrals::CholeskyDecompositionResult;
using nivra::integrals::CholeskyERI;
using nivra::utils::HDF5TensorIO;
using test_support::CaptureStream;
using test_support::TempFile;

namespace {

// T(p, q, r, s) = A(p*n + q, r*n + s).
Eigen::Tensor<double, 4> tensor_from_supermatrix(Eigen::MatrixXd const& A, long n) {
    // Eigen tensors are column-major by default, so the first index runs fastest, while the pair
    // index p*n + q makes q run fastest. The elements are therefore copied by index and not by
    // reinterpreting memory. For n = 3, T(1, 2, 0, 1) is A(5, 1).
    Eigen::Tensor<double, 4> T(n, n, n, n);
    for (long p = 0; p < n; ++p)
        for (long q = 0; q < n; ++q)
            for (long r = 0; r < n; ++r)
                for (long s = 0; s < n; ++s) T(p, q, r, s) = A(p * n + q, r * n + s);
    return T;
}

// An 8-fold symmetric positive-semidefinite "repulsion" tensor: sum_k w_k v_k(pq) v_k(rs)
// with random symmetric n x n matrices v_k, so (pq|rs) = (qp|rs) = (pq|sr) = (rs|pq).
// Weights decay geometrically, like the spectrum of real integrals.
Eigen::MatrixXd symmetric_psd_supermatrix(int n, int rank, double decay, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Eigen::MatrixXd V(n * n, rank);
    for (int k = 0; k < rank; ++k) {
        double const w = std::pow(decay, k);
        for (int p = 0; p < n; ++p)
            for (int q = 0; q <= p; ++q) {
                // Each factor column carries sqrt(w), so that w itself appears in V V^T. With
                // decay 0.3 and k = 2, w is 0.09 and the column is scaled by 0.3. One draw serves
                // both (p, q) and (q, p), which gives the pair symmetry.
                double const x = std::sqrt(w) * dist(gen);
                V(p * n + q, k) = x;
                V(q * n + p, k) = x;
            }
    }
    // A product V V^T is positive semidefinite by construction. Its rank is at most the smaller of
    // rank and n(n+1)/2, because the mirrored rows of V are equal.
    return V * V.transpose();
}

// Largest |A - L L^T| over the whole supermatrix.
double max_error(Eigen::MatrixXd const& A, Eigen::MatrixXd const& L) {
    return (A - L * L.transpose()).cwiseAbs().maxCoeff();
}

// Besides keeping the test log short, silence matters because the report printed by decompose
// leaves std::cout in fixed format with two decimals, which would leak into later tests.
CholeskyERI quiet(double threshold) {
    CholeskyERI c(threshold);
    c.set_print_level(0);
    return c;
}

}  // namespace

// The residual of a pivoted Cholesky stopped at threshold t is positive semidefinite with
// every diagonal entry below t, so no element of it can exceed t.
TEST(CholeskyTensor, ReconstructionWithinThreshold) {
    int const n = 6;
    // Six functions have 6*7/2 = 21 distinct pairs, so 21 vectors fill the symmetric pair space.
    // The weights fall to 0.3^20, about 3.5e-11, so each threshold below cuts the spectrum at a
    // different depth.
    Eigen::MatrixXd A = symmetric_psd_supermatrix(n, 21, 0.3, 11);
    Eigen::Tensor<double, 4> T = tensor_from_supermatrix(A, n);
    int previous_M = 0;
    for (double t : {1e-1, 1e-2, 1e-4, 1e-6, 1e-9}) {
        CholeskyERI c = quiet(t);
        CholeskyDecompositionResult r = c.decompose(T);
        EXPECT_TRUE(r.converged);
        EXPECT_EQ(r.n_basis, n);
        EXPECT_EQ(r.n_vectors, c.n_vectors());
        EXPECT_EQ(r.threshold, t);
        // The bound is strict because the iteration ends only once the threshold is greater than
        // the largest remaining diagonal; equality continues.
        EXPECT_LT(r.max_residual, t);
        EXPECT_EQ(c.get_L_mat().rows(), n * n);
        EXPECT_EQ(c.get_L_mat().cols(), c.n_vectors());
        EXPECT_LE(max_error(A, c.get_L_mat()), t * (1 + 1e-12)) << "threshold " << t;
        EXPECT_NEAR(c.validate_reconstruction(T), max_error(A, c.get_L_mat()), 1e-14);
        // Tighter thresholds need at least as many vectors; never more than the 21 pairs p >= q.
        EXPECT_GE(c.n_vectors(), previous_M);
        EXPECT_LE(c.n_vectors(), 21);
        previous_M = c.n_vectors();
        for (auto [p, q, rr, s] : {std::array<int, 4>{0, 1, 2, 3}, {5, 5, 0, 4}, {2, 2, 2, 2}})
            EXPECT_NEAR(c.reconstruct(p, q, rr, s), A(p * n + q, rr * n + s), t);
    }
}

// A tensor of exact rank m is reproduced by m vectors (to rounding).
TEST(CholeskyTensor, ExactRankIsFound) {
    int const n = 5;
    for (int rank : {1, 3, 8}) {
        // With decay 1.0 all vectors have equal weight, so none is small enough to be dropped at
        // 1e-8, while rounding noise stays far below that and adds no extra vector. The largest
        // rank, 8, is under the 15 distinct pairs of n = 5.
        Eigen::MatrixXd A = symmetric_psd_supermatrix(n, rank, 1.0, 100 + rank);
        CholeskyERI c = quiet(1e-8);
        c.decompose(tensor_from_supermatrix(A, n));
        EXPECT_EQ(c.n_vectors(), rank);
        EXPECT_LT(max_error(A, c.get_L_mat()), 1e-12);
    }
}

// 256 pair rows exceed the initial work capacity min(N, max(200, 5n)) = 200 columns, so the
// work factor has to grow while keeping the vectors found so far.
TEST(CholeskyTensor, WorkFactorGrowsPastInitialCapacity) {
    int const n = 16, N = n * n;
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Eigen::MatrixXd X(N, N);
    for (long k = 0; k < X.size(); ++k) X.data()[k] = dist(gen);
    // The added identity keeps every eigenvalue at 1 or above, so no remaining diagonal can drop
    // below 1e-9 before all 256 vectors are taken. This matrix has no (pq) = (qp) symmetry; with
    // it the rank would stop at 16*17/2 = 136 and the work factor would never outgrow 200 columns.
    Eigen::MatrixXd A = X * X.transpose() / N + Eigen::MatrixXd::Identity(N, N);
    CholeskyERI c = quiet(1e-9);
    c.decompose(tensor_from_supermatrix(A, n));
    EXPECT_EQ(c.n_vectors(), N);
    EXPECT_LT(max_error(A, c.get_L_mat()), 1e-9);
    EXPECT_EQ(c.storage_bytes(), static_cast<std::size_t>(N) * N * sizeof(double));
}

// First vector: the pivot is the largest diagonal, the lowest position among equal maxima, and
// the vector is that pivot's column over sqrt(diagonal). D(1*n+3) = D(3*n+1) here, but the
// columns (.|13) and (.|31) differ, so the pivot taken shows in L.
TEST(CholeskyTensor, PivotIsLargestDiagonalLowestPositionOnTies) {
    int const n = 4, N = n * n;
    Eigen::MatrixXd A = Eigen::MatrixXd::Identity(N, N);
    A(1 * n + 3, 1 * n + 3) = 4.0;
    A(3 * n + 1, 3 * n + 1) = 4.0;
    // Only the upper elements are set and their mirrors stay 0, so the matrix is deliberately not
    // symmetric. The tied pivots are rows 7 and 13; had 13 been taken, L(0, 0) would be 0.25 / 2 =
    // 0.125 and L(13, 0) would be 2.
    A(0, 1 * n + 3) = 0.5;
    A(0, 3 * n + 1) = 0.25;
    CholeskyERI c = quiet(1e-3);
    c.decompose(tensor_from_supermatrix(A, n));
    Eigen::MatrixXd const& L = c.get_L_mat();
    ASSERT_GE(L.cols(), 1);
    EXPECT_DOUBLE_EQ(L(1 * n + 3, 0), 2.0);
    EXPECT_DOUBLE_EQ(L(0, 0), 0.25);  // 0.5 / sqrt(4), from column (.|13)
    EXPECT_DOUBLE_EQ(L(3 * n + 1, 0), 0.0);
}

// Finding nothing above the threshold still counts as a finished decomposition: the flag is set,
// the factor has its 16 rows and no columns, and the residual is the untouched largest diagonal.
// Reconstruction then sums over no vectors and gives 0.
TEST(CholeskyTensor, ThresholdAboveEveryDiagonalGivesNoVectors) {
    int const n = 4;
    Eigen::MatrixXd A = symmetric_psd_supermatrix(n, 10, 0.5, 3);
    double const top = A.diagonal().maxCoeff();
    CholeskyERI c = quiet(2.0 * top);
    CholeskyDecompositionResult r = c.decompose(tensor_from_supermatrix(A, n));
    EXPECT_EQ(r.n_vectors, 0);
    EXPECT_DOUBLE_EQ(r.max_residual, top);
    EXPECT_TRUE(c.decomposed());
    EXPECT_TRUE(c.is_decomposed());
    EXPECT_EQ(c.get_L_mat().rows(), n * n);
    EXPECT_EQ(c.get_L_mat().cols(), 0);
    EXPECT_EQ(c.reconstruct(1, 2, 3, 0), 0.0);
    EXPECT_EQ(c.compression_ratio(), 256.0);  // n^4 over the floor of 1
    EXPECT_EQ(r.compression_ratio, 256.0);
}

// A maximum exactly equal to the threshold continues the iteration.
TEST(CholeskyTensor, DiagonalEqualToThresholdIsStillTaken) {
    int const n = 2, N = 4;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(N, N);
    A(1, 1) = 0.5;
    A(2, 2) = 0.5;
    A(1, 2) = A(2, 1) = 0.5;  // (01|10) = (01|01): pairs 01 and 10 are the same function
    CholeskyERI c = quiet(0.5);
    c.decompose(tensor_from_supermatrix(A, n));
    // The diagonal starts as (0, 0.5, 0.5, 0), and 0.5 > 0.5 is false, so row 1 is taken. Its
    // vector is (0, 0.7071, 0.7071, 0), which lowers both diagonals to about 0 and ends the loop.
    EXPECT_EQ(c.n_vectors(), 1);
    EXPECT_DOUBLE_EQ(c.reconstruct(1, 0, 0, 1), 0.5);
}

// A basis of size 0 is valid input: it yields a decomposed object without vectors, and its
// compression ratio is 0 and not an undefined quotient.
TEST(CholeskyTensor, EmptyTensorGivesEmptyFactor) {
    CholeskyERI c = quiet(1e-6);
    CholeskyDecompositionResult r = c.decompose(Eigen::Tensor<double, 4>(0, 0, 0, 0));
    EXPECT_EQ(r.n_vectors, 0);
    EXPECT_EQ(r.n_basis, 0);
    EXPECT_TRUE(c.decomposed());
    EXPECT_EQ(c.compression_ratio(), 0.0);
}

TEST(CholeskyTensor, ReportTextAndStreamState) {
    // A single non-zero integral (00|00) = 1 in a two-function basis.
    Eigen::Tensor<double, 4> T(2, 2, 2, 2);
    T.setZero();
    T(0, 0, 0, 0) = 1.0;
    CholeskyERI c(1e-6);
    // A known starting format makes the later checks meaningful: fixed notation with precision 2
    // can then only have come from the report.
    std::cout << std::defaultfloat << std::setprecision(6);
    std::string out;
    {
        CaptureStream cap(std::cout);
        c.decompose(T);
        out = cap.str();
    }
    std::string const bar(70, '=');
    // The ratio is n^4 elements over vectors times pairs: 16 / (1 * 4) = 4.00.
    std::string const expected = "\n" + bar + "\n  Cholesky Decomposition (Tensor Mode - Exact)\n" + bar +
                                 "\n  Basis: 2 | Pairs: 4\n"
                                 "  Max Diag: 1.000000e+00 | Threshold: 1.000000e-06\n"
                                 "  Done. Vectors: 1 | Ratio: 4.00x\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fixed);
    EXPECT_EQ(std::cout.precision(), 2);
    // The report does not restore the stream, so the test does it for those that follow.
    std::cout << std::defaultfloat << std::setprecision(6);

    c.set_print_level(0);
    CaptureStream cap(std::cout);
    c.decompose(T);
    EXPECT_EQ(cap.str(), "");
}

// The factors are compared with exact equality, not a tolerance. Pivots are picked by comparing
// floating-point diagonals, so even a last-digit difference between thread counts could change the
// pivot order and with it the whole factor.
TEST(CholeskyTensor, ThreadCountDoesNotChangeTheFactor) {
    int const n = 7;
    Eigen::Tensor<double, 4> T = tensor_from_supermatrix(symmetric_psd_supermatrix(n, 28, 0.5, 5), n);
    int const before = omp_get_max_threads();
    omp_set_num_threads(1);
    CholeskyERI one = quiet(1e-10);
    one.decompose(T);
    omp_set_num_threads(4);
    CholeskyERI four = quiet(1e-10);
    four.decompose(T);
    omp_set_num_threads(before);
    EXPECT_EQ(one.n_vectors(), four.n_vectors());
    EXPECT_TRUE(one.get_L_mat() == four.get_L_mat());
}

// Going from 25 pair rows down to 9 would expose rows, vectors or a basis size left over from the
// first run.
TEST(CholeskyTensor, SecondDecompositionReplacesTheFirst) {
    CholeskyERI c = quiet(1e-10);
    c.decompose(tensor_from_supermatrix(symmetric_psd_supermatrix(5, 4, 1.0, 1), 5));
    Eigen::MatrixXd A = symmetric_psd_supermatrix(3, 2, 1.0, 2);
    c.decompose(tensor_from_supermatrix(A, 3));
    EXPECT_EQ(c.n_basis(), 3);
    EXPECT_EQ(c.n_vectors(), 2);
    EXPECT_EQ(c.get_L_mat().rows(), 9);
    EXPECT_LT(max_error(A, c.get_L_mat()), 1e-12);
}

TEST(CholeskyTensor, TakingTheFactorLeavesAnUndecomposedObject) {
    CholeskyERI c = quiet(1e-10);
    Eigen::MatrixXd A = symmetric_psd_supermatrix(4, 3, 1.0, 5);
    Eigen::Tensor<double, 4> const T = tensor_from_supermatrix(A, 4);
    c.decompose(T);
    // This has to be a copy made before the take, since taking empties the object's own matrix.
    Eigen::MatrixXd const kept = c.get_L_mat();
    Eigen::MatrixXd const taken = c.take_L_mat();
    EXPECT_TRUE(taken == kept);
    EXPECT_LT(max_error(A, taken), 1e-12);
    EXPECT_FALSE(c.decomposed());
    EXPECT_EQ(c.n_vectors(), 0);
    EXPECT_EQ(c.get_L_mat().size(), 0);
    EXPECT_EQ(c.reconstruct(0, 0, 0, 0), 0.0);
    // The object decomposes again as if new.
    c.decompose(T);
    EXPECT_TRUE(c.get_L_mat() == kept);
}

TEST(CholeskyTensor, ReconstructFullAndValidation) {
    int const n = 4;
    Eigen::MatrixXd A = symmetric_psd_supermatrix(n, 10, 1.0, 9);
    Eigen::Tensor<double, 4> T = tensor_from_supermatrix(A, n);
    CholeskyERI c = quiet(1e-12);
    c.decompose(T);
    Eigen::Tensor<double, 4> R = c.reconstruct_full();
    ASSERT_EQ(R.dimension(0), n);
    ASSERT_EQ(R.dimension(3), n);
    double err = 0.0;
    // Comparing raw storage is valid because both tensors have the same dimensions and the same
    // memory order.
    for (long k = 0; k < T.size(); ++k) err = std::max(err, std::abs(R.data()[k] - T.data()[k]));
    EXPECT_LT(err, 1e-12);
    EXPECT_LT(c.validate_reconstruction(T), 1e-12);

    // One perturbed element shows up as exactly that difference.
    Eigen::Tensor<double, 4> bumped = T;
    bumped(1, 3, 2, 0) += 0.125;
    EXPECT_NEAR(c.validate_reconstruction(bumped), 0.125, 1e-12);

    EXPECT_THROW(c.validate_reconstruction(Eigen::Tensor<double, 4>(3, 3, 3, 3)),
                 std::invalid_argument);
    // Without a decomposition the full reconstruction is an empty tensor, not an error.
    EXPECT_EQ(CholeskyERI(1e-6).reconstruct_full().size(), 0);
}

// The iteration stops when the threshold exceeds the largest diagonal, and diagonals are clamped
// at 0. A zero, negative or NaN threshold could never satisfy that, so it is refused at both entry
// points, and a refused setter keeps the previous value.
TEST(CholeskyTensor, NonPositiveThresholdIsRefused) {
    for (double t : {0.0, -1e-6, std::numeric_limits<double>::quiet_NaN()}) {
        // The braces matter: CholeskyERI(t); as a statement would declare a new variable named t
        // instead of constructing from the threshold.
        EXPECT_THROW(CholeskyERI{t}, std::invalid_argument) << t;
        CholeskyERI c(1e-6);
        EXPECT_THROW(c.set_threshold(t), std::invalid_argument) << t;
        EXPECT_EQ(c.threshold(), 1e-6);
    }
    CholeskyERI c(1e-4);
    EXPECT_EQ(c.threshold(), 1e-4);
    c.set_threshold(1e-6);
    EXPECT_EQ(c.threshold(), 1e-6);
}

// The odd extent is tried in the last and in the first position, so a check that looks at only
// some of the dimensions is caught. A refused tensor leaves the object undecomposed.
TEST(CholeskyTensor, NonCubicTensorIsRefused) {
    CholeskyERI c = quiet(1e-6);
    EXPECT_THROW(c.decompose(Eigen::Tensor<double, 4>(2, 2, 2, 3)), std::invalid_argument);
    EXPECT_THROW(c.decompose(Eigen::Tensor<double, 4>(3, 2, 2, 2)), std::invalid_argument);
    EXPECT_FALSE(c.decomposed());
}

// Indices must lie in 0..n-1, but this is enforced only while a factor is held; before that any
// lookup gives 0. With n = 3, a first index of 3 would address row 3*3 + 0 = 9 of a factor whose
// rows end at 8.
TEST(CholeskyTensor, ReconstructChecksIndicesOnceDecomposed) {
    CholeskyERI c = quiet(1e-6);
    EXPECT_EQ(c.reconstruct(0, 0, 0, 0), 0.0);  // nothing decomposed yet
    c.decompose(tensor_from_supermatrix(symmetric_psd_supermatrix(3, 3, 1.0, 4), 3));
    EXPECT_NO_THROW(c.reconstruct(2, 2, 2, 2));
    for (auto idx : {std::array<int, 4>{3, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 3, 0}, {0, 0, 0, 99}})
        EXPECT_THROW(c.reconstruct(idx[0], idx[1], idx[2], idx[3]), std::out_of_range);
}

// The two engine-driven entry points do not throw when no engine is set, so callers must test
// decomposed() afterwards. compute() writes a message to std::cerr, while decompose_direct() says
// nothing.
TEST(CholeskyTensor, FreshObjectAndMissingEngine) {
    CholeskyERI c(1e-9);
    EXPECT_EQ(c.compression_ratio(), 0.0);
    EXPECT_EQ(c.n_vectors(), 0);
    EXPECT_FALSE(c.is_decomposed());
    std::string err;
    {
        CaptureStream cap(std::cerr);
        c.compute();
        err = cap.str();
    }
    EXPECT_EQ(err, "[Error] CholeskyERI: Missing Engine/Basis! Cannot run compute().\n");
    EXPECT_EQ(c.n_vectors(), 0);
    EXPECT_FALSE(c.decomposed());
    c.decompose_direct();  // silent without engine
    EXPECT_FALSE(c.decomposed());
}

// The basis size survives a reset together with the threshold, so n_basis() alone does not tell
// whether a factor is held; decomposed() does.
TEST(CholeskyTensor, ResetKeepsSettings) {
    CholeskyERI c = quiet(1e-7);
    c.decompose(tensor_from_supermatrix(symmetric_psd_supermatrix(3, 3, 1.0, 8), 3));
    c.reset();
    EXPECT_FALSE(c.decomposed());
    EXPECT_EQ(c.n_vectors(), 0);
    EXPECT_EQ(c.get_L_mat().size(), 0);
    EXPECT_EQ(c.n_basis(), 3);
    EXPECT_EQ(c.threshold(), 1e-7);
}

TEST(CholeskyFile, SaveLoadRoundTripAndLayout) {
    TempFile tmp("nivra_chol_roundtrip");
    int const n = 5;
    CholeskyERI c = quiet(1e-9);
    c.decompose(tensor_from_supermatrix(symmetric_psd_supermatrix(n, 9, 0.5, 21), n));
    int const M = c.n_vectors();
    // Saving writes nothing when there are no vectors, so the file checks below need at least one.
    ASSERT_GT(M, 0);
    // A path name needs its group: none is created for it.
    EXPECT_THROW(c.save_to_hdf5(tmp.path(), "cholesky/L"), std::runtime_error);
    c.save_to_hdf5(tmp.path(), "L");

    CholeskyERI loaded(1e-9);
    loaded.load_from_hdf5(tmp.path(), "L");
    EXPECT_TRUE(loaded.decomposed());
    EXPECT_EQ(loaded.n_vectors(), M);
    EXPECT_EQ(loaded.n_basis(), n);
    EXPECT_TRUE(loaded.get_L_mat() == c.get_L_mat());

    // A generic reader: dims {M, n, n, 1}, chunk {1, n, n, 1}, [K][p][q][0] = L(p n + q, K).
    hid_t f = H5Fopen(tmp.path().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = H5Dopen2(f, "L", H5P_DEFAULT);
    hid_t s = H5Dget_space(d);
    hsize_t dims[4];
    ASSERT_EQ(H5Sget_simple_extent_ndims(s), 4);
    H5Sget_simple_extent_dims(s, dims, nullptr);
    hid_t p = H5Dget_create_plist(d);
    hsize_t chunk[4];
    H5Pget_chunk(p, 4, chunk);
    // HDF5 returns the data in row-major order with the last index fastest, so element
    // [K][p][q][0] sits at (K*n + p)*n + q. For n = 5, [1][2][3][0] is at (5 + 2)*5 + 3 = 38. One
    // chunk holds exactly one vector.
    std::vector<double> flat(static_cast<std::size_t>(M) * n * n);
    H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, flat.data());
    H5Pclose(p);
    H5Sclose(s);
    H5Dclose(d);
    H5Fclose(f);
    EXPECT_EQ(dims[0], static_cast<hsize_t>(M));
    EXPECT_EQ(dims[1], static_cast<hsize_t>(n));
    EXPECT_EQ(dims[2], static_cast<hsize_t>(n));
    EXPECT_EQ(dims[3], 1u);
    EXPECT_EQ(chunk[0], 1u);
    EXPECT_EQ(chunk[1], static_cast<hsize_t>(n));
    EXPECT_EQ(chunk[2], static_cast<hsize_t>(n));
    EXPECT_EQ(chunk[3], 1u);
    for (int K = 0; K < M; ++K)
        for (int pp = 0; pp < n; ++pp)
            for (int q = 0; q < n; ++q)
                EXPECT_EQ(flat[(static_cast<std::size_t>(K) * n + pp) * n + q], c.get_L_mat()(pp * n + q, K));
}

// Both ways of having no vectors are covered: an object never decomposed, and one whose diagonals
// of 1e-9 all lie below the threshold of 1e-6. Neither may leave a file behind.
TEST(CholeskyFile, NothingIsWrittenWithoutVectors) {
    TempFile tmp("nivra_chol_empty");
    CholeskyERI c = quiet(1e-6);
    c.save_to_hdf5(tmp.path(), "L");
    EXPECT_FALSE(std::filesystem::exists(tmp.path()));
    Eigen::Tensor<double, 4> T(2, 2, 2, 2);
    T.setConstant(1e-9);
    c.decompose(T);
    ASSERT_EQ(c.n_vectors(), 0);
    c.save_to_hdf5(tmp.path(), "L");
    EXPECT_FALSE(std::filesystem::exists(tmp.path()));
}

TEST(CholeskyFile, MalformedDatasetsAreRefused) {
    TempFile tmp("nivra_chol_bad");
    {
        HDF5TensorIO io(tmp.path(), HDF5TensorIO::Mode::Truncate);
        // A loadable dataset has the shape {M, n, n, 1}. Here the two middle extents differ, the
        // next one has a last extent of 2, and the third is well formed.
        io.create_dataset_4d("rect", {2, 3, 4, 1}, {1, 3, 4, 1});
        io.create_dataset_4d("wide", {2, 3, 3, 2}, {1, 3, 3, 2});
        io.create_dataset_4d("good", {1, 2, 2, 1}, {1, 2, 2, 1});
    }
    {
        // The rank-5 dataset goes through the C interface because the helper above makes
        // four-dimensional ones. Its element count would fit n = 2, so only the rank gives it
        // away.
        hid_t f = H5Fopen(tmp.path().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        hsize_t dims[5] = {1, 2, 2, 1, 1};
        hid_t s = H5Screate_simple(5, dims, nullptr);
        hid_t d = H5Dcreate2(f, "five", H5T_NATIVE_DOUBLE, s, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dclose(d);
        H5Sclose(s);
        H5Fclose(f);
    }
    CholeskyERI c = quiet(1e-6);
    c.decompose(tensor_from_supermatrix(symmetric_psd_supermatrix(3, 2, 1.0, 6), 3));
    // A copy, so that it still shows the old factor if a failed load were to alter the object.
    // Loading must check the shape before it replaces any state.
    Eigen::MatrixXd const L = c.get_L_mat();
    for (char const* name : {"rect", "wide", "five"}) {
        EXPECT_THROW(c.load_from_hdf5(tmp.path(), name), std::runtime_error) << name;
        EXPECT_EQ(c.n_basis(), 3) << name;
        EXPECT_TRUE(c.get_L_mat() == L) << name;
    }
    try {
        c.load_from_hdf5(tmp.path() + ".missing", "L");
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "HDF5 Error opening file: " + tmp.path() + ".missing");
    }
    // No values were written to this dataset, so only the sizes taken from its shape are checked.
    c.load_from_hdf5(tmp.path(), "good");
    EXPECT_EQ(c.n_basis(), 2);
    EXPECT_EQ(c.n_vectors(), 1);
}

// ---------------------------------------------------------------------------
// The iteration driven one step at a time through find_pivot / compute_new_vector.

TEST(CholeskySteps, RepeatingPivotAndVectorReproducesDecompose) {
    int const n = 6, N = n * n;
    Eigen::MatrixXd const A = symmetric_psd_supermatrix(n, 14, 0.6, 77);
    Eigen::Tensor<double, 4> const T = tensor_from_supermatrix(A, n);
    CholeskyERI whole = quiet(1e-7);
    whole.decompose(T);
    Eigen::MatrixXd const& L = whole.get_L_mat();
    ASSERT_GT(whole.n_vectors(), 3);

    CholeskyERI steps = quiet(1e-7);
    // The caller owns the residual diagonal: compute_new_vector reads it but leaves the update to
    // this loop. Initially D(p*n + q) is (pq|pq).
    Eigen::VectorXd D = A.diagonal();
    int k = 0;
    for (;; ++k) {
        int const u = steps.find_pivot(D);
        ASSERT_GE(u, 0);
        ASSERT_LT(u, N);
        // The pivot is the largest entry; none before it is as large.
        EXPECT_EQ(D(u), D.maxCoeff());
        for (int i = 0; i < u; ++i) EXPECT_LT(D(i), D(u));
        // Same strict stop rule as in decompose. Leaving before the increment makes k the number
        // of vectors appended.
        if (steps.threshold() > D(u)) break;
        // Guards the read of L.col(k) below in case the stepwise run needs more vectors than
        // decompose did.
        ASSERT_LT(k, L.cols());
        Eigen::VectorXd const v = steps.compute_new_vector(T, D, u);
        EXPECT_LT((v - L.col(k)).cwiseAbs().maxCoeff(), 1e-12) << "vector " << k;
        // The next vector is computed against those already held, so appending must come before
        // the next round. D must shrink by the squares of the same vector, or the next pivot would
        // be chosen from an outdated residual.
        steps.append_vector(v);
        D -= v.cwiseAbs2();
        // Rounding can push an exhausted diagonal slightly below 0; clamping keeps such entries
        // from going negative.
        D = D.cwiseMax(0.0);
    }
    EXPECT_EQ(k, whole.n_vectors());
    EXPECT_EQ(steps.n_vectors(), whole.n_vectors());
    EXPECT_EQ(steps.n_basis(), n);
    EXPECT_LT(max_error(A, steps.get_L_mat()), 1e-7);
}

TEST(CholeskySteps, PivotTiesAndRefusals) {
    CholeskyERI c = quiet(1e-6);
    Eigen::VectorXd d(5);
    d << 1.0, 3.0, 0.5, 3.0, 2.0;
    // The maximum 3.0 stands at positions 1 and 3, and the lower one wins.
    EXPECT_EQ(c.find_pivot(d), 1);
    EXPECT_THROW(c.find_pivot(Eigen::VectorXd()), std::invalid_argument);

    int const n = 3;
    Eigen::Tensor<double, 4> const T = tensor_from_supermatrix(symmetric_psd_supermatrix(n, 4, 1.0, 5), n);
    Eigen::VectorXd D(n * n);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) D(p * n + q) = T(p, q, p, q);
    // First vector of a fresh object: the pivot's column over sqrt(D(u)).
    int const u = c.find_pivot(D);
    // A pivot row unfolds as p = u / n and q = u % n; with n = 3, row 5 is the pair (1, 2).
    Eigen::VectorXd const v = c.compute_new_vector(T, D, u);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            EXPECT_DOUBLE_EQ(v(p * n + q), T(p, q, u / n, u % n) / std::sqrt(D(u)));

    // The refusals cover a diagonal of 4 entries where 9 are needed, pivots just outside 0..8, and
    // below a zero pivot, which would mean dividing by sqrt(0).
    EXPECT_THROW(c.compute_new_vector(T, D.head(4), 0), std::invalid_argument);
    EXPECT_THROW(c.compute_new_vector(T, D, -1), std::invalid_argument);
    EXPECT_THROW(c.compute_new_vector(T, D, n * n), std::invalid_argument);
    Eigen::VectorXd Z = D;
    Z(2) = 0.0;
    EXPECT_THROW(c.compute_new_vector(T, Z, 2), std::invalid_argument);
    Eigen::Tensor<double, 4> odd(3, 3, 3, 2);
    odd.setZero();
    EXPECT_THROW(c.compute_new_vector(odd, D, 0), std::invalid_argument);
    // A held factor of another basis size cannot be continued with this tensor.
    c.append_vector(Eigen::VectorXd::Ones(16));
    // The basis size comes from the vector length, 16 = 4*4. Once it is fixed, a vector of length
    // 9 no longer fits, and a fresh object refuses length 10 because it is not a square.
    EXPECT_EQ(c.n_basis(), 4);
    EXPECT_THROW(c.compute_new_vector(T, D, u), std::invalid_argument);
    EXPECT_THROW(c.append_vector(Eigen::VectorXd::Ones(9)), std::invalid_argument);
    CholeskyERI fresh = quiet(1e-6);
    EXPECT_THROW(fresh.append_vector(Eigen::VectorXd::Ones(10)), std::invalid_argument);
}

TEST(CholeskySteps, StatisticsReportWhatTheDecompositionKnows) {
    std::cout << std::defaultfloat << std::setprecision(6);
    CholeskyERI c = quiet(1e-6);
    {
        CaptureStream cap(std::cout);
        c.print_statistics();
        EXPECT_EQ(cap.str(), "  Cholesky statistics: no factor\n");
    }
    // Two orthogonal pair functions: (00|00) = 4, (11|11) = 1 in a two-function basis, all
    // else 0. Two vectors leave a zero residual; compression 2^4 / (2 * 2^2) = 2.
    Eigen::Tensor<double, 4> T(2, 2, 2, 2);
    T.setZero();
    T(0, 0, 0, 0) = 4.0;
    T(1, 1, 1, 1) = 1.0;
    c.decompose(T);
    std::string out;
    {
        CaptureStream cap(std::cout);
        // The argument adds the storage line, which the default call further down leaves out. Its
        // 64 bytes are 4 pair rows times 2 vectors times 8 bytes per double.
        c.print_statistics(true);
        out = cap.str();
    }
    EXPECT_EQ(out,
              "  Cholesky vectors kept: 2 (basis 2, pairs 4)\n"
              "  Largest remaining diagonal: 0.000e+00 | Threshold: 1.000e-06\n"
              "  Compression: 2.00x\n"
              "  Storage: 64 bytes (0.000 MB)\n");
    // The caller's stream format is untouched.
    EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fmtflags{});
    EXPECT_EQ(std::cout.precision(), 6);

    // Stopped on the threshold: the residual printed is the decomposition's own.
    Eigen::Tensor<double, 4> const R =
        tensor_from_supermatrix(symmetric_psd_supermatrix(4, 12, 0.3, 9), 4);
    CholeskyERI r = quiet(1e-4);
    CholeskyDecompositionResult const res = r.decompose(R);
    // A residual strictly between 0 and the threshold ensures that the printed number can be
    // mistaken for neither of them.
    ASSERT_GT(res.max_residual, 0.0);
    ASSERT_LT(res.max_residual, 1e-4);
    std::ostringstream want;
    want << "  Cholesky vectors kept: " << res.n_vectors << " (basis 4, pairs 16)\n"
         << std::scientific << std::setprecision(3) << "  Largest remaining diagonal: "
         << res.max_residual << " | Threshold: 1.000e-04\n"
         << std::fixed << std::setprecision(2) << "  Compression: " << 256.0 / (16.0 * res.n_vectors)
         << "x\n";
    {
        CaptureStream cap(std::cout);
        r.print_statistics();
        EXPECT_EQ(cap.str(), want.str());
    }
    // A hand-extended factor has no known residual.
    r.append_vector(Eigen::VectorXd::Zero(16));
    CaptureStream cap(std::cout);
    r.print_statistics();
    EXPECT_NE(cap.str().find("  Largest remaining diagonal: not known | Threshold: 1.000e-04\n"),
              std::string::npos);
}
