// AO-to-MO transforms against plain quarter-transformation loops on a random
// tensor with the 8-fold permutational symmetry of real repulsion integrals.
#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "nivra/integrals/eri_transformer.hpp"
#include "nivra/integrals/hdf5_tensor_io.hpp"

using nivra::IrrepSpace;
using nivra::integrals::ERITransformer;
using Tensor4 = Eigen::Tensor<double, 4>;
using Eigen::MatrixXd;

namespace {

// Draws each element independently from [-1, 1), then averages over the eight index permutations
// that leave a real (ab|cd) unchanged, so s(a,b,c,d), s(b,a,c,d), s(a,b,d,c) and s(c,d,a,b) agree
// up to rounding. The transforms may rely on this symmetry, so raw random numbers would not be a
// valid input. A fixed seed repeats the same tensor in each run.
Tensor4 random_eri(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Tensor4 t(n, n, n, n);
    for (Eigen::Index k = 0; k < t.size(); ++k) t.data()[k] = u(rng);
    // The average goes into a second tensor because each element reads eight entries of t; writing
    // in place would mix averaged values with raw ones.
    Tensor4 s(n, n, n, n);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            for (int c = 0; c < n; ++c)
                for (int d = 0; d < n; ++d)
                    s(a, b, c, d) = (t(a, b, c, d) + t(b, a, c, d) + t(a, b, d, c) + t(b, a, d, c) +
                                     t(c, d, a, b) + t(d, c, a, b) + t(c, d, b, a) + t(d, c, b, a)) /
                                    8.0;
    return s;
}

// The columns are neither normalised nor orthogonal. The transforms are linear in each matrix, so
// arbitrary numbers test them as well as real orbitals would, and leave no accidental zeros to
// hide a mistake.
MatrixXd random_matrix(int rows, int cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    MatrixXd m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = u(rng);
    return m;
}

// out(p,q,r,s) = sum C1(a,p) C2(b,q) C3(c,r) C4(d,s) (ab|cd), one index at a time.
Tensor4 reference(Tensor4 const& eri, MatrixXd const& C1, MatrixXd const& C2, MatrixXd const& C3,
                  MatrixXd const& C4) {
    // The AO size comes from the first dimension alone; the loops assume that the other three
    // dimensions and the row count of every matrix equal it.
    int const n = static_cast<int>(eri.dimension(0));
    int const n1 = C1.cols(), n2 = C2.cols(), n3 = C3.cols(), n4 = C4.cols();
    // Each stage turns one AO index into an MO index. With 7 functions and 2, 3, 4 and 5 columns
    // the stages take 4802 + 2058 + 1176 + 840 = 8876 multiply-adds, where one eight-fold loop
    // would take 120 * 2401 = 288120. The zeroing is needed because the loops accumulate and Eigen
    // leaves a new tensor uninitialised.
    Tensor4 t1(n1, n, n, n);
    t1.setZero();
    for (int p = 0; p < n1; ++p)
        for (int b = 0; b < n; ++b)
            for (int c = 0; c < n; ++c)
                for (int d = 0; d < n; ++d)
                    for (int a = 0; a < n; ++a) t1(p, b, c, d) += C1(a, p) * eri(a, b, c, d);
    Tensor4 t2(n1, n2, n, n);
    t2.setZero();
    for (int p = 0; p < n1; ++p)
        for (int q = 0; q < n2; ++q)
            for (int c = 0; c < n; ++c)
                for (int d = 0; d < n; ++d)
                    for (int b = 0; b < n; ++b) t2(p, q, c, d) += C2(b, q) * t1(p, b, c, d);
    Tensor4 t3(n1, n2, n3, n);
    t3.setZero();
    for (int p = 0; p < n1; ++p)
        for (int q = 0; q < n2; ++q)
            for (int r = 0; r < n3; ++r)
                for (int d = 0; d < n; ++d)
                    for (int c = 0; c < n; ++c) t3(p, q, r, d) += C3(c, r) * t2(p, q, c, d);
    // The last stage puts the column of C4 in the fourth place, so the result has shape (n1, n2,
    // n3, n4) and matrix k always belongs to output index k.
    Tensor4 out(n1, n2, n3, n4);
    out.setZero();
    for (int p = 0; p < n1; ++p)
        for (int q = 0; q < n2; ++q)
            for (int r = 0; r < n3; ++r)
                for (int s = 0; s < n4; ++s)
                    for (int d = 0; d < n; ++d) out(p, q, r, s) += C4(d, s) * t3(p, q, r, d);
    return out;
}

// Gives 0 for an empty tensor, which is why expect_equal puts a floor under its scale.
double max_abs(Tensor4 const& t) {
    double m = 0.0;
    for (Eigen::Index k = 0; k < t.size(); ++k) m = std::max(m, std::abs(t.data()[k]));
    return m;
}

void expect_equal(Tensor4 const& got, Tensor4 const& want, double rel = 1e-12) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(got.dimension(i), want.dimension(i)) << "dimension " << i;
    // The dimensions are checked before this point because the loop reads got at flat positions
    // counted from want. The floor keeps the scale positive when want is all zeros, so got must
    // then be zero for all practical purposes.
    double const scale = std::max(max_abs(want), 1e-300);
    for (Eigen::Index k = 0; k < want.size(); ++k)
        ASSERT_NEAR(got.data()[k], want.data()[k], rel * scale) << "element " << k;
}

bool file_exists(std::string const& f) { return access(f.c_str(), F_OK) == 0; }

// Input shared by the tests: one symmetric AO tensor over 7 functions and the coefficient
// matrices. Each test builds its own copy from fixed seeds, so no test sees changes made by
// another.
struct Fixture {
    int nbf = 7;
    Tensor4 eri = random_eri(7, 42);
    // Distinct column counts so that any mix-up of matrices or counts shows.
    MatrixXd A = random_matrix(7, 3, 1), B = random_matrix(7, 4, 2), D = random_matrix(7, 2, 3);
    // These have 2, 3, 4 and 5 columns, one count per output index, for the transforms that take
    // four different matrices.
    MatrixXd C1 = random_matrix(7, 2, 4), C2 = random_matrix(7, 3, 5), C3 = random_matrix(7, 4, 6),
             C4 = random_matrix(7, 5, 7);
};

}  // namespace

// Each row pairs a call with the four matrices its result should correspond to, and the plain
// loops supply the expected tensor. A new transform is covered by adding a row.
TEST(ERITransformer, EveryTransformMatchesQuarterLoops) {
    Fixture f;
    auto const& e = f.eri;
    int const n = f.nbf;
    // m1 to m4 are listed by output index, not by argument order. For oovv_mixed the call passes
    // C1, C2, C3, C4 but the row holds C1, C3, C2, C4, so a result of shape 2 x 4 x 3 x 5 is
    // expected.
    struct Row {
        std::string name;
        std::function<Tensor4()> run;
        MatrixXd m1, m2, m3, m4;
    };
    using T = ERITransformer;
    // The lambdas capture f, e and n by reference, so the rows must not outlive this test body.
    // The matrices are copied into each row.
    std::vector<Row> rows = {
        {"oovv_quarter", [&] { return T::transform_oovv_quarter(e, f.A, f.B, n, 3, 4); }, f.A, f.B, f.A, f.B},
        {"oovv_mixed", [&] { return T::transform_oovv_mixed(e, f.C1, f.C2, f.C3, f.C4, n, 2, 3, 4, 5); },
         f.C1, f.C3, f.C2, f.C4},
        {"oo_vv_mixed", [&] { return T::transform_oo_vv_mixed(e, f.C1, f.C2, f.C3, f.C4, n, 2, 3, 4, 5); },
         f.C1, f.C2, f.C3, f.C4},
        {"custom", [&] { return T::transform_custom(e, f.C1, f.C2, f.C3, f.C4, n, 2, 3, 4, 5); },
         f.C1, f.C2, f.C3, f.C4},
        {"vvov", [&] { return T::transform_vvov(e, f.A, f.B, n, 3, 4); }, f.B, f.B, f.A, f.B},
        {"oooo", [&] { return T::transform_oooo(e, f.A, n, 3); }, f.A, f.A, f.A, f.A},
        {"oooo_parallel", [&] { return T::transform_oooo_parallel(e, f.A, n, 3, 99); }, f.A, f.A, f.A, f.A},
        {"oooo_mixed", [&] { return T::transform_oooo_mixed(e, f.A, f.B, n, 3, 4); }, f.A, f.A, f.B, f.B},
        {"ovov_mixed", [&] { return T::transform_ovov_mixed(e, f.A, f.B, n, 3, 4); }, f.A, f.B, f.A, f.B},
        {"vvvo_mixed", [&] { return T::transform_vvvo_mixed(e, f.A, f.B, f.D, n, 3, 4, 2); }, f.B, f.D, f.B, f.A},
        {"ooov", [&] { return T::transform_ooov(e, f.A, f.B, n, 3, 4); }, f.A, f.A, f.A, f.B},
        {"oovv", [&] { return T::transform_oovv(e, f.A, f.B, n, 3, 4, false, "unused.h5"); }, f.A, f.B, f.A, f.B},
        {"ovov", [&] { return T::transform_ovov(e, f.A, f.B, n, 3, 4, false, "unused.h5"); }, f.A, f.B, f.A, f.B},
        {"oo_vv", [&] { return T::transform_oo_vv(e, f.A, f.B, n, 3, 4, false, "unused.h5"); }, f.A, f.A, f.B, f.B},
        {"vvvv", [&] { return T::transform_vvvv(e, f.B, n, 4, false, "unused.h5"); }, f.B, f.B, f.B, f.B},
        {"vvvv_mixed", [&] { return T::transform_vvvv_mixed(e, f.A, f.B, n, 3, 4, false, "unused.h5"); },
         f.A, f.A, f.B, f.B},
        {"vvvo", [&] { return T::transform_vvvo(e, f.A, f.B, n, 3, 4, false, "unused.h5"); }, f.B, f.B, f.B, f.A},
        {"ovvv", [&] { return T::transform_ovvv(e, f.A, f.B, n, 3, 4, false, "unused.h5"); }, f.A, f.B, f.B, f.B},
        {"oovv_parallel", [&] { return T::transform_oovv_parallel(e, f.A, f.B, n, 3, 4, 8); }, f.A, f.B, f.A, f.B},
        {"vvvv_parallel", [&] { return T::transform_vvvv_parallel(e, f.B, n, 4, 8); }, f.B, f.B, f.B, f.B},
    };
    for (auto const& r : rows) {
        // The calls run here rather than while the table is built, so a failure inside one is
        // reported with the name of its row.
        SCOPED_TRACE(r.name);
        expect_equal(r.run(), reference(e, r.m1, r.m2, r.m3, r.m4));
    }
    // With the save flag false the file name must have no effect, so none of the calls above may
    // have created this file in the working directory.
    EXPECT_FALSE(file_exists("unused.h5"));
}

// With a single function all index orders coincide, so this checks the number of factors and not
// their placement: a skipped matrix would give 4 and one applied twice would give 16.
TEST(ERITransformer, OneFunctionGivesEight) {
    // (00|00) = 0.5 and every coefficient 2: 2^4 * 0.5 = 8 for every transform.
    Tensor4 e(1, 1, 1, 1);
    e(0, 0, 0, 0) = 0.5;
    MatrixXd m = MatrixXd::Constant(1, 1, 2.0);
    using T = ERITransformer;
    std::vector<Tensor4> all = {
        T::transform_oovv_quarter(e, m, m, 1, 1, 1),   T::transform_oovv_mixed(e, m, m, m, m, 1, 1, 1, 1, 1),
        T::transform_oo_vv_mixed(e, m, m, m, m, 1, 1, 1, 1, 1), T::transform_custom(e, m, m, m, m, 1, 1, 1, 1, 1),
        T::transform_vvov(e, m, m, 1, 1, 1),           T::transform_oooo(e, m, 1, 1),
        T::transform_oooo_parallel(e, m, 1, 1, 4),     T::transform_oooo_mixed(e, m, m, 1, 1, 1),
        T::transform_ovov_mixed(e, m, m, 1, 1, 1),     T::transform_vvvo_mixed(e, m, m, m, 1, 1, 1, 1),
        T::transform_ooov(e, m, m, 1, 1, 1),           T::transform_oovv(e, m, m, 1, 1, 1, false, "x.h5"),
        T::transform_ovov(e, m, m, 1, 1, 1, false, "x.h5"), T::transform_oo_vv(e, m, m, 1, 1, 1, false, "x.h5"),
        T::transform_vvvv(e, m, 1, 1, false, "x.h5"),  T::transform_vvvv_mixed(e, m, m, 1, 1, 1, false, "x.h5"),
        T::transform_vvvo(e, m, m, 1, 1, 1, false, "x.h5"), T::transform_ovvv(e, m, m, 1, 1, 1, false, "x.h5"),
        T::transform_oovv_parallel(e, m, m, 1, 1, 1, 2), T::transform_vvvv_parallel(e, m, 1, 1, 2),
    };
    for (auto const& t : all) {
        // The size is checked first because reading element (0,0,0,0) of an empty tensor would be
        // out of range.
        ASSERT_EQ(t.size(), 1);
        EXPECT_DOUBLE_EQ(t(0, 0, 0, 0), 8.0);
    }
}

// Most comparisons here use tolerance 0.0, so both calls must round alike, not just agree
// mathematically. Changing the contraction order in one of a pair can fail this test although its
// numbers are still correct.
TEST(ERITransformer, IdentitiesBetweenTransforms) {
    Fixture f;
    int const n = f.nbf;
    using T = ERITransformer;
    // Mixed order of the physicists' integral = custom with the middle matrices swapped.
    Tensor4 mixed = T::transform_oovv_mixed(f.eri, f.C1, f.C2, f.C3, f.C4, n, 2, 3, 4, 5);
    // C3 and C2 trade places and their counts 4 and 3 move with them, so both results have shape 2
    // x 4 x 3 x 5.
    Tensor4 custom = T::transform_custom(f.eri, f.C1, f.C3, f.C2, f.C4, n, 2, 4, 3, 5);
    expect_equal(mixed, custom, 0.0);
    expect_equal(T::transform_oovv(f.eri, f.A, f.B, n, 3, 4, false, ""),
                 T::transform_ovov(f.eri, f.A, f.B, n, 3, 4, false, ""), 0.0);
    expect_equal(T::transform_oovv_quarter(f.eri, f.A, f.B, n, 3, 4),
                 T::transform_ovov_mixed(f.eri, f.A, f.B, n, 3, 4), 0.0);
    // The identity returns the AO tensor itself.
    MatrixXd I = MatrixXd::Identity(n, n);
    // With the identity each sum keeps one term and adds zeros, which is why the tolerance can be
    // as tight as 1e-15.
    expect_equal(T::transform_oooo(f.eri, I, n, n), f.eri, 1e-15);
    // Orthogonal rotations keep the 8-fold symmetry of the result.
    Tensor4 full = T::transform_oovv_mixed(f.eri, f.C4, f.C4, f.C4, f.C4, n, 5, 5, 5, 5);
    // The symmetry survives because the same C4 acts on all four indices; it does not need the
    // columns of C4 to be orthonormal.
    for (int p = 0; p < 5; ++p)
        for (int q = 0; q < 5; ++q)
            for (int r = 0; r < 5; ++r)
                for (int s = 0; s < 5; ++s) {
                    // This swap and the pair exchange below are enough for all eight permutations,
                    // since together they give the swap in the second pair: (pq|rs) = (rs|pq) =
                    // (sr|pq) = (pq|sr).
                    EXPECT_NEAR(full(p, q, r, s), full(q, p, r, s), 1e-12);
                    EXPECT_NEAR(full(p, q, r, s), full(r, s, p, q), 1e-12);
                }
}

// Each call breaks one agreement between tensor, matrices and counts. In the first, the 6 x 3
// matrix fits nbf = 6, so the 7-function tensor is the only mismatch.
TEST(ERITransformer, RefusesInconsistentSizes) {
    Fixture f;
    using T = ERITransformer;
    // AO tensor of another size.
    EXPECT_THROW(T::transform_oooo(f.eri, random_matrix(6, 3, 9), 6, 3), std::invalid_argument);
    // Matrix rows differ from nbf.
    EXPECT_THROW(T::transform_oooo(f.eri, random_matrix(6, 3, 9), 7, 3), std::invalid_argument);
    // Column count differs from the orbital count given.
    EXPECT_THROW(T::transform_oovv_quarter(f.eri, f.A, f.B, 7, 3, 3), std::invalid_argument);
    // A has 3 columns but 4 are announced, while B matches its count. This covers the first count,
    // the case above the second, and the next line the third.
    EXPECT_THROW(T::transform_ovov(f.eri, f.A, f.B, 7, 4, 4, false, ""), std::invalid_argument);
    EXPECT_THROW(T::transform_vvvo_mixed(f.eri, f.A, f.B, f.D, 7, 3, 4, 3), std::invalid_argument);
}

// Antisymmetrised blocks against <pq||rs> = <pq|rs> - <pq|sr> taken from the full MO tensor
// (chemists' order, so <pq|rs> = full(p, r, q, s)).
TEST(ERITransformer, AntisymmetrizedBlocksMatchTheFullTensor) {
    Fixture f;
    // The two ranges together fill the 7 columns of C, so column a of Cv is orbital no + a in the
    // full tensor. Every offset below rests on this split.
    int const no = 3, nv = 4, n = no + nv;
    MatrixXd const C = random_matrix(7, n, 11);
    MatrixXd const Co = C.leftCols(no), Cv = C.rightCols(nv);
    using T = ERITransformer;
    // The same C in all four places makes the argument order of the mixed transform irrelevant, so
    // full(p, q, r, s) is plainly (pq|rs).
    Tensor4 const full = T::transform_oovv_mixed(f.eri, C, C, C, C, f.nbf, n, n, n, n);
    auto phys = [&](int p, int q, int r, int s) { return full(p, r, q, s); };
    // Written out, this is full(p, r, q, s) - full(p, s, q, r): the exchange term swaps the second
    // and fourth places of the chemists' tensor.
    auto anti = [&](int p, int q, int r, int s) { return phys(p, q, r, s) - phys(p, q, s, r); };

    // (i, a, j, b) blocks hold <ij||ab>.
    for (bool ovov : {false, true}) {
        Tensor4 t = ovov ? T::transform_ovov(f.eri, Co, Cv, f.nbf, no, nv, false, "")
                         : T::transform_oovv(f.eri, Co, Cv, f.nbf, no, nv, false, "");
        // The antisymmetrisation overwrites t, so t is compared only after this step.
        if (ovov) T::antisymmetrize_ovov(t, no, nv);
        else T::antisymmetrize_oovv(t, no, nv);
        // For i=0, a=1, j=2, b=3 the orbitals are 0, 4, 2, 6, and the wanted value is
        // full(0,4,2,6) - full(0,6,2,4).
        Tensor4 want(no, nv, no, nv);
        for (int i = 0; i < no; ++i)
            for (int a = 0; a < nv; ++a)
                for (int j = 0; j < no; ++j)
                    for (int b = 0; b < nv; ++b) want(i, a, j, b) = anti(i, j, no + a, no + b);
        expect_equal(t, want);
    }

    // Square blocks (p, q, r, s) hold <pr||qs>.
    struct Square {
        char const* name;
        // off is the first orbital of the range in the full tensor and m its length: 0 and 3 for
        // oooo, 3 and 4 for vvvv.
        int off, m;
    };
    for (Square const& sq : {Square{"oooo", 0, no}, Square{"vvvv", no, nv}}) {
        SCOPED_TRACE(sq.name);
        bool const occ = sq.off == 0;
        Tensor4 t = occ ? T::transform_oooo(f.eri, Co, f.nbf, no)
                        : T::transform_vvvv(f.eri, Cv, f.nbf, nv, false, "");
        if (occ) T::antisymmetrize_oooo(t, no);
        else T::antisymmetrize_vvvv(t, nv);
        // Particle one holds places 1 and 2 of the block, so q and r change places in the call to
        // anti. For vvvv with p, q, r, s = 0, 1, 2, 3 the wanted value is full(3,4,5,6) -
        // full(3,6,5,4).
        Tensor4 want(sq.m, sq.m, sq.m, sq.m);
        int const o = sq.off;
        for (int p = 0; p < sq.m; ++p)
            for (int q = 0; q < sq.m; ++q)
                for (int r = 0; r < sq.m; ++r)
                    for (int s = 0; s < sq.m; ++s)
                        want(p, q, r, s) = anti(o + p, o + r, o + q, o + s);
        expect_equal(t, want);
        // <pr||qs> = -<rp||qs>: the other exchange follows from the integrals' symmetry.
        for (int p = 0; p < sq.m; ++p)
            for (int q = 0; q < sq.m; ++q)
                for (int r = 0; r < sq.m; ++r)
                    for (int s = 0; s < sq.m; ++s) ASSERT_NEAR(t(p, q, r, s), -t(r, q, p, s), 1e-12);
    }
}

// The 3 x 4 x 3 x 4 tensor fits none of the four calls: swapped counts, a wrong second count, and
// cubic shapes of side 4 and 3.
TEST(ERITransformer, AntisymmetrizeRefusesOtherShapes) {
    using T = ERITransformer;
    Tensor4 t(3, 4, 3, 4);
    t.setConstant(1.0);
    Tensor4 const before = t;
    EXPECT_THROW(T::antisymmetrize_oovv(t, 4, 3), std::invalid_argument);
    EXPECT_THROW(T::antisymmetrize_ovov(t, 3, 5), std::invalid_argument);
    EXPECT_THROW(T::antisymmetrize_vvvv(t, 4), std::invalid_argument);
    EXPECT_THROW(T::antisymmetrize_oooo(t, 3), std::invalid_argument);
    // The routines work in place, so the shape must be checked before the first write; a refused
    // tensor has to come back untouched.
    expect_equal(t, before, 0.0);
    // Zero orbitals is a valid size and must be a no-op, not an error.
    Tensor4 empty(0, 0, 0, 0);
    EXPECT_NO_THROW(T::antisymmetrize_vvvv(empty, 0));
}

// Checks the exact text, and that the fixed notation used for printing does not leak into later
// output on std::cout.
TEST(ERITransformer, TransformInfoLine) {
    testing::internal::CaptureStdout();
    // The capture redirects the output, not the formatting state of std::cout, so flags and
    // precision are saved here and compared after the calls.
    std::ios_base::fmtflags const flags = std::cout.flags();
    std::streamsize const prec = std::cout.precision();
    ERITransformer::print_transform_info("oovv", 1, 2, 3, 4, 0.5);
    // 100 x 100 x 50 x 50 doubles = 25e6 * 8 bytes = 190.735 MiB.
    ERITransformer::print_transform_info("vvvv", 100, 100, 50, 50, 12.25);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  Transform oovv: 1 x 2 x 3 x 4 = 24 elements, 0.000 MB, 0.500 s\n"
              "  Transform vvvv: 100 x 100 x 50 x 50 = 25000000 elements, 190.735 MB, 12.250 s\n");
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), prec);
}

// ---------------------------------------------------------------------------
// Saving variants.

namespace {

// The process id keeps test processes that run at the same time from sharing a file; the stem
// separates the files within one process.
std::string temp_name(std::string const& stem) {
    return testing::TempDir() + "nivra_" + stem + "_" + std::to_string(getpid()) + ".h5";
}

// Works only for a chunked dataset of rank 4. The HDF5 handles close on return, so the caller can
// delete the file afterwards.
std::vector<hsize_t> chunk_of(std::string const& file, std::string const& dataset) {
    H5::H5File h(file, H5F_ACC_RDONLY);
    H5::DataSet ds = h.openDataSet(dataset);
    hsize_t c[4] = {};
    ds.getCreatePlist().getChunk(4, c);
    return {c[0], c[1], c[2], c[3]};
}

}  // namespace

// For each transform that can save, the unsaved result serves as the expected content of the file.
// The saved call must print one line, return a 0 x 0 x 0 x 0 tensor and store the same numbers.
TEST(ERITransformer, SavingWritesOneDatasetAndReturnsEmpty) {
    Fixture f;
    int const n = f.nbf;
    using T = ERITransformer;
    struct Row {
        std::string dataset, label;
        std::function<Tensor4(bool, std::string const&)> run;
    };
    std::vector<Row> rows = {
        {"oovv", "OOVV", [&](bool s, std::string const& fn) { return T::transform_oovv(f.eri, f.A, f.B, n, 3, 4, s, fn); }},
        {"ovov", "OVOV", [&](bool s, std::string const& fn) { return T::transform_ovov(f.eri, f.A, f.B, n, 3, 4, s, fn); }},
        {"oo_vv", "OO-VV", [&](bool s, std::string const& fn) { return T::transform_oo_vv(f.eri, f.A, f.B, n, 3, 4, s, fn); }},
        {"vvvv", "VVVV", [&](bool s, std::string const& fn) { return T::transform_vvvv(f.eri, f.B, n, 4, s, fn); }},
        {"vvvv_mixed", "VVVV_Mixed", [&](bool s, std::string const& fn) { return T::transform_vvvv_mixed(f.eri, f.A, f.B, n, 3, 4, s, fn); }},
        {"vvvo", "VVVO", [&](bool s, std::string const& fn) { return T::transform_vvvo(f.eri, f.A, f.B, n, 3, 4, s, fn); }},
        {"ovvv", "OVVV", [&](bool s, std::string const& fn) { return T::transform_ovvv(f.eri, f.A, f.B, n, 3, 4, s, fn); }},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.dataset);
        std::string const file = temp_name(r.dataset);
        // This call comes first so that the next check can show that nothing was written when the
        // flag is false, even with a usable file name.
        Tensor4 direct = r.run(false, file);
        EXPECT_FALSE(file_exists(file));
        testing::internal::CaptureStdout();
        Tensor4 saved = r.run(true, file);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[HDF5] Transformed " + r.label + " tensor saved to " + file + "\n");
        for (int i = 0; i < 4; ++i) EXPECT_EQ(saved.dimension(i), 0);
        {
            // The inner scope closes the reader before chunk_of opens the file again and before it
            // is removed.
            nivra::utils::HDF5TensorIO io(file, nivra::utils::HDF5TensorIO::Mode::ReadOnly);
            expect_equal(io.read_tensor_4d(r.dataset), direct, 0.0);
        }
        auto chunk = chunk_of(file, r.dataset);
        // One chunk holds everything belonging to a single value of the first index: a 3 x 4 x 3 x
        // 4 tensor is stored in chunks of 1 x 4 x 3 x 4.
        EXPECT_EQ(chunk, (std::vector<hsize_t>{1, static_cast<hsize_t>(direct.dimension(1)),
                                               static_cast<hsize_t>(direct.dimension(2)),
                                               static_cast<hsize_t>(direct.dimension(3))}));
        std::remove(file.c_str());
    }
}

TEST(ERITransformer, SavingEmptiesAnExistingFile) {
    Fixture f;
    std::string const file = temp_name("reuse");
    testing::internal::CaptureStdout();
    // Two different transforms write to one file. Only the dataset of the second may remain, so a
    // file cannot collect blocks from several calls. The captured messages are discarded to keep
    // the log quiet.
    ERITransformer::transform_vvvv(f.eri, f.B, 7, 4, true, file);
    ERITransformer::transform_ovov(f.eri, f.A, f.B, 7, 3, 4, true, file);
    testing::internal::GetCapturedStdout();
    H5::H5File h(file, H5F_ACC_RDONLY);
    EXPECT_EQ(h.getNumObjs(), 1u);
    EXPECT_EQ(h.getObjnameByIdx(0), "ovov");
    h.close();
    std::remove(file.c_str());
}

TEST(ERITransformer, CanonicalCallTouchesNoFile) {
    Fixture f;
    std::string const cwd_file = "eri_ovov.h5";
    // A file left by an earlier run would make the last check fail for the wrong reason, so the
    // test stops here if one exists.
    ASSERT_FALSE(file_exists(cwd_file));
    Tensor4 t = ERITransformer::transform_ovov(f.eri, f.A, f.B, 7, 3, 4, false, cwd_file);
    EXPECT_EQ(t.dimension(0), 3);
    EXPECT_FALSE(file_exists(cwd_file));
}

// The success message may be printed only after the file has been written; a failed save must
// throw and leave the output empty.
TEST(ERITransformer, UnwritableFileThrowsAndPrintsNothing) {
    Fixture f;
    testing::internal::CaptureStdout();
    try {
        ERITransformer::transform_oovv(f.eri, f.A, f.B, 7, 3, 4, true, "/nonexistent-dir/x.h5");
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "HDF5 Error opening file: /nonexistent-dir/x.h5");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------
// Irrep-blocked transforms.

namespace {

// Element i of a block is element offset + i of the dense index, in all four places. The lengths
// are checked first because the loops take their bounds from the runs, not from the block.
void expect_block_is_slice(Tensor4 const& block, Tensor4 const& dense, IrrepSpace const& P,
                           IrrepSpace const& Q, IrrepSpace const& R, IrrepSpace const& S) {
    ASSERT_EQ(block.dimension(0), P.length);
    ASSERT_EQ(block.dimension(1), Q.length);
    ASSERT_EQ(block.dimension(2), R.length);
    ASSERT_EQ(block.dimension(3), S.length);
    for (int i = 0; i < P.length; ++i)
        for (int a = 0; a < Q.length; ++a)
            for (int j = 0; j < R.length; ++j)
                for (int b = 0; b < S.length; ++b)
                    ASSERT_NEAR(block(i, a, j, b),
                                dense(P.offset + i, Q.offset + a, R.offset + j, S.offset + b),
                                1e-12 * max_abs(dense));
}

// Packs four irreps into one integer, three bits each, so they must lie in 0..7 or they would run
// into their neighbours. (0,0,1,1) gives 8 + 1 = 9 and (1,1,1,1) gives 512 + 64 + 8 + 1 = 585.
int key(int a, int b, int c, int d) { return a << 9 | b << 6 | c << 3 | d; }

// Every symmetry-allowed combination of runs appears as its slice of `dense`.
void expect_all_blocks(ERITransformer::BlockMap const& map, Tensor4 const& dense,
                       std::vector<IrrepSpace> const& L1, std::vector<IrrepSpace> const& L2,
                       std::vector<IrrepSpace> const& L3, std::vector<IrrepSpace> const& L4) {
    // Counting the allowed combinations lets the final size check catch surplus blocks as well.
    // The lists must hold no run of length zero and no irrep twice, or the count would exceed the
    // number of keys in the map.
    std::size_t expected = 0;
    for (auto const& P : L1)
        for (auto const& Q : L2)
            for (auto const& R : L3)
                for (auto const& S : L4) {
                    // Irreps multiply by XOR, so a block is allowed when the fourth label equals
                    // the XOR of the first three. Irreps 3, 5, 3 allow only 5 in the last place.
                    if ((P.irrep ^ Q.irrep ^ R.irrep) != S.irrep) continue;
                    ++expected;
                    auto it = map.find(key(P.irrep, Q.irrep, R.irrep, S.irrep));
                    ASSERT_NE(it, map.end());
                    expect_block_is_slice(it->second, dense, P, Q, R, S);
                }
    EXPECT_EQ(map.size(), expected);
}

}  // namespace

TEST(ERITransformerBlocked, ExampleRunsGiveEightBlocks) {
    Fixture f;
    MatrixXd Co = random_matrix(7, 3, 11), Cv = random_matrix(7, 5, 12);
    // A run is irrep, first column, length: here columns 0 and 1 have irrep 0 and column 2 has
    // irrep 1.
    std::vector<IrrepSpace> occ = {{0, 0, 2}, {1, 2, 1}};
    std::vector<IrrepSpace> vir = {{0, 0, 3}, {1, 3, 2}};
    testing::internal::CaptureStdout();
    auto map = ERITransformer::transform_oovv_blocked(f.eri, Co, Cv, occ, vir, 7);
    std::string out = testing::internal::GetCapturedStdout();
    std::set<int> keys;
    for (auto const& kv : map) keys.insert(kv.first);
    // Two irreps in four places give 16 combinations, and the 8 with an even number of ones
    // survive. Key 65, for instance, is (0,1,0,1).
    EXPECT_EQ(keys, (std::set<int>{0, 9, 65, 72, 513, 520, 576, 585}));
    // Key 9 is (0,0,1,1), so its dimensions are the lengths of occupied run 0, virtual run 0,
    // occupied run 1 and virtual run 1: 2, 3, 1, 2.
    auto const& b9 = map.at(9);
    EXPECT_EQ(b9.dimension(0), 2);
    EXPECT_EQ(b9.dimension(1), 3);
    EXPECT_EQ(b9.dimension(2), 1);
    EXPECT_EQ(b9.dimension(3), 2);
    Tensor4 dense = reference(f.eri, Co, Cv, Co, Cv);
    expect_all_blocks(map, dense, occ, vir, occ, vir);
    // 8 blocks of 2*3*2*3 ... : occupied 2+1, virtual 3+2; half the 3*5*3*5 = 225 elements
    // of even parity: blocked = sum over allowed combinations of the products.
    double blocked = 0.0;
    // Even pairs number 2*3 + 1*2 = 8 and odd pairs 2*2 + 1*3 = 7, so the blocks hold 8*8 + 7*7 =
    // 113 of the 225 elements.
    for (auto const& kv : map) blocked += static_cast<double>(kv.second.size());
    char buf[256];
    // The factor is 1/2^20, so the sizes are in units of 1048576 bytes. Both print as 0.00 here,
    // and the saving is 1 - 113/225 = 49.78 %.
    double const bmb = blocked * 8.0 * 9.5367431640625e-07, dmb = 225 * 8.0 * 9.5367431640625e-07;
    std::snprintf(buf, sizeof buf,
                  "  [TBLIS] Dense-to-Slice OOVV Selesai! (8 blok non-zero)\n"
                  "  [Memory] OOVV Blocked RAM : %.2f MB (Hemat %.2f%% vs Dense %.2f MB)\n",
                  bmb, (1.0 - bmb / dmb) * 100.0, dmb);
    EXPECT_EQ(out, buf);
    // The stream stays in fixed notation with two decimals.
    testing::internal::CaptureStdout();
    std::cout << 1.0 / 3.0;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0.33");
    // The blocked OOVV transform leaves std::cout changed, so the defaults are put back to keep
    // later tests independent of this one.
    std::cout << std::defaultfloat << std::setprecision(6);
}

TEST(ERITransformerBlocked, OtherClassesAreSlicesOfTheirDenseClass) {
    Fixture f;
    MatrixXd Co = random_matrix(7, 4, 21), Cv = random_matrix(7, 5, 22);
    std::vector<IrrepSpace> occ = {{0, 0, 1}, {3, 1, 2}, {5, 3, 1}};
    // The irreps are out of ascending order on purpose of the check, and the empty run of irrep 6
    // shares offset 2 with the run of irrep 3.
    std::vector<IrrepSpace> vir = {{0, 0, 2}, {6, 2, 0}, {3, 2, 1}, {5, 3, 2}};
    auto ovvv = ERITransformer::transform_ovvv_blocked(f.eri, Co, Cv, occ, vir, 7);
    auto ooov = ERITransformer::transform_ooov_blocked(f.eri, Co, Cv, occ, vir, 7);
    std::vector<IrrepSpace> vir_nonzero = {{0, 0, 2}, {3, 2, 1}, {5, 3, 2}};
    expect_all_blocks(ovvv, reference(f.eri, Co, Cv, Cv, Cv), occ, vir_nonzero, vir_nonzero, vir_nonzero);
    // Of the 27 choices for the first three places, the 6 orderings of irreps 0, 3, 5 need irrep 6
    // in the last, where the run is empty. That leaves 21 blocks, and the same count holds for
    // ovvv.
    expect_all_blocks(ooov, reference(f.eri, Co, Co, Co, Cv), occ, occ, occ, vir_nonzero);
    // The run of length 0 (irrep 6) produces no block anywhere.
    for (auto const* m : {&ovvv, &ooov})
        for (auto const& kv : *m)
            for (int shift : {0, 3, 6, 9}) EXPECT_NE((kv.first >> shift) & 7, 6);
}

TEST(ERITransformerBlocked, SingleRunIsTheDenseClass) {
    Fixture f;
    MatrixXd Co = random_matrix(7, 3, 31), Cv = random_matrix(7, 4, 32);
    testing::internal::CaptureStdout();
    // One run over all columns makes every label 0, so the only block has key 0 and the size of
    // the dense tensor, and the reported saving is 0 %.
    auto map = ERITransformer::transform_oovv_blocked(f.eri, Co, Cv, {{0, 0, 3}}, {{0, 0, 4}}, 7);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(map.size(), 1u);
    expect_equal(map.at(0), ERITransformer::transform_ovov(f.eri, Co, Cv, 7, 3, 4, false, ""), 1e-14);
    EXPECT_NE(out.find("(1 blok non-zero)"), std::string::npos);
    EXPECT_NE(out.find("MB (Hemat 0.00% vs Dense "), std::string::npos);
    std::cout << std::defaultfloat << std::setprecision(6);
}

TEST(ERITransformerBlocked, EmptyListsGiveEmptyMaps) {
    Fixture f;
    MatrixXd Co = random_matrix(7, 2, 41), Cv = random_matrix(7, 3, 42);
    testing::internal::CaptureStdout();
    // Co still has 2 columns although no occupied run is listed. The dense size follows the
    // matrices, 2*3*2*3 = 36 elements, so no blocks at all counts as a saving of 100 %.
    auto map = ERITransformer::transform_oovv_blocked(f.eri, Co, Cv, {}, {{0, 0, 3}}, 7);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "  [TBLIS] Dense-to-Slice OOVV Selesai! (0 blok non-zero)\n");
    EXPECT_NE(out.find("RAM : 0.00 MB (Hemat 100.00% vs Dense "), std::string::npos);
    // No occupied orbitals at all: nothing to save, and no division by zero.
    MatrixXd none(7, 0);
    testing::internal::CaptureStdout();
    map = ERITransformer::transform_oovv_blocked(f.eri, none, Cv, {}, {{0, 0, 3}}, 7);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(map.empty());
    EXPECT_NE(out.find("RAM : 0.00 MB (Hemat 0.00% vs Dense 0.00 MB)\n"), std::string::npos);
    std::cout << std::defaultfloat << std::setprecision(6);
}

// A block is found by its four irreps alone, so two runs with the same irrep would claim the same
// key. Here irrep 1 covers columns 0-1 and 3-4 of the virtual range, and all three transforms must
// refuse it with the same message.
TEST(ERITransformerBlocked, RefusesAnIrrepInTwoRuns) {
    Fixture f;
    MatrixXd Co = random_matrix(7, 3, 51), Cv = random_matrix(7, 5, 52);
    std::vector<IrrepSpace> occ = {{0, 0, 3}};
    std::vector<IrrepSpace> vir = {{1, 0, 2}, {0, 2, 1}, {1, 3, 2}};
    for (auto fn : {&ERITransformer::transform_oovv_blocked, &ERITransformer::transform_ovvv_blocked,
                    &ERITransformer::transform_ooov_blocked}) {
        try {
            fn(f.eri, Co, Cv, occ, vir, 7);
            // Reached only if the call returns normally; it records the failure and lets the loop
            // go on to the remaining transforms.
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ERITransformer: irrep 1 occurs in more than one run; sort the orbitals of "
                      "each range by irrep");
        }
    }
    // A run outside the matrix is refused as well.
    EXPECT_THROW(ERITransformer::transform_ovvv_blocked(f.eri, Co, Cv, {{0, 2, 2}}, vir, 7),
                 std::invalid_argument);
}
