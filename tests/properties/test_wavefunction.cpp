/*
 * Pins down how a wavefunction record stores, measures, lists and prints its first- to third-order
 * double-excitation amplitudes, and what density it yields without them. Amplitudes go in through
 * one setter per order, each taking an aa, bb and ab block indexed i, j, a, b; the norm, the
 * extraction and the two printers then read them back. Most printing and listing checks share one
 * hand-filled first-order record, so changing one of its amplitudes shifts the expected norm,
 * counts and golden texts together. The printed texts are compared character by character, spacing
 * included.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "common/test_support.hpp"
#include "nivra/properties/wavefunction.hpp"

using nivra::foundation::Excitation;
using nivra::foundation::Wavefunction;
using test_support::CaptureStream;
using test_support::thrown_text;
using Tensor4 = Eigen::Tensor<double, 4>;

namespace {

// Eigen leaves a tensor built from its dimensions uninitialised, so without setZero the elements
// not placed by hand would hold arbitrary values.
Tensor4 zeros(int a, int b, int c, int d) {
    Tensor4 t(a, b, c, d);
    t.setZero();
    return t;
}

// Wavefunction(2, 1, 2, 3) with a few hand-placed first-order amplitudes.
Wavefunction sample() {
    // The arguments are occupied alpha, occupied beta, virtual alpha, virtual beta. That order
    // gives the block shapes below: the ab block runs over i in 2, j in 1, a in 2 and b in 3.
    Wavefunction w(2, 1, 2, 3);
    Tensor4 aa = zeros(2, 2, 2, 2), bb = zeros(1, 1, 3, 3), ab = zeros(2, 1, 2, 3);
    aa(0, 1, 0, 1) = 0.05;
    aa(1, 0, 1, 0) = 0.04;
    aa(0, 1, 1, 0) = -0.045;
    bb(0, 0, 2, 1) = 0.01;  // exactly the summary threshold: never listed there
    ab(1, 0, 1, 2) = -0.0525;
    ab(0, 0, 0, 0) = 0.2;
    ab(1, 0, 0, 1) = 0.003;
    w.set_t2_order_1(aa, bb, ab);
    return w;
}

}  // namespace

TEST(wavefunction, FreshRecord) {
    Wavefunction const w(2, 2, 3, 3);
    // Orders outside 1 to 3 must answer false as well, not throw.
    for (int k = -1; k <= 4; ++k) EXPECT_FALSE(w.has_amplitudes(k)) << k;
    // The reference determinant alone contributes exactly 1.
    EXPECT_EQ(w.norm_squared(3), 1.0);
    EXPECT_TRUE(w.dominant_amplitudes(0.0, 10).empty());
    std::ostringstream latex, summary;
    w.print_latex(latex, 5);
    EXPECT_EQ(latex.str(), "|Ψ⟩ = |Ψ_HF⟩  (no correlation)\n");
    w.print_summary(summary);
    EXPECT_EQ(summary.str(),
              "\n=== Wavefunction Summary ===\nOccupied α: 2, Virtual α: 3\n"
              "Occupied β: 2, Virtual β: 3\n\nAmplitudes stored:\n");
}

TEST(wavefunction, GetT2Table) {
    Wavefunction w(1, 1, 1, 1);
    Tensor4 const x = zeros(1, 1, 1, 1);
    // Only second order is stored, so the accepted cases for orders 1 and 3 show that a lookup
    // fails on a bad order or spin text, not on an empty block. Spin texts are matched exactly:
    // "AA" and "ba" are refused.
    w.set_t2_order_2(x, x, x);
    struct Case {
        int order;
        const char* spin;
        bool ok;
    };
    for (Case c : {Case{0, "aa", false}, Case{1, "AA", false}, Case{4, "ab", false},
                   Case{1, "ba", false}, Case{1, "aa", true}, Case{2, "ab", true},
                   Case{3, "bb", true}}) {
        std::string const text = thrown_text<std::runtime_error>([&] { w.get_t2(c.order, c.spin); });
        EXPECT_EQ(text, c.ok ? "<no exception>" : "Invalid order or spin in get_t2")
            << c.order << " " << c.spin;
    }
    // Comparing addresses proves that get_t2 returns the member itself and not a copy.
    EXPECT_EQ(&w.get_t2(2, "ab"), &w.t2_order2_ab);
    EXPECT_EQ(w.get_t2(3, "bb").size(), 0);  // not stored, still returned
    // Stored means that a block has elements, not that they differ from zero: these blocks hold
    // nothing but zeros.
    EXPECT_TRUE(w.has_amplitudes(2));
    EXPECT_FALSE(w.has_amplitudes(1));
}

TEST(wavefunction, NormSquaredOfHandMadeAmplitudes) {
    Wavefunction w = sample();
    // The squares add up to 0.04899025, which the golden summary prints as 1.048990 and 0.048990.
    double const first = 0.05 * 0.05 + 0.04 * 0.04 + 0.045 * 0.045 + 0.01 * 0.01 + 0.0525 * 0.0525 + 0.2 * 0.2 +
                         0.003 * 0.003;
    EXPECT_NEAR(w.norm_squared(1), 1.0 + first, 1e-15);
    EXPECT_EQ(w.norm_squared(0), 1.0);
    EXPECT_EQ(w.norm_squared(-3), 1.0);
    // Second order: only the ab block stored; elements outside the block's ranges (the
    // tensor may be larger) do not count.
    Tensor4 ab = zeros(3, 2, 2, 4);
    ab(1, 0, 1, 2) = 0.5;
    // Index i = 2 is past the two occupied alpha orbitals; if it were counted, the norm would rise
    // by 49.
    ab(2, 1, 1, 3) = 7.0;  // outside the ranges
    w.set_t2_order_2(Tensor4(), Tensor4(), ab);
    EXPECT_NEAR(w.norm_squared(2), 1.0 + first + 0.25, 1e-15);
    // Orders above 3 act like 3, and an order without stored blocks adds nothing to the sum.
    EXPECT_EQ(w.norm_squared(7), w.norm_squared(3));
    EXPECT_EQ(w.norm_squared(3), w.norm_squared(2));
}

TEST(wavefunction, ExtractionOrderAndStrictThreshold) {
    Wavefunction const w = sample();
    // Loop order i, j, a, b: (0,1,0,1) before (0,1,1,0) before (1,0,1,0).
    auto const aa = w.extract_from_tensor(w.t2_order1_aa, "aa", 0.0);
    // The comparison is strict, so even a threshold of 0.0 drops the zeros and leaves 3 of the 16
    // elements.
    ASSERT_EQ(aa.size(), 3u);
    EXPECT_EQ((std::vector<int>{aa[0].i, aa[0].j, aa[0].a, aa[0].b}), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ((std::vector<int>{aa[1].i, aa[1].j, aa[1].a, aa[1].b}), (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ((std::vector<int>{aa[2].i, aa[2].j, aa[2].a, aa[2].b}), (std::vector<int>{1, 0, 1, 0}));
    // |t| equal to the threshold is not extracted.
    EXPECT_TRUE(w.extract_from_tensor(w.t2_order1_bb, "bb", 0.01).empty());
    EXPECT_EQ(w.extract_from_tensor(w.t2_order1_bb, "bb", 0.0099).size(), 1u);
    // Unknown spin texts take the alpha-beta ranges and keep their label.
    auto const odd = w.extract_from_tensor(w.t2_order1_ab, "xy", 0.1);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].spin, "xy");
    EXPECT_EQ(odd[0].amplitude, 0.2);
    EXPECT_TRUE(w.extract_from_tensor(Tensor4(), "aa", 0.0).empty());
}

TEST(wavefunction, DominantOrderingAndTruncation) {
    Wavefunction const w = sample();
    auto const all = w.dominant_amplitudes(0.0, -1);
    // Three aa, one bb and three ab amplitudes; a count of -1 means no limit, whereas 0 returns
    // none.
    ASSERT_EQ(all.size(), 7u);
    for (std::size_t k = 1; k < all.size(); ++k)
        EXPECT_GE(std::abs(all[k - 1].amplitude), std::abs(all[k].amplitude)) << k;
    EXPECT_EQ(all[0].amplitude, 0.2);
    // Sorting goes by magnitude, but the sign is kept in the entry.
    EXPECT_EQ(all[1].amplitude, -0.0525);
    EXPECT_EQ(all.back().amplitude, 0.003);
    EXPECT_TRUE(w.dominant_amplitudes(0.0, 0).empty());
    EXPECT_EQ(w.dominant_amplitudes(0.0, 2).size(), 2u);
    EXPECT_EQ(w.dominant_amplitudes(0.01, -1).size(), 5u);  // 0.01 and 0.003 left out
    // Only first order is listed.
    Wavefunction second(1, 1, 1, 1);
    Tensor4 big = zeros(1, 1, 1, 1);
    big(0, 0, 0, 0) = 0.9;
    second.set_t2_order_2(big, big, big);
    EXPECT_TRUE(second.dominant_amplitudes(0.0, -1).empty());
}

TEST(wavefunction, ExcitationText) {
    Excitation const e{0, 1, 2, 3, -0.0525, "ab"};
    // The amplitude has four decimals, right-aligned in eight characters, so signed and unsigned
    // values line up in the summary.
    EXPECT_EQ(e.to_string(), " -0.0525  |Φ_{0,1}^{2,3}⟩(ab)");
    EXPECT_EQ((Excitation{4, 5, 10, 11, 0.2, "aa"}.to_string()), "  0.2000  |Φ_{4,5}^{10,11}⟩(aa)");
}

TEST(wavefunction, GoldenSummary) {
    Wavefunction w = sample();
    Tensor4 const x = zeros(2, 2, 2, 2);
    // A block of zeros is enough for the third-order tick, while second order gets no line. The
    // norm is unchanged by it.
    w.set_t2_order_3(x, Tensor4(), Tensor4());
    std::ostringstream os;
    w.print_summary(os);
    EXPECT_EQ(os.str(),
              "\n=== Wavefunction Summary ===\n"
              "Occupied α: 2, Virtual α: 2\n"
              "Occupied β: 1, Virtual β: 3\n"
              "\nAmplitudes stored:\n"
              "  ✓ First-order (MP2)\n"
              "  ✓ Third-order (MP4)\n"
              "\nWavefunction norm² (MP2): 1.048990\n"
              "Correlation contribution: 0.048990\n"
              "\nDominant excitations (|t| > 0.01):\n"
              "  Amplitude   Excitation\n"
              "  ---------   ----------\n"
              "    0.2000  |Φ_{0,0}^{0,0}⟩(ab)\n"
              "   -0.0525  |Φ_{1,0}^{1,2}⟩(ab)\n"
              "    0.0500  |Φ_{0,1}^{0,1}⟩(aa)\n"
              "   -0.0450  |Φ_{0,1}^{1,0}⟩(aa)\n"
              "    0.0400  |Φ_{1,0}^{1,0}⟩(aa)\n");
}

TEST(wavefunction, SummaryWithNothingAboveThreshold) {
    Wavefunction w(1, 1, 1, 1);
    Tensor4 t = zeros(1, 1, 1, 1);
    // The magnitude equals the summary threshold and the comparison is strict, so the list stays
    // empty although first order is stored.
    t(0, 0, 0, 0) = -0.01;
    w.set_t2_order_1(Tensor4(), Tensor4(), t);
    std::ostringstream os;
    w.print_summary(os);
    EXPECT_NE(os.str().find("  ---------   ----------\n  (None above threshold)\n"),
              std::string::npos);
    // The printer leaves its fixed format and precision on the caller's stream; print_latex
    // likewise leaves precision 3.
    EXPECT_TRUE(os.flags() & std::ios::fixed);
    EXPECT_EQ(os.precision(), 6);
}

TEST(wavefunction, GoldenLatex) {
    Wavefunction const w = sample();
    std::ostringstream two, none, all;
    w.print_latex(two, 2);
    // 0.0525 is stored just below 0.0525, so three decimals give 0.052.
    EXPECT_EQ(two.str(), "|Ψ⟩ = |Ψ_HF⟩ + 0.200 |Φ_{0,0}^{0,0}⟩(ab) - 0.052 |Φ_{1,0}^{1,2}⟩(ab) + ...\n");
    // A limit of 0 still prints the trailing dots because amplitudes exist, unlike the "(no
    // correlation)" text of an empty record.
    w.print_latex(none, 0);
    EXPECT_EQ(none.str(), "|Ψ⟩ = |Ψ_HF⟩ + ...\n");
    w.print_latex(all, -1);
    EXPECT_NE(all.str().find(" + 0.003 |Φ_{1,0}^{0,1}⟩(ab) + ...\n"), std::string::npos);
    EXPECT_EQ(all.precision(), 3);
}

TEST(wavefunction, UndersizedTensorRejected) {
    struct Case {
        const char* name;
        Tensor4 aa, bb, ab;
    };
    // Wavefunction(2, 1, 2, 3): aa 2x2x2x2, bb 1x1x3x3, ab 2x1x2x3.
    for (Case const& c : {Case{"aa short in i", zeros(1, 2, 2, 2), Tensor4(), Tensor4()},
                          Case{"bb short in b", Tensor4(), zeros(1, 1, 3, 2), Tensor4()},
                          Case{"ab short in a", Tensor4(), Tensor4(), zeros(2, 1, 1, 3)},
                          Case{"ab with aa's shape", Tensor4(), Tensor4(), zeros(2, 2, 2, 2)}}) {
        // A new sample for each case gives a known earlier state, so the checks after the loop can
        // tell a refused call from a partly applied one. The last case is roomy enough in j but
        // has only 2 of the 3 beta virtuals in b.
        Wavefunction w = sample();
        for (int order = 1; order <= 3; ++order) {
            auto set = [&] {
                if (order == 1) w.set_t2_order_1(c.aa, c.bb, c.ab);
                if (order == 2) w.set_t2_order_2(c.aa, c.bb, c.ab);
                if (order == 3) w.set_t2_order_3(c.aa, c.bb, c.ab);
            };
            EXPECT_EQ(thrown_text<std::invalid_argument>(set),
                      "Wavefunction: amplitude tensor smaller than its block")
                << c.name << " order " << order;
        }
        // Nothing was replaced.
        EXPECT_EQ(w.t2_order1_aa(0, 1, 0, 1), 0.05) << c.name;
        EXPECT_FALSE(w.has_amplitudes(2)) << c.name;
    }
    // Larger tensors and empty ones (any dimension 0: not stored) are accepted.
    Wavefunction w(2, 1, 2, 3);
    EXPECT_NO_THROW(w.set_t2_order_1(zeros(3, 3, 3, 3), Tensor4(), zeros(2, 1, 2, 3)));
    // The zero dimension makes this tensor empty, so it counts as not stored instead of too small.
    EXPECT_NO_THROW(w.set_t2_order_2(zeros(2, 0, 2, 2), Tensor4(), Tensor4()));
    EXPECT_FALSE(w.has_amplitudes(2));
}

// Without amplitudes the density is the reference determinant's, and nothing is announced.
TEST(wavefunction, DensityWithoutAmplitudesIsTheReference) {
    Wavefunction w(2, 2, 3, 3);
    CaptureStream err(std::cerr);
    Eigen::VectorXd want(5);
    // Two alpha plus two beta electrons fill the first two of five orbitals; the natural
    // occupations must come back in this same descending order.
    want << 2, 2, 0, 0, 0;
    EXPECT_EQ(nivra::foundation::compute_opdm(w), Eigen::MatrixXd(want.asDiagonal()));
    auto const [U, n] = nivra::foundation::compute_natural_orbitals(w);
    EXPECT_EQ(n, want);
    EXPECT_EQ(U.rows(), 5);
    EXPECT_EQ(err.str(), "");
    // One alpha electron more than beta, same orbitals: occupations 2, 1, 0.
    Wavefunction open(2, 1, 1, 2);
    Eigen::VectorXd d(3);
    d << 2, 1, 0;
    EXPECT_EQ(nivra::foundation::compute_opdm(open).diagonal(), d);
    // Alpha and beta orbital sets of different sizes have no common basis.
    EXPECT_THROW(nivra::foundation::compute_opdm(Wavefunction(2, 2, 3, 4)), std::invalid_argument);
}
