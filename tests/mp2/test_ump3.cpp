// UMP3 contraction kernels against plain loops over their index sums, their
// edge cases and failure texts, and the named tensor workspace.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nivra/mp2/ump3.hpp"

using nivra::UMP3Workspace;
using Tensor4 = Eigen::Tensor<double, 4>;
namespace kernels = nivra::kernels;

namespace {

struct Shape {
    long w, x, y, z;
};

std::string to_string(const Shape& s) {
    return "(" + std::to_string(s.w) + "," + std::to_string(s.x) + "," + std::to_string(s.y) +
           "," + std::to_string(s.z) + ")";
}

Tensor4 random_tensor(long a, long b, long c, long d, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Tensor4 t(a, b, c, d);
    for (long n = 0; n < t.size(); ++n) t.data()[n] = dist(rng);
    return t;
}

// Relative agreement with a reference evaluated in long double.
void expect_relative(double got, long double ref, double rel, const std::string& what) {
    const double r = static_cast<double>(ref);
    if (r == 0.0) {
        EXPECT_EQ(got, 0.0) << what;
    } else {
        EXPECT_LE(std::abs(got - r), rel * std::abs(r)) << what << ": got " << got << ", want " << r;
    }
}

// s * sum T(i,j,a,b) T(i,j,c,d) V(c,d,a,b); T (w,x,y,z), V (y,z,y,z).
long double loop_ladder_pp(const Tensor4& T, const Tensor4& V, double s) {
    long double e = 0.0L;
    for (long i = 0; i < T.dimension(0); ++i)
        for (long j = 0; j < T.dimension(1); ++j)
            for (long a = 0; a < T.dimension(2); ++a)
                for (long b = 0; b < T.dimension(3); ++b)
                    for (long c = 0; c < T.dimension(2); ++c)
                        for (long d = 0; d < T.dimension(3); ++d)
                            e += static_cast<long double>(T(i, j, a, b)) * T(i, j, c, d) *
                                 V(c, d, a, b);
    return s * e;
}

// s * sum T(i,j,a,b) W(k,l,i,j) T(k,l,a,b); T (w,x,y,z), W (w,x,w,x).
long double loop_ladder_hh(const Tensor4& T, const Tensor4& W, double s) {
    long double e = 0.0L;
    for (long i = 0; i < T.dimension(0); ++i)
        for (long j = 0; j < T.dimension(1); ++j)
            for (long k = 0; k < T.dimension(0); ++k)
                for (long l = 0; l < T.dimension(1); ++l)
                    for (long a = 0; a < T.dimension(2); ++a)
                        for (long b = 0; b < T.dimension(3); ++b)
                            e += static_cast<long double>(T(i, j, a, b)) * W(k, l, i, j) *
                                 T(k, l, a, b);
    return s * e;
}

// s * sum T(i,j,a,b) T(i,k,a,c) X(k,c,j,b); T (w,x,y,z) with x*z == w*y, X (x,z,x,z).
long double loop_ring_ph(const Tensor4& T, const Tensor4& X, double s) {
    long double e = 0.0L;
    for (long i = 0; i < T.dimension(0); ++i)
        for (long j = 0; j < T.dimension(1); ++j)
            for (long k = 0; k < T.dimension(1); ++k)
                for (long a = 0; a < T.dimension(2); ++a)
                    for (long b = 0; b < T.dimension(3); ++b)
                        for (long c = 0; c < T.dimension(3); ++c)
                            e += static_cast<long double>(T(i, j, a, b)) * T(i, k, a, c) *
                                 X(k, c, j, b);
    return s * e;
}

// The mixed ring written out index by index, for X5 (w,x,y,z), X1 (w,w,y,y),
// X2 (x,x,z,z), X3 (w,y,x,z), X4 (w,x,y,z):
// s * sum_{ijkl} X5(i,j,k,l) [ sum_{a<x,b<z} X4(i,a,k,b) X2(a,j,b,l)
//                             - sum_{a<w,b<y} X1(i,a,k,b) X3(a,b,j,l) ].
long double loop_ring_mixed(const Tensor4& X1, const Tensor4& X2, const Tensor4& X3,
                            const Tensor4& X4, const Tensor4& X5, double s) {
    const long w = X5.dimension(0), x = X5.dimension(1), y = X5.dimension(2), z = X5.dimension(3);
    long double e = 0.0L;
    for (long i = 0; i < w; ++i)
        for (long j = 0; j < x; ++j)
            for (long k = 0; k < y; ++k)
                for (long l = 0; l < z; ++l) {
                    long double m = 0.0L;
                    for (long a = 0; a < x; ++a)
                        for (long b = 0; b < z; ++b)
                            m += static_cast<long double>(X4(i, a, k, b)) * X2(a, j, b, l);
                    for (long a = 0; a < w; ++a)
                        for (long b = 0; b < y; ++b)
                            m -= static_cast<long double>(X1(i, a, k, b)) * X3(a, b, j, l);
                    e += X5(i, j, k, l) * m;
                }
    return s * e;
}

// Shapes of T (X5 for the mixed ring): single elements, equal and unequal
// occupied/virtual sizes, sizes on both sides of the tiny-product threshold
// where Eigen leaves BLAS, and zero extents in each position.
const std::vector<Shape> kLadderShapes = {
    {1, 1, 1, 1}, {2, 2, 3, 3}, {3, 3, 2, 2}, {2, 3, 4, 5}, {5, 4, 3, 2},
    {4, 4, 7, 7}, {6, 6, 9, 9}, {0, 2, 3, 3}, {2, 2, 3, 0}, {0, 0, 0, 0},
};
// x*z == w*y, as the ring needs.
const std::vector<Shape> kRingShapes = {
    {1, 1, 1, 1}, {2, 2, 3, 3}, {3, 3, 2, 2}, {2, 3, 3, 2}, {4, 2, 1, 2},
    {4, 4, 7, 7}, {6, 6, 9, 9}, {0, 2, 3, 0}, {0, 0, 4, 4}, {3, 3, 0, 0},
};
const std::vector<Shape> kMixedShapes = {
    {1, 1, 1, 1}, {2, 3, 4, 2}, {3, 2, 2, 4}, {2, 2, 3, 3}, {4, 5, 6, 3},
    {0, 2, 3, 1}, {2, 0, 1, 3}, {2, 3, 0, 1}, {1, 2, 3, 0},
};

}  // namespace

TEST(UMP3Kernels, LadderPPMatchesPlainLoop) {
    std::mt19937_64 rng(11);
    for (const Shape& sh : kLadderShapes) {
        const Tensor4 T = random_tensor(sh.w, sh.x, sh.y, sh.z, rng);
        const Tensor4 V = random_tensor(sh.y, sh.z, sh.y, sh.z, rng);
        expect_relative(kernels::contract_ladder_pp(T, V, 0.375), loop_ladder_pp(T, V, 0.375),
                        1e-12, "ladder_pp " + to_string(sh));
    }
}

TEST(UMP3Kernels, LadderHHMatchesPlainLoop) {
    std::mt19937_64 rng(12);
    for (const Shape& sh : kLadderShapes) {
        const Tensor4 T = random_tensor(sh.w, sh.x, sh.y, sh.z, rng);
        // A W without the (kl)<->(ij) pair symmetry, so a missing transpose shows.
        const Tensor4 W = random_tensor(sh.w, sh.x, sh.w, sh.x, rng);
        expect_relative(kernels::contract_ladder_hh(T, W, -1.25), loop_ladder_hh(T, W, -1.25),
                        1e-12, "ladder_hh " + to_string(sh));
    }
}

TEST(UMP3Kernels, RingPHMatchesPlainLoop) {
    std::mt19937_64 rng(13);
    for (const Shape& sh : kRingShapes) {
        ASSERT_EQ(sh.x * sh.z, sh.w * sh.y) << to_string(sh);
        const Tensor4 T = random_tensor(sh.w, sh.x, sh.y, sh.z, rng);
        const Tensor4 X = random_tensor(sh.x, sh.z, sh.x, sh.z, rng);
        expect_relative(kernels::contract_ring_ph(T, X, 0.5), loop_ring_ph(T, X, 0.5), 1e-12,
                        "ring_ph " + to_string(sh));
    }
}

TEST(UMP3Kernels, RingMixedExchangeMatchesPlainLoop) {
    std::mt19937_64 rng(14);
    for (const Shape& sh : kMixedShapes) {
        const Tensor4 X1 = random_tensor(sh.w, sh.w, sh.y, sh.y, rng);
        const Tensor4 X2 = random_tensor(sh.x, sh.x, sh.z, sh.z, rng);
        const Tensor4 X3 = random_tensor(sh.w, sh.y, sh.x, sh.z, rng);
        const Tensor4 X4 = random_tensor(sh.w, sh.x, sh.y, sh.z, rng);
        const Tensor4 X5 = random_tensor(sh.w, sh.x, sh.y, sh.z, rng);
        expect_relative(kernels::contract_ring_mixed_exchange(X1, X2, X3, X4, X5, 2.0),
                        loop_ring_mixed(X1, X2, X3, X4, X5, 2.0), 1e-12,
                        "ring_mixed " + to_string(sh));
    }
}

TEST(UMP3Kernels, SingleElementLaddersGiveStTimesTSquaredV) {
    Tensor4 T(1, 1, 1, 1), V(1, 1, 1, 1);
    T(0, 0, 0, 0) = 0.3;
    V(0, 0, 0, 0) = -1.7;
    const double want = 0.125 * 0.3 * 0.3 * -1.7;
    EXPECT_NEAR(kernels::contract_ladder_pp(T, V, 0.125), want, 1e-16);
    EXPECT_NEAR(kernels::contract_ladder_hh(T, V, 0.125), want, 1e-16);
}

TEST(UMP3Kernels, EmptyLeadingTensorGivesZeroTimesS) {
    const Tensor4 empty(0, 3, 2, 2), V(2, 2, 2, 2), W(0, 3, 0, 3);
    EXPECT_EQ(kernels::contract_ladder_pp(empty, V, 2.0), 0.0);
    EXPECT_EQ(kernels::contract_ladder_hh(empty, W, 2.0), 0.0);
    const Tensor4 T0(3, 0, 0, 3), X0(0, 0, 0, 0);
    EXPECT_EQ(kernels::contract_ring_ph(T0, X0, 2.0), 0.0);
    // X5 (2,0,3,1): r = 6, c = 0.
    const Tensor4 X1(2, 2, 3, 3), X2(0, 0, 1, 1), X3(2, 3, 0, 1), X4(2, 0, 3, 1), X5(2, 0, 3, 1);
    EXPECT_EQ(kernels::contract_ring_mixed_exchange(X1, X2, X3, X4, X5, 2.0), 0.0);
    // 0 * s, not a plain 0: an infinite prefactor propagates.
    EXPECT_TRUE(std::isnan(
        kernels::contract_ladder_pp(empty, V, std::numeric_limits<double>::infinity())));
}

TEST(UMP3Kernels, RingPHWithIdentityIntegralsGivesSumOfSquares) {
    for (const Shape& sh : {Shape{2, 2, 3, 3}, Shape{5, 5, 8, 8}}) {
        std::mt19937_64 rng(15);
        const Tensor4 T = random_tensor(sh.w, sh.x, sh.y, sh.z, rng);
        const long m = sh.w * sh.y;
        Tensor4 X(sh.x, sh.z, sh.x, sh.z);
        X.setZero();
        for (long n = 0; n < m; ++n) X.data()[n + m * n] = 1.0;
        long double sum_sq = 0.0L;
        for (long n = 0; n < T.size(); ++n) sum_sq += static_cast<long double>(T.data()[n]) * T.data()[n];
        expect_relative(kernels::contract_ring_ph(T, X, 0.7), 0.7L * sum_sq, 1e-13,
                        "ring_ph identity " + to_string(sh));
    }
}

TEST(UMP3Kernels, RingMixedWithEqualX1X4AndIdentitiesCancels) {
    // r = w*y must equal c = x*z; one tiny (coefficient-based product) and one
    // BLAS-sized case.
    for (const Shape& sh : {Shape{1, 2, 2, 1}, Shape{3, 4, 4, 3}, Shape{6, 4, 2, 3}}) {
        std::mt19937_64 rng(16);
        const long r = sh.w * sh.y, c = sh.x * sh.z;
        ASSERT_EQ(r, c);
        const Tensor4 X14 = random_tensor(sh.w, sh.x, sh.y, sh.z, rng);
        const Tensor4 X5 = random_tensor(sh.w, sh.x, sh.y, sh.z, rng);
        // X2'(a,b,j,l) = X2(a,j,b,l) = identity in the c x c view.
        Tensor4 X2(sh.x, sh.x, sh.z, sh.z);
        X2.setZero();
        for (long a = 0; a < sh.x; ++a)
            for (long b = 0; b < sh.z; ++b) X2(a, a, b, b) = 1.0;
        // X3 itself is the r x c identity.
        Tensor4 X3(sh.w, sh.y, sh.x, sh.z);
        X3.setZero();
        for (long n = 0; n < r; ++n) X3.data()[n + r * n] = 1.0;
        EXPECT_NEAR(kernels::contract_ring_mixed_exchange(X14, X2, X3, X14, X5, 1.0), 0.0, 1e-13)
            << to_string(sh);
        // The same inputs with X1 != X4 do not cancel, so the test can fail.
        const Tensor4 other = random_tensor(sh.w, sh.x, sh.y, sh.z, rng);
        EXPECT_GT(std::abs(kernels::contract_ring_mixed_exchange(other, X2, X3, X14, X5, 1.0)), 1e-3);
    }
}

// Non-leading tensors are read as matrices whose size the leading tensor fixes;
// a tensor with the wrong element count is refused instead of being read out of
// bounds.
TEST(UMP3Kernels, WrongElementCountsAreRefused) {
    const Tensor4 T(2, 2, 3, 3), V(3, 3, 3, 2), W(2, 2, 2, 1), X(2, 3, 2, 2);
    const Tensor4 Tbad(2, 3, 3, 3);  // x*z = 9 != w*y = 6
    const Tensor4 Xok(2, 3, 2, 3);
    const Tensor4 X5(2, 3, 4, 2);  // r = 8, c = 6
    const Tensor4 X1(2, 2, 4, 4), X2(3, 3, 2, 2), X3(2, 4, 3, 2), X4(2, 3, 4, 2), bad(2, 2, 2, 2);

    struct Case {
        std::function<double()> call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[&] { return kernels::contract_ladder_pp(T, V, 1.0); },
         "kernels::contract_ladder_pp: V size mismatch"},
        {[&] { return kernels::contract_ladder_hh(T, W, 1.0); },
         "kernels::contract_ladder_hh: W size mismatch"},
        {[&] { return kernels::contract_ring_ph(T, X, 1.0); },
         "kernels::contract_ring_ph: X size mismatch"},
        {[&] { return kernels::contract_ring_ph(Tbad, Xok, 1.0); },
         "kernels::contract_ring_ph: T size mismatch"},
        {[&] { return kernels::contract_ring_mixed_exchange(bad, X2, X3, X4, X5, 1.0); },
         "kernels::contract_ring_mixed_exchange: X1 size mismatch"},
        {[&] { return kernels::contract_ring_mixed_exchange(X1, bad, X3, X4, X5, 1.0); },
         "kernels::contract_ring_mixed_exchange: X2 size mismatch"},
        {[&] { return kernels::contract_ring_mixed_exchange(X1, X2, bad, X4, X5, 1.0); },
         "kernels::contract_ring_mixed_exchange: X3 size mismatch"},
        {[&] { return kernels::contract_ring_mixed_exchange(X1, X2, X3, bad, X5, 1.0); },
         "kernels::contract_ring_mixed_exchange: X4 size mismatch"},
        // An empty leading tensor still fixes the view sizes of the others.
        {[&] { return kernels::contract_ladder_pp(Tensor4(0, 2, 3, 3), V, 1.0); },
         "kernels::contract_ladder_pp: V size mismatch"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception, expected: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // The same operands with the right counts go through.
    EXPECT_NO_THROW(kernels::contract_ring_mixed_exchange(X1, X2, X3, X4, X5, 1.0));
}

TEST(UMP3Workspace, SameCountKeepsStorageAndValues) {
    UMP3Workspace ws;
    Tensor4& a = ws.allocate("t2", 2, 2, 3, 3);
    for (long n = 0; n < a.size(); ++n) a.data()[n] = static_cast<double>(n);
    const double* data = a.data();

    Tensor4& b = ws.allocate("t2", 3, 3, 2, 2);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(b.dimension(0), 3);
    EXPECT_EQ(b.dimension(3), 2);
    for (long n = 0; n < b.size(); ++n) EXPECT_EQ(b.data()[n], static_cast<double>(n));
    EXPECT_DOUBLE_EQ(ws.get_memory_usage_mb(), 288.0 / 1048576.0);
    EXPECT_EQ(&ws.get("t2"), &b);
}

TEST(UMP3Workspace, NewCountReplacesStorage) {
    UMP3Workspace ws;
    ws.allocate("v", 4, 4, 4, 4);
    Tensor4& t = ws.allocate("v", 2, 3, 4, 5);
    EXPECT_EQ(t.size(), 120);
    EXPECT_EQ(t.dimension(1), 3);
    t.setConstant(1.0);  // the new storage is writable over its full length
    Tensor4& e = ws.allocate("v", 2, 0, 4, 5);
    EXPECT_EQ(e.size(), 0);
    EXPECT_EQ(e.data(), nullptr);
    EXPECT_EQ(ws.tensors.size(), 1u);
}

TEST(UMP3Workspace, MemoryReportSumsAllEntries) {
    UMP3Workspace ws;
    EXPECT_EQ(ws.get_memory_usage_mb(), 0.0);
    ws.allocate("oovv", 5, 5, 20, 20);  // 10000 elements
    ws.allocate("ovov", 5, 20, 5, 20);  // 10000
    ws.allocate("empty", 0, 5, 5, 5);   // 0
    EXPECT_DOUBLE_EQ(ws.get_memory_usage_mb(), 8.0 * 20000 / 1048576.0);
    ws.free("ovov");
    EXPECT_DOUBLE_EQ(ws.get_memory_usage_mb(), 8.0 * 10000 / 1048576.0);
}

TEST(UMP3Workspace, GetAfterFreeThrowsNamingTheTensor) {
    UMP3Workspace ws;
    ws.allocate("W_oooo", 2, 2, 2, 2);
    ws.free("W_oooo");
    ws.free("never_stored");  // ignored
    try {
        ws.get("W_oooo");
        FAIL() << "get after free did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "UMP3Workspace: Tensor 'W_oooo' not found (maybe freed?).");
    }
    EXPECT_TRUE(ws.tensors.empty());
}

TEST(UMP3Workspace, ClearAllEmptiesTheStore) {
    UMP3Workspace ws;
    ws.allocate("a", 1, 2, 3, 4);
    ws.allocate("b", 4, 3, 2, 1);
    ws.clear_all();
    EXPECT_TRUE(ws.tensors.empty());
    EXPECT_EQ(ws.get_memory_usage_mb(), 0.0);
    EXPECT_THROW(ws.get("a"), std::runtime_error);
    // Still usable afterwards.
    EXPECT_EQ(ws.allocate("a", 1, 1, 1, 2).size(), 2);
}

TEST(UMP3Workspace, NegativeExtentIsRefusedAndLeavesStoreUntouched) {
    UMP3Workspace ws;
    Tensor4& t = ws.allocate("keep", 2, 2, 2, 2);
    t.setConstant(3.0);
    const long bad[4][4] = {{-1, 2, 2, 2}, {2, -1, 2, 2}, {2, 2, -3, 2}, {2, 2, 2, -1}};
    for (const auto& d : bad) {
        EXPECT_THROW(ws.allocate("keep", d[0], d[1], d[2], d[3]), std::invalid_argument);
        EXPECT_THROW(ws.allocate("new", d[0], d[1], d[2], d[3]), std::invalid_argument);
    }
    // Two negative extents multiply to a positive count and must still be refused.
    EXPECT_THROW(ws.allocate("keep", -2, -2, 2, 2), std::invalid_argument);
    EXPECT_EQ(ws.tensors.size(), 1u);
    EXPECT_EQ(ws.get("keep").size(), 16);
    EXPECT_EQ(ws.get("keep")(1, 1, 1, 1), 3.0);
}

TEST(UMP3Workspace, FailedAllocationLeavesEmptyEntry) {
    UMP3Workspace ws;
    ws.allocate("big", 3, 3, 3, 3);
    // 2^62 elements cannot be obtained; a count past the range of long neither.
    EXPECT_THROW(ws.allocate("big", 1L << 31, 1L << 31, 1, 1), std::bad_alloc);
    const Tensor4& t = ws.get("big");
    EXPECT_EQ(t.data(), nullptr);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(t.dimension(k), 0);
    EXPECT_EQ(ws.get_memory_usage_mb(), 0.0);

    EXPECT_THROW(ws.allocate("huge", 1L << 40, 1L << 40, 1, 1), std::bad_alloc);
    EXPECT_EQ(ws.get("huge").size(), 0);
    // And the entry can be allocated again normally.
    EXPECT_EQ(ws.allocate("big", 2, 2, 2, 2).size(), 16);
}
