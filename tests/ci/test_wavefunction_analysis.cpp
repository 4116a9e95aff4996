/*
 * Checks how WavefunctionAnalysis reads a CI vector: excitation levels against a reference,
 * weights per level, diagnostics, the ranking of determinants and the printed report. An object is
 * built from a determinant list and a coefficient vector matched by position, and the reference is
 * passed with each call that needs one, so the same object can be asked about different
 * references. Expected numbers are mostly squares of hand-picked coefficients. The print tests
 * capture std::cout and compare the text, and some also pin the number format that the call leaves
 * on the stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis_fixtures.hpp"
#include "nivra/ci/wavefunction_analysis.hpp"

using nivra::ci::Determinant;
using nivra::ci::WavefunctionAnalysis;

namespace {

// Reference |0 1 | 0 1> in 4 orbitals, with one determinant of each excitation level
// 1 to 4 (the quadruple 0,1 -> 2,3 in both spins).
struct Fixture {
    Determinant ref{{0, 1}, {0, 1}};
    // The order matters: the tests pair these entries by position with the expected levels and
    // with the coefficients.
    std::vector<Determinant> dets = {
        Determinant({0, 1}, {0, 1}),  // HF
        Determinant({0, 2}, {0, 1}),  // single (alpha)
        Determinant({0, 2}, {0, 3}),  // double: one alpha and one beta excitation
        Determinant({2, 3}, {0, 1}),  // double (alpha pair)
        Determinant({2, 3}, {0, 2}),  // triple
        Determinant({2, 3}, {2, 3}),  // quadruple
    };
};

}  // namespace

TEST(WavefunctionAnalysis, ExcitationLevelsAndLabels) {
    Fixture f;
    // Levels and labels do not depend on the coefficients, so zeros will do. The vector still
    // needs six entries, because the constructor refuses one shorter than the list.
    Eigen::VectorXd c = Eigen::VectorXd::Zero(6);
    WavefunctionAnalysis const wa(f.dets, c);
    // Alpha and beta excitations are added together, which is why the mixed pair at index 2 and
    // the alpha pair at index 3 both have level 2.
    std::vector<int> const expected = {0, 1, 2, 2, 3, 4};
    for (std::size_t i = 0; i < f.dets.size(); ++i) {
        EXPECT_EQ(wa.excitation_level(f.dets[i], f.ref), expected[i]) << i;
    }
    // Counted over the first argument's orbitals: an extra electron in d counts, one
    // missing from d does not.
    Determinant const plus({0, 1, 2}, {0, 1});
    EXPECT_EQ(wa.excitation_level(plus, f.ref), 1);
    // With unequal electron numbers the level depends on the argument order. Every orbital of ref
    // is also in plus, which gives 0, while the reverse call above finds the extra alpha orbital 2
    // and gives 1.
    EXPECT_EQ(wa.excitation_level(f.ref, plus), 0);

    // Values outside 0 to 4, negative ones included, fall back to "H" instead of raising an error.
    std::vector<std::pair<int, std::string>> const labels = {
        {0, "HF"}, {1, "S"}, {2, "D"}, {3, "T"}, {4, "Q"}, {5, "H"}, {-1, "H"}, {99, "H"}};
    for (auto const& [level, text] : labels) EXPECT_EQ(wa.excitation_type_string(level), text);
}

TEST(WavefunctionAnalysis, CompositionAndDiagnostics) {
    Fixture f;
    Eigen::VectorXd c(6);
    // By position the weights are HF 0.81, singles 0.01, doubles 0.04 + 0.09 = 0.13, triples 0.01
    // and quadruples 0.04. The total of 1 makes weights and fractions agree in this first part.
    c << 0.9, -0.1, 0.2, -0.3, 0.1, 0.2;  // squares sum to 0.81+0.01+0.04+0.09+0.01+0.04 = 1
    WavefunctionAnalysis const wa(f.dets, c);
    auto const comp = wa.analyze_excitation_composition(f.ref);
    EXPECT_EQ(comp.n_hf, 1);
    EXPECT_EQ(comp.n_singles, 1);
    EXPECT_EQ(comp.n_doubles, 2);
    EXPECT_EQ(comp.n_triples, 1);
    // Quadruples have no field of their own; they are counted as higher.
    EXPECT_EQ(comp.n_higher, 1);
    EXPECT_NEAR(comp.weight_hf, 0.81, 1e-15);
    EXPECT_NEAR(comp.weight_singles, 0.01, 1e-15);
    EXPECT_NEAR(comp.weight_doubles, 0.13, 1e-15);
    EXPECT_NEAR(comp.weight_triples, 0.01, 1e-15);
    EXPECT_NEAR(comp.weight_higher, 0.04, 1e-15);
    EXPECT_NEAR(comp.percent_doubles, 13.0, 1e-12);

    auto const d = wa.compute_diagnostics(f.ref);
    EXPECT_NEAR(d.hf_weight, 0.81, 1e-15);
    // Here this is the square root of the singles weight, √0.01 = 0.1. The next value is the root
    // of the doubles weight, √0.13, or about 0.361.
    EXPECT_NEAR(d.t1_diagnostic, 0.1, 1e-15);
    EXPECT_NEAR(d.d1_diagnostic, std::sqrt(0.13), 1e-15);
    EXPECT_NEAR(d.leading_weight, 0.81, 1e-15);
    // 0.81 is below both cut-offs: 0.9 for this flag and 0.85 for leaving "moderate".
    EXPECT_FALSE(d.single_reference);
    EXPECT_EQ(d.multireference_character, "strong");

    // Percentages are relative to the actual total weight.
    Eigen::VectorXd const c2 = 2.0 * c;
    WavefunctionAnalysis const wa2(f.dets, c2);
    EXPECT_NEAR(wa2.analyze_excitation_composition(f.ref).percent_hf, 81.0, 1e-12);
}

TEST(WavefunctionAnalysis, DiagnosticThresholdsAreStrict) {
    // hf_weight values just below and just above 0.95, 0.9 and 0.85 (no double squares
    // to exactly these numbers; the comments give c²).
    struct Case {
        double c0;
        bool single_reference;
        char const* character;
    };
    // The flag and the word use different limits. The word changes at 0.95 and 0.85, the flag at
    // 0.9, so the second and third rows are "moderate" and yet single-reference. Each pair of rows
    // sits a few rounding steps to either side of one limit, so even a small shift of a limit
    // breaks a row.
    std::vector<Case> const cases = {
        {0.9746794344808964, true, "single"},     // 0.9500000000000001
        {0.9746794344808963, true, "moderate"},   // 0.9499999999999998
        {0.9486832980505139, true, "moderate"},   // 0.9000000000000001
        {0.9486832980505138, false, "moderate"},  // 0.8999999999999999
        {0.9219544457292888, false, "moderate"},  // 0.8500000000000001
        {0.9219544457292886, false, "strong"},    // 0.8499999999999999
        {1.0, true, "single"},
    };
    Determinant const ref({0}, {0});
    // The reference is placed second, so its weight has to be found by comparing determinants and
    // not by taking entry 0.
    std::vector<Determinant> const dets = {Determinant({1}, {0}), ref};
    for (auto const& k : cases) {
        SCOPED_TRACE(k.c0);
        Eigen::VectorXd c(2);
        // The first coefficient supplies the remaining weight, which keeps the vector normalised
        // up to rounding.
        c << std::sqrt(1.0 - k.c0 * k.c0), k.c0;
        WavefunctionAnalysis const wa(dets, c);
        auto const d = wa.compute_diagnostics(ref);
        // Compared exactly on purpose: a difference in the last digits could carry the weight
        // across the limit that the row is meant to probe.
        EXPECT_EQ(d.hf_weight, k.c0 * k.c0);
        EXPECT_EQ(d.single_reference, k.single_reference);
        EXPECT_EQ(d.multireference_character, k.character);
    }
    // A reference that is not in the list.
    Eigen::VectorXd c(2);
    c << 0.6, 0.8;
    WavefunctionAnalysis const wa(dets, c);
    // A reference missing from the list is no error. It has weight 0, which falls into the lowest
    // class.
    auto const d = wa.compute_diagnostics(Determinant({2}, {2}));
    EXPECT_EQ(d.hf_weight, 0.0);
    EXPECT_FALSE(d.single_reference);
    EXPECT_EQ(d.multireference_character, "strong");
}

TEST(WavefunctionAnalysis, LeadingWeightWalksWholeVector) {
    // The vector may be longer than the list; leading_weight looks at all of it.
    std::vector<Determinant> const dets = {Determinant({0}, {0})};
    Eigen::VectorXd c(3);
    c << 0.5, -0.7, 0.1;
    WavefunctionAnalysis const wa(dets, c);
    // The largest square is (-0.7)² = 0.49, at index 1, although the list has only one
    // determinant. Looking only at listed determinants would give 0.25. The sign plays no part.
    EXPECT_NEAR(wa.compute_diagnostics(dets[0]).leading_weight, 0.49, 1e-15);
}

TEST(WavefunctionAnalysis, DominantDeterminants) {
    std::vector<Determinant> const dets = {Determinant({0}, {0}), Determinant({1}, {0}),
                                           Determinant({2}, {0}), Determinant({0}, {1}),
                                           Determinant({0}, {2})};
    Eigen::VectorXd c(5);
    // The squares are all different, so the ranking has no ties: 0.8, 0.5, 0.3, 0.1, 0.05 in
    // magnitude gives the indices 1, 3, 2, 0, 4.
    c << 0.1, -0.8, 0.3, 0.5, -0.05;
    WavefunctionAnalysis const wa(dets, c);
    std::vector<int> const order = {1, 3, 2, 0, 4};
    // Zero and negative counts mean no limit, and a count above the list size is cut to the five
    // entries that exist.
    for (int n : {0, -1, 5, 6}) {
        auto const all = wa.get_dominant_determinants(n);
        ASSERT_EQ(all.size(), 5u) << n;
        for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(all[k].index, order[k]);
    }
    // The cut comes after sorting: the result holds indices 1 and 3, not the first two of the
    // list.
    auto const two = wa.get_dominant_determinants(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].index, 1);
    // The coefficient keeps its sign; only the weight is squared.
    EXPECT_EQ(two[0].coefficient, -0.8);
    EXPECT_EQ(two[0].weight, 0.8 * 0.8);
    EXPECT_TRUE(two[0].determinant == dets[1]);
    // The label and tag come back empty and zero from this call, so a caller cannot read anything
    // from them.
    EXPECT_EQ(two[0].label, "");
    EXPECT_EQ(two[0].tag, 0);
    EXPECT_EQ(two[1].index, 3);
}

TEST(WavefunctionAnalysis, ShortCoefficientVectorIsRefused) {
    std::vector<Determinant> const dets = {Determinant({0}, {0}), Determinant({1}, {0})};
    // One coefficient for two determinants would leave the second without a value, so the
    // constructor throws. The opposite case, a vector longer than the list, is accepted, as the
    // leading-weight test shows.
    Eigen::VectorXd const c = Eigen::VectorXd::Ones(1);
    EXPECT_EQ(cia_test::thrown_text<std::invalid_argument>(
                  [&] { WavefunctionAnalysis wa(dets, c); }),
              "WavefunctionAnalysis: coefficient vector shorter than determinant list");
}

TEST(WavefunctionAnalysis, EmptyList) {
    std::vector<Determinant> const dets;
    Eigen::VectorXd c(1);
    c << 0.5;
    WavefunctionAnalysis const wa(dets, c);
    Determinant const ref({0}, {0});
    auto const comp = wa.analyze_excitation_composition(ref);
    EXPECT_EQ(comp.n_hf + comp.n_singles + comp.n_doubles + comp.n_triples + comp.n_higher, 0);
    // No determinant adds any weight, so the percentage is 0 / 0, which is NaN. Callers that may
    // hold an empty list have to expect this.
    EXPECT_TRUE(std::isnan(comp.percent_hf));
    EXPECT_TRUE(wa.get_dominant_determinants(3).empty());
    auto const d = wa.compute_diagnostics(ref);
    EXPECT_EQ(d.hf_weight, 0.0);
    EXPECT_EQ(d.t1_diagnostic, 0.0);
    // The leading weight is taken from the coefficient vector, so it is 0.5² = 0.25 even though no
    // determinant is listed.
    EXPECT_EQ(d.leading_weight, 0.25);
}

TEST(WavefunctionAnalysis, FullAnalysisOfPureReferenceText) {
    Determinant const ref({0, 1}, {0});
    std::vector<Determinant> const dets = {ref};
    Eigen::VectorXd c(1);
    c << 1.0;
    WavefunctionAnalysis const wa(dets, c);
    auto const d = wa.compute_diagnostics(ref);
    EXPECT_EQ(d.hf_weight, 1.0);
    EXPECT_EQ(d.t1_diagnostic, 0.0);
    EXPECT_EQ(d.d1_diagnostic, 0.0);
    EXPECT_EQ(d.leading_weight, 1.0);
    EXPECT_TRUE(d.single_reference);
    EXPECT_EQ(d.multireference_character, "single");

    // Text written to std::cout from here on goes into cap, and str() returns it for the
    // comparison.
    cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
    wa.print_full_analysis(ref);
    // The call leaves fixed notation and six decimals set on the stream. The composition table in
    // the middle prints four decimals, so the dominant-determinant table after it has to set six
    // again.
    EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fixed);
    EXPECT_EQ(std::cout.precision(), 6);
    // The whole report is compared, spacing included. Only levels that hold a determinant get a
    // row, so HF stands alone here. Each orbital index is followed by a space, which is why the
    // occupation ends in "0 " before the line break.
    EXPECT_EQ(cap.str(),
              "\n========================================\n"
              "  CI Wavefunction Analysis\n"
              "========================================\n"
              "\nTotal determinants: 1\n"
              "\n--- CI Diagnostics ---\n\n"
              "HF weight:         1.000000 (100.000000%)\n"
              "Leading det weight: 1.000000\n"
              "T1 diagnostic:     0.000000\n"
              "D1 diagnostic:     0.000000\n\n"
              "Multireference character: single\n"
              "\u2705 Single-reference appropriate (HF weight > 0.90)\n"
              "\n=== Excitation Composition ===\n\n"
              " Type        Count      Weight      Percentage\n"
              "------------------------------------------------\n"
              " HF              1      1.0000    100.0000%\n"
              "------------------------------------------------\n"
              " Total           1      1.0000    100.0000%\n\n"
              "\n=== Dominant Determinants ===\n\n"
              " Rank   Index    Coefficient      Weight      Occupation (\u03b1|\u03b2)\n"
              "----------------------------------------------------------------\n"
              "   1       0        1.000000      1.000000  0 1 | 0 \n"
              "\n"
              "========================================\n\n");
}

TEST(WavefunctionAnalysis, PrintedTablesOfMixedWavefunction) {
    // Unnormalised on purpose: the total row still shows 1.0000 and 100.0000%.
    Determinant const ref({0}, {0});
    std::vector<Determinant> const dets = {ref, Determinant({1}, {1}), Determinant(std::vector<int>{}, std::vector<int>{})};
    Eigen::VectorXd c(3);
    // The weights are 0.25, 0.25 and 0, in total 0.5. The table prints the raw weight 0.2500 but
    // the share 50 %, since percentages are divided by that total.
    c << 0.5, -0.5, 0.0;
    WavefunctionAnalysis const wa(dets, c);
    {
        // The capture lives in its own block, so the output of the next print call starts with an
        // empty buffer.
        cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        wa.print_excitation_composition(ref);
        // Printed alone, the composition table leaves four decimals on the stream, unlike the full
        // report, which ends with six.
        EXPECT_EQ(std::cout.precision(), 4);
        // The empty determinant has no orbitals outside ref: level 0, counted as HF.
        EXPECT_EQ(cap.str(),
                  "\n=== Excitation Composition ===\n\n"
                  " Type        Count      Weight      Percentage\n"
                  "------------------------------------------------\n"
                  " HF              2      0.2500     50.0000%\n"
                  " Doubles         1      0.2500     50.0000%\n"
                  "------------------------------------------------\n"
                  " Total           3      1.0000    100.0000%\n\n");
    }
    {
        cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        // Asking for two rows drops the third determinant, whose weight is 0.
        wa.print_dominant_determinants(2);
        std::string const out = cap.str();
        std::string const head =
            "\n=== Dominant Determinants ===\n\n"
            " Rank   Index    Coefficient      Weight      Occupation (\u03b1|\u03b2)\n"
            "----------------------------------------------------------------\n";
        // Equal weights may come in either order.
        std::string const r0 = "       0        0.500000      0.250000  0 | 0 \n";
        // The row texts leave out the rank, because either determinant may come first; the rank is
        // put in front when the two possible outputs are assembled below.
        std::string const r1 = "       1       -0.500000      0.250000  1 | 1 \n";
        bool const ok = out == head + "   1" + r0 + "   2" + r1 + "\n" ||
                        out == head + "   1" + r1 + "   2" + r0 + "\n";
        EXPECT_TRUE(ok) << out;
    }
    {
        cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        wa.print_full_analysis(ref);
        // Only this fragment is searched for, since the tied determinants further down may be
        // printed in either order. The HF weight of 0.25 lies below 0.85, which gives "strong",
        // and below 0.9, which selects the multireference line.
        EXPECT_NE(cap.str().find("\nMultireference character: strong\n"
                                 "\u26A0\uFE0F  Multireference needed (HF weight < 0.90)\n"),
                  std::string::npos)
            << cap.str();
    }
}
