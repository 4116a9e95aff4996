/*
 * Checks the size-consistency corrections for truncated CI energies against values worked by hand,
 * then their accepted ranges, error texts and diagnostics. The corrections are static functions
 * that take a correlated energy, a reference energy and either the reference coefficient c0 or a
 * list of coefficients. Their common ingredient is the missing weight 1 - c0², so the sign of c0
 * has no effect on an energy. The energy functions throw on input outside their range, whereas the
 * reliability test and the diagnostic message classify even c0 = 0 without throwing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "nivra/ci/size_consistency.hpp"
#include "common/test_support.hpp"

using nivra::ci::SizeConsistencyCorrection;
using test_support::thrown_text;

TEST(SizeConsistency, DavidsonQHandValues) {
    // (1 - 0.95²)(-1.1 + 1.0) = 0.0975 * -0.1, worked by hand.
    for (double c0 : {0.95, -0.95}) {
        // Both signs of c0 must give the same result, as only its square enters.
        EXPECT_NEAR(SizeConsistencyCorrection::davidson_q_correction(-1.1, -1.0, c0), -0.00975,
                    1e-15);
        // The corrected total is the CISD energy plus the correction: -1.1 - 0.00975 = -1.10975.
        EXPECT_NEAR(SizeConsistencyCorrection::cisd_plus_q(-1.1, -1.0, c0), -1.10975, 1e-15);
    }
    // A pure reference needs no correction.
    EXPECT_EQ(SizeConsistencyCorrection::davidson_q_correction(-1.1, -1.0, 1.0), 0.0);
}

TEST(SizeConsistency, RenormalizedQWithOneWeightIsDavidsonQ) {
    // A one-element list must reduce to the plain formula; for 0.3 both give (1 - 0.09) * -0.3 =
    // -0.273.
    for (double c0 : {0.95, -0.7, 0.3, 1.0}) {
        EXPECT_DOUBLE_EQ(SizeConsistencyCorrection::renormalized_q_correction(-2.3, -2.0, {c0}),
                         SizeConsistencyCorrection::davidson_q_correction(-2.3, -2.0, c0));
    }
    // Two reference determinants 0.8 and 0.5: weight 0.89, hand value 0.11 * -0.3.
    EXPECT_NEAR(SizeConsistencyCorrection::renormalized_q_correction(-2.3, -2.0, {0.8, 0.5}),
                -0.033, 1e-15);
    // No lower bound on the weights here, unlike davidson_q_correction.
    EXPECT_NEAR(SizeConsistencyCorrection::renormalized_q_correction(-2.3, -2.0, {0.0}), -0.3,
                1e-15);
}

// The missing weight enters squared: 0.0975² = 0.00950625, times 0.75 and -0.1 is about -0.000713,
// much smaller than the -0.00975 of Davidson +Q.
TEST(SizeConsistency, QcisdUsesSquareOfOneMinusWeight) {
    // -1.1 + 0.75 * 0.0975² * (-0.1), by hand.
    EXPECT_NEAR(SizeConsistencyCorrection::qcisd_approximation(-1.1, -1.0, 0.95, 0.75),
                -1.1 - 0.75 * 0.0975 * 0.0975 * 0.1, 1e-15);
    // The upper limit of the scaling factor belongs to the allowed range.
    EXPECT_NO_THROW(SizeConsistencyCorrection::qcisd_approximation(-1.1, -1.0, 0.95, 2.0));
}

TEST(SizeConsistency, SizeConsistencyError) {
    // The error is the energy of the n-fold system minus n times that of one copy. Doubling is
    // exact in binary floating point, so -2.34 - 2 * (-1.17) is exactly zero.
    EXPECT_EQ(SizeConsistencyCorrection::size_consistency_error(-1.17, -2.34, 2), 0.0);
    // Here -3.01 - 3 * (-1.0) = -0.01; a negative result means the combined system lies below the
    // separate copies.
    EXPECT_NEAR(SizeConsistencyCorrection::size_consistency_error(-1.0, -3.01, 3), -0.01, 1e-14);
}

TEST(SizeConsistency, BoundsOnC0AreStrict) {
    // Exactly on the bounds is accepted.
    EXPECT_NO_THROW(SizeConsistencyCorrection::davidson_q_correction(-1.1, -1.0, 1e-10));
    // A magnitude slightly above 1 is tolerated, which leaves room for rounding in a normalized
    // wavefunction.
    EXPECT_NO_THROW(SizeConsistencyCorrection::davidson_q_correction(-1.1, -1.0, 1.000001));
    // The upper bound applies to |c0|, so the negative limit is accepted as well.
    EXPECT_NO_THROW(SizeConsistencyCorrection::davidson_q_correction(-1.1, -1.0, -1.000001));
    EXPECT_NO_THROW(SizeConsistencyCorrection::qcisd_approximation(-1.1, -1.0, 1e-10, 1.0));
    EXPECT_NO_THROW(SizeConsistencyCorrection::qcisd_approximation(-1.1, -1.0, 1.000001, 1.0));
    // The squares sum to 1 + 1e-8, so the weight sum has a tolerance above 1 too.
    EXPECT_NO_THROW(SizeConsistencyCorrection::renormalized_q_correction(-1.1, -1.0, {1.0, 1e-4}));
}

TEST(SizeConsistency, ErrorTexts) {
    // The texts are compared in full, so rewording a message in the implementation means changing
    // it here too.
    std::string const small =
        "SizeConsistencyCorrection::davidson_q_correction: HF coefficient c0 is too small "
        "(nearly zero). Davidson +Q is not applicable for highly multi-reference systems.";
    std::string const big =
        "SizeConsistencyCorrection::davidson_q_correction: HF coefficient |c0| > 1.0, which is "
        "unphysical. Check wavefunction normalization.";
    std::string const bad_c0 =
        "SizeConsistencyCorrection::qcisd_approximation: Invalid HF coefficient c0";
    std::string const bad_k =
        "SizeConsistencyCorrection::qcisd_approximation: Scaling factor k should be in range (0, "
        "2]. Typical value: 0.75";
    using SCC = SizeConsistencyCorrection;
    EXPECT_EQ(thrown_text<std::runtime_error>([] { SCC::davidson_q_correction(-1, -1, 0.0); }),
              small);
    // Just below the 1e-10 that the bounds test accepts, so a value need not be exactly zero to be
    // refused.
    EXPECT_EQ(thrown_text<std::runtime_error>([] { SCC::davidson_q_correction(-1, -1, 9e-11); }),
              small);
    // cisd_plus_q reports the text of davidson_q_correction, so callers see that name even though
    // they called the other function. The value lies just beyond the accepted -1.000001.
    EXPECT_EQ(thrown_text<std::runtime_error>([] { SCC::cisd_plus_q(-1, -1, -1.0000011); }), big);
    EXPECT_EQ(thrown_text<std::runtime_error>([] { SCC::qcisd_approximation(-1, -1, 0.0, 0.75); }),
              bad_c0);
    EXPECT_EQ(thrown_text<std::runtime_error>([] { SCC::qcisd_approximation(-1, -1, 1.1, 0.75); }),
              bad_c0);
    // A refused c0 is reported before a refused k.
    EXPECT_EQ(thrown_text<std::runtime_error>([] { SCC::qcisd_approximation(-1, -1, 2.0, 0.0); }),
              bad_c0);
    // c0 = 0.9 is valid, so only k can cause the error. Zero is excluded from the range, while 2
    // is included. A bad k raises invalid_argument, unlike a bad c0, which raises runtime_error.
    EXPECT_EQ(thrown_text<std::invalid_argument>([] { SCC::qcisd_approximation(-1, -1, 0.9, 0.0); }),
              bad_k);
    EXPECT_EQ(
        thrown_text<std::invalid_argument>([] { SCC::qcisd_approximation(-1, -1, 0.9, 2.0001); }),
        bad_k);
    // The number of copies is refused as an argument error, before any meaningful comparison of
    // the energies is possible.
    EXPECT_EQ(thrown_text<std::invalid_argument>([] { SCC::size_consistency_error(-1, -2, 0); }),
              "SizeConsistencyCorrection::size_consistency_error: Number of copies n must be "
              "positive");
    // An empty list is an error, whereas the list {0.0} tested earlier is valid and gives the full
    // energy difference.
    EXPECT_EQ(thrown_text<std::invalid_argument>([] { SCC::renormalized_q_correction(-1, -1, {}); }),
              "SizeConsistencyCorrection::renormalized_q_correction: Reference weights vector is "
              "empty");
    // The squares sum to 0.64 + 0.49 = 1.13, well past the tolerance, although each coefficient
    // alone would be acceptable.
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [] { SCC::renormalized_q_correction(-1, -1, {0.8, 0.7}); }),
              "SizeConsistencyCorrection::renormalized_q_correction: Sum of squared reference "
              "weights > 1.0, check normalization");
}

TEST(SizeConsistency, DiagnosticBandsAndReliability) {
    // c0 values chosen so that c0² falls just on either side of each band edge;
    // 0.99498743710662 squares to exactly 0.99 in double precision, while no double
    // squares to exactly 0.9 or 0.8.
    std::string const warn = "  Status: \u26A0\uFE0F  WARNING - Almost pure HF reference\n";
    // Each status string includes its line end, so the search below matches up to the end of the
    // status line.
    std::string const ok = "  Status: ✅ RELIABLE - Single-reference character\n";
    std::string const caution =
        "  Status: \u26A0\uFE0F  CAUTION - Moderate multi-reference character\n";
    std::string const bad = "  Status: ❌ UNRELIABLE - Strong multi-reference character\n";
    // The expected status and the expected reliability flag are separate fields because they do
    // not always agree. At a weight of exactly 0.99 the message says RELIABLE, while
    // is_davidson_q_reliable returns false: its upper bound is strict, but the message band
    // includes that edge.
    struct Case {
        double c0;
        std::string status;
        bool reliable;
    };
    std::vector<Case> const cases = {
        {1.0, warn, false},
        {0.995, warn, false},               // w = 0.990025
        {0.99498743710662, ok, false},      // w = 0.99 exactly
        {0.95, ok, true},
        {-0.95, ok, true},
        {0.948683298050514, ok, true},      // w = 0.9000000000000004
        {0.9486832980505138, caution, false},  // w = 0.8999999999999999
        {std::sqrt(0.85), caution, false},
        {0.894427190999916, caution, false},   // w = 0.8000000000000002
        {0.8944271909999159, bad, false},      // w = 0.7999999999999999
        {std::sqrt(0.5), bad, false},
        {0.0, bad, false},
    };
    // The neighbouring table values differ only in their last digits, so computing the weight in
    // another way, or in lower precision, can move a case across a band edge.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.c0);
        EXPECT_EQ(SizeConsistencyCorrection::is_davidson_q_reliable(c.c0), c.reliable);
        std::string const msg = SizeConsistencyCorrection::get_diagnostic_message(c.c0);
        EXPECT_NE(msg.find(c.status), std::string::npos) << msg;
    }
}

TEST(SizeConsistency, DiagnosticMessageBytes) {
    // The message keeps the sign of the coefficient but classifies by its square, 0.9025.
    EXPECT_EQ(SizeConsistencyCorrection::get_diagnostic_message(-0.95),
              "Davidson +Q Diagnostic:\n"
              "  HF coefficient: c\u2080 = -0.95\n"
              "  HF weight: c\u2080\u00B2 = 0.9025\n\n"
              "  Status: \u2705 RELIABLE - Single-reference character\n"
              "  Recommendation: Davidson +Q correction is appropriate.\n"
              "                  Expect good agreement with higher-order methods.\n");
    // Numbers appear with six significant digits, so the coefficient is shortened to 0.994987. The
    // band is chosen from the unrounded weight, not from the printed one.
    EXPECT_EQ(SizeConsistencyCorrection::get_diagnostic_message(0.99498743710662),
              "Davidson +Q Diagnostic:\n"
              "  HF coefficient: c\u2080 = 0.994987\n"
              "  HF weight: c\u2080\u00B2 = 0.99\n\n"
              "  Status: \u2705 RELIABLE - Single-reference character\n"
              "  Recommendation: Davidson +Q correction is appropriate.\n"
              "                  Expect good agreement with higher-order methods.\n");
    EXPECT_EQ(SizeConsistencyCorrection::get_diagnostic_message(1.0),
              "Davidson +Q Diagnostic:\n"
              "  HF coefficient: c\u2080 = 1\n"
              "  HF weight: c\u2080\u00B2 = 1\n\n"
              "  Status: \xE2\x9A\xA0\xEF\xB8\x8F  WARNING - Almost pure HF reference\n"
              "  Recommendation: Davidson +Q correction is negligible.\n"
              "                  System is weakly correlated, CISD should be sufficient.\n");
    // A weight of 0.25 is far below the 0.8 edge, so the recommendation changes to other methods.
    EXPECT_EQ(SizeConsistencyCorrection::get_diagnostic_message(0.5),
              "Davidson +Q Diagnostic:\n"
              "  HF coefficient: c\u2080 = 0.5\n"
              "  HF weight: c\u2080\u00B2 = 0.25\n\n"
              "  Status: \u274C UNRELIABLE - Strong multi-reference character\n"
              "  Recommendation: DO NOT use Davidson +Q correction.\n"
              "                  Use MRCI, CASPT2, or DMRG instead.\n");
    // The band edges apply to the weight, not the coefficient: 0.9 squares to 0.81, which falls
    // between 0.8 and 0.9 and so gives CAUTION.
    EXPECT_EQ(SizeConsistencyCorrection::get_diagnostic_message(0.9),
              "Davidson +Q Diagnostic:\n"
              "  HF coefficient: c\u2080 = 0.9\n"
              "  HF weight: c\u2080\u00B2 = 0.81\n\n"
              "  Status: \xE2\x9A\xA0\xEF\xB8\x8F  CAUTION - Moderate multi-reference character\n"
              "  Recommendation: Davidson +Q may be qualitatively useful,\n"
              "                  but consider MRCI or CASPT2 for accuracy.\n");
}
