#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis_fixtures.hpp"
#include "nivra/ci/natural_orbitals.hpp"

using nivra::ci::Determinant;
using nivra::ci::NaturalOrbitalAnalysis;
using nivra::ci::NaturalOrbitalResult;

namespace {

NaturalOrbitalResult quiet_compute(NaturalOrbitalAnalysis const& a, int n) {
    cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
    return a.compute(n);
}

}  // namespace

TEST(NaturalOrbitals, TwoDeterminantPairOccupationsAreSquaredCoefficients) {
    // Ψ = a|Φ> + b|Φ(1α1β -> 2α2β)>, 4 orbitals, Φ = |0 1 | 0 1>. Each spin has natural
    // occupations 1 (orbital 0), a² (orbital 1), b² (orbital 2), 0 (orbital 3), and the
    // deviation from integers is 2·(min(a²,1-a²) + min(b²,1-b²)) = 4·min(a², b²).
    std::vector<Determinant> const dets = {Determinant({0, 1}, {0, 1}),
                                           Determinant({0, 2}, {0, 2})};
    for (double theta : {0.3, 1.1, -0.4}) {
        SCOPED_TRACE(theta);
        double const a = std::cos(theta), b = std::sin(theta);
        Eigen::VectorXd c(2);
        c << a, b;
        NaturalOrbitalAnalysis const noa(dets, c);
        NaturalOrbitalResult const r = quiet_compute(noa, 4);
        double const lo = std::min(a * a, b * b), hi = std::max(a * a, b * b);
        for (auto const* occ : {&r.occupations_alpha, &r.occupations_beta}) {
            ASSERT_EQ(occ->size(), 4);
            EXPECT_NEAR((*occ)(0), 0.0, 1e-14);
            EXPECT_NEAR((*occ)(1), lo, 1e-14);
            EXPECT_NEAR((*occ)(2), hi, 1e-14);
            EXPECT_NEAR((*occ)(3), 1.0, 1e-14);
        }
        EXPECT_NEAR(r.correlation_measure, 4.0 * lo, 1e-13);
        EXPECT_NEAR(r.total_alpha, 2.0, 1e-13);
        EXPECT_NEAR(r.total_beta, 2.0, 1e-13);
        // Per-spin occupations: nothing is above 1.95; 1, a², b² are "fractional".
        EXPECT_EQ(r.n_strongly_occupied, 0);
        EXPECT_EQ(r.n_fractional, 6);
        EXPECT_EQ(r.n_weakly_occupied, 2);
        // The natural orbital with occupation a² is orbital 1 (when a² > b²).
        if (a * a > b * b) {
            EXPECT_NEAR(std::abs(r.natural_orbitals_alpha(1, 2)), 1.0, 1e-12);
            EXPECT_NEAR(std::abs(r.natural_orbitals_beta(2, 1)), 1.0, 1e-12);
        }
    }
}

TEST(NaturalOrbitals, SingleDeterminantHasIntegerOccupations) {
    // Open shell: alpha {0, 1, 3}, beta {0}; 5 orbitals.
    std::vector<Determinant> const dets = {Determinant({0, 1, 3}, {0})};
    Eigen::VectorXd c(1);
    c << -1.0;  // the sign of a lone coefficient does not matter
    NaturalOrbitalAnalysis const noa(dets, c);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(5, A, B);
    Eigen::MatrixXd Aref = Eigen::MatrixXd::Zero(5, 5), Bref = Eigen::MatrixXd::Zero(5, 5);
    Aref(0, 0) = Aref(1, 1) = Aref(3, 3) = 1.0;
    Bref(0, 0) = 1.0;
    EXPECT_EQ(A, Aref);
    EXPECT_EQ(B, Bref);

    NaturalOrbitalResult const r = quiet_compute(noa, 5);
    EXPECT_EQ(r.correlation_measure, 0.0);
    EXPECT_EQ(r.n_strongly_occupied, 0);
    EXPECT_EQ(r.n_fractional, 4);  // occupied spin orbitals
    EXPECT_EQ(r.n_weakly_occupied, 6);
    EXPECT_DOUBLE_EQ(r.total_alpha, 3.0);
    EXPECT_DOUBLE_EQ(r.total_beta, 1.0);
}

TEST(NaturalOrbitals, RotatedDeterminantGivesProjectorDensities) {
    // One determinant in rotated orbitals, expanded over the full space of 5 orbitals
    // (3 alpha, 2 beta): the 1-RDMs must be the projectors on the occupied rotated
    // orbitals. Every single-excitation sign enters, and pairs excited in both spins
    // must not contribute.
    int const n = 5;
    auto const dets = cia_test::full_space(n, 3, 2);
    Eigen::MatrixXd const Ua = cia_test::orthogonal(n, 0.37);
    Eigen::MatrixXd const Ub = cia_test::orthogonal(n, 1.91);
    Eigen::VectorXd const c = cia_test::rotated_determinant(dets, Ua, Ub);
    ASSERT_NEAR(c.norm(), 1.0, 1e-12);
    NaturalOrbitalAnalysis const noa(dets, c);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(n, A, B);
    Eigen::MatrixXd const Pa = Ua.leftCols(3) * Ua.leftCols(3).transpose();
    Eigen::MatrixXd const Pb = Ub.leftCols(2) * Ub.leftCols(2).transpose();
    EXPECT_LT((A - Pa).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((B - Pb).cwiseAbs().maxCoeff(), 1e-12);

    NaturalOrbitalResult const r = quiet_compute(noa, n);
    EXPECT_NEAR(r.correlation_measure, 0.0, 1e-11);
}

TEST(NaturalOrbitals, SingleExcitationOffDiagonalSign) {
    // alpha {0,1,2} and {0,2,3} (1 -> 3, orbital 2 between: sign -1), beta unchanged.
    std::vector<Determinant> const dets = {Determinant({0, 1, 2}, {0}),
                                           Determinant({0, 2, 3}, {0})};
    Eigen::VectorXd c(2);
    c << 0.8, 0.6;
    NaturalOrbitalAnalysis const noa(dets, c);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(4, A, B);
    EXPECT_DOUBLE_EQ(A(1, 3), -0.48);
    EXPECT_DOUBLE_EQ(A(3, 1), -0.48);
    EXPECT_DOUBLE_EQ(A(1, 1), 0.64);
    EXPECT_DOUBLE_EQ(A(3, 3), 0.36);
    EXPECT_DOUBLE_EQ(B(0, 0), 1.0);
    EXPECT_EQ((B.array() != 0.0).count(), 1);
    // The single element itself, both ways round.
    EXPECT_EQ(noa.rdm_element(dets[0], dets[1], 3, 1, true), -1.0);
    EXPECT_EQ(noa.rdm_element(dets[1], dets[0], 1, 3, true), -1.0);
    EXPECT_EQ(noa.rdm_element(dets[0], dets[1], 1, 3, true), 0.0);
    EXPECT_EQ(noa.rdm_element(dets[0], dets[1], 3, 1, false), 0.0);
    // 0 -> 3 passes two occupied orbitals: +1.
    EXPECT_EQ(noa.rdm_element(Determinant({0, 1, 2}, {}), Determinant({1, 2, 3}, {}), 3, 0, true),
              1.0);
}

TEST(NaturalOrbitals, AlphaAndBetaExcitedTogetherGiveNoOffDiagonal) {
    std::vector<Determinant> const dets = {Determinant({0}, {1}), Determinant({2}, {3})};
    Eigen::VectorXd c(2);
    c << 0.6, 0.8;
    NaturalOrbitalAnalysis const noa(dets, c);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(4, A, B);
    Eigen::MatrixXd Aref = Eigen::MatrixXd::Zero(4, 4), Bref = Eigen::MatrixXd::Zero(4, 4);
    Aref(0, 0) = 0.36;
    Aref(2, 2) = 0.64;
    Bref(1, 1) = 0.36;
    Bref(3, 3) = 0.64;
    EXPECT_LT((A - Aref).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((B - Bref).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(NaturalOrbitals, TinyProductsAreCutEvenOnTheDiagonal) {
    // |c1 c1| = 1e-26 and |c0 c1| = 1e-13 are both below 1e-12.
    std::vector<Determinant> const dets = {Determinant({0}, {0}), Determinant({1}, {0})};
    Eigen::VectorXd c(2);
    c << 1.0, 1e-13;
    NaturalOrbitalAnalysis const noa(dets, c);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(2, A, B);
    Eigen::MatrixXd Aref = Eigen::MatrixXd::Zero(2, 2);
    Aref(0, 0) = 1.0;
    EXPECT_EQ(A, Aref);
}

TEST(NaturalOrbitals, OrbitalsAtOrAboveNAreDropped) {
    std::vector<Determinant> const dets = {Determinant({0, 3}, {0}), Determinant({1, 3}, {0})};
    Eigen::VectorXd c(2);
    c << 0.8, 0.6;
    NaturalOrbitalAnalysis const noa(dets, c);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(2, A, B);
    ASSERT_EQ(A.rows(), 2);
    EXPECT_DOUBLE_EQ(A(0, 0), 0.64);
    EXPECT_DOUBLE_EQ(A(1, 1), 0.36);
    EXPECT_DOUBLE_EQ(A(0, 1), 0.48);
    EXPECT_DOUBLE_EQ(A(1, 0), 0.48);
    NaturalOrbitalResult const r = quiet_compute(noa, 2);
    EXPECT_NEAR(r.total_alpha, 1.0, 1e-14);  // the electron in orbital 3 is not seen
    // Excitations out of the kept range drop out too.
    std::vector<Determinant> const far = {Determinant({0}, {}), Determinant({5}, {})};
    NaturalOrbitalAnalysis const noa2(far, c);
    noa2.build_1rdm(3, A, B);
    Eigen::MatrixXd Aref = Eigen::MatrixXd::Zero(3, 3);
    Aref(0, 0) = 0.8 * 0.8;
    EXPECT_EQ(A, Aref);
}

TEST(NaturalOrbitals, EmptyListAndCorrelationMeasure) {
    std::vector<Determinant> const dets;
    Eigen::VectorXd const c;
    NaturalOrbitalAnalysis const noa(dets, c);
    NaturalOrbitalResult const r = quiet_compute(noa, 3);
    EXPECT_EQ(r.occupations_alpha, Eigen::VectorXd::Zero(3));
    EXPECT_EQ(r.n_weakly_occupied, 6);
    EXPECT_EQ(r.correlation_measure, 0.0);

    Eigen::VectorXd v(5);
    v << 0.5, -0.5, 1.2, 1.9, 0.0;  // halfway cases round away from zero
    EXPECT_NEAR(noa.compute_correlation_measure(v), 0.5 + 0.5 + 0.2 + 0.1, 1e-15);
    EXPECT_EQ(noa.compute_correlation_measure(Eigen::VectorXd()), 0.0);
}

TEST(NaturalOrbitals, ShortCoefficientVectorIsRefused) {
    std::vector<Determinant> dets = {Determinant({0}, {0}), Determinant({1}, {0})};
    Eigen::VectorXd c(1);
    c << 1.0;
    std::string const text =
        "NaturalOrbitalAnalysis: coefficient vector shorter than determinant list";
    EXPECT_EQ(cia_test::thrown_text<std::invalid_argument>(
                  [&] { NaturalOrbitalAnalysis noa(dets, c); }),
              text);
    // A longer vector is fine; a list that grows after construction is caught on use.
    Eigen::VectorXd c2(2);
    c2 << 1.0, 0.0;
    NaturalOrbitalAnalysis const noa(dets, c2);
    dets.push_back(Determinant({2}, {0}));
    Eigen::MatrixXd A, B;
    EXPECT_EQ(cia_test::thrown_text<std::invalid_argument>([&] { noa.build_1rdm(3, A, B); }),
              text);
}

TEST(NaturalOrbitals, ComputeAndSummaryTexts) {
    std::vector<Determinant> const dets = {Determinant({0, 1}, {0, 1}),
                                           Determinant({0, 2}, {0, 2})};
    Eigen::VectorXd c(2);
    c << 0.8, -0.6;
    NaturalOrbitalAnalysis const noa(dets, c);
    cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
    NaturalOrbitalResult const r = noa.compute(4);
    r.print_summary();
    EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fixed);
    EXPECT_EQ(std::cout.precision(), 4);
    EXPECT_EQ(cap.str(),
              "\n=== Natural Orbital Analysis ===\n"
              "Orbitals: 4\n"
              "Determinants: 2\n\n"
              "Building 1-electron reduced density matrix...\n"
              "Diagonalizing 1-RDM...\n"
              "Natural orbital analysis complete.\n\n"
              "=== Natural Orbital Summary ===\n\n"
              "Total occupation (\u03b1): 2.000000\n"
              "Total occupation (\u03b2): 2.000000\n"
              "Total electrons:      4.000000\n\n"
              "Occupation character:\n"
              "  Strongly occupied (n > 1.95): 0\n"
              "  Fractional (0.05 < n < 1.95):  6\n"
              "  Weakly occupied (n < 0.05):    2\n\n"
              "Correlation measure: 1.4400\n"
              "  (deviation from integer occupations)\n"
              "  0.000 = Hartree-Fock\n"
              "  Larger = more electron correlation\n\n");
}

TEST(NaturalOrbitals, OccupationTable) {
    NaturalOrbitalResult r;
    r.occupations_alpha.resize(3);
    r.occupations_alpha << 0.0, 0.25, 1.0;
    r.occupations_beta.resize(3);
    r.occupations_beta << 0.125, 0.5, 0.75;
    std::string const head =
        "=== Natural Orbital Occupations ===\n\n"
        " Orbital     \u03b1 Occupation     \u03b2 Occupation     Total\n"
        "--------------------------------------------------------\n";
    std::string const row1 = "   1        1.000000        0.750000        1.750000\n";
    std::string const row2 = "   2        0.250000        0.500000        0.750000\n";
    std::string const row3 = "   3        0.000000        0.125000        0.125000\n";
    {
        cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        r.print_occupations(3);
        EXPECT_EQ(std::cout.precision(), 6);
        EXPECT_EQ(cap.str(), head + row1 + row2 + row3 + "\n");
    }
    {
        cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        r.print_occupations(10);
        EXPECT_EQ(cap.str(), head + row1 + row2 + row3 + "\n");
    }
    {
        cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        r.print_occupations(2);
        EXPECT_EQ(cap.str(), head + row1 + row2 + " ... (showing top 2 of 3 orbitals)\n\n");
    }
    {
        cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        r.print_occupations(0);
        EXPECT_EQ(cap.str(), head + " ... (showing top 0 of 3 orbitals)\n\n");
    }
}

TEST(NaturalOrbitals, SameOccupationsWithDifferentWordCountsAreDifferentDeterminants) {
    // Orbital 70 excited back to 1 leaves a zero second word: the occupations equal those
    // of |0 1 | 0>, but operator== sees two determinants and the pair contributes nothing,
    // so the density is a² + b² on the diagonal, not (a + b)².
    Determinant const one_word({0, 1}, {0});
    Determinant const two_words = Determinant({0, 70}, {0}).single_excite(70, 1, true);
    ASSERT_FALSE(one_word == two_words);
    std::vector<Determinant> const dets = {one_word, two_words};
    Eigen::VectorXd c(2);
    c << 0.8, 0.6;
    NaturalOrbitalAnalysis const noa(dets, c);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(2, A, B);
    EXPECT_NEAR(A(0, 0), 1.0, 1e-15);
    EXPECT_NEAR(A(1, 1), 1.0, 1e-15);
    EXPECT_NEAR(B(0, 0), 1.0, 1e-15);
    EXPECT_EQ(noa.rdm_element(one_word, two_words, 0, 0, true), 0.0);
}

TEST(NaturalOrbitals, DensityEqualsElementwiseDefinition) {
    // build_1rdm visits only pairs that can contribute (looked up, not scanned); it must
    // give the sum Σ_IJ Σ_pq c_I c_J rdm_element(D_I, D_J, p, q) over all pairs, up to
    // the order of summation.
    // The list mixes electron counts, a two-word determinant and a duplicate.
    auto dets = cia_test::full_space(4, 2, 1);
    dets.push_back(Determinant({0, 1, 2}, {0}));
    dets.push_back(Determinant({0, 65}, {1}));
    dets.push_back(Determinant({1, 65}, {1}));
    dets.push_back(dets[3]);
    Eigen::VectorXd c(dets.size());
    for (Eigen::Index i = 0; i < c.size(); ++i) c(i) = std::sin(2.1 * i + 0.4);
    c(5) = 1e-13;  // every product with it falls below the cut
    NaturalOrbitalAnalysis const noa(dets, c);
    int const n = 5;  // orbital 65 lies outside
    Eigen::MatrixXd A, B;
    noa.build_1rdm(n, A, B);
    Eigen::MatrixXd Aref = Eigen::MatrixXd::Zero(n, n), Bref = Eigen::MatrixXd::Zero(n, n);
    for (std::size_t I = 0; I < dets.size(); ++I)
        for (std::size_t J = 0; J < dets.size(); ++J) {
            double const w = c(I) * c(J);
            if (std::abs(w) < 1e-12) continue;
            for (int p = 0; p < n; ++p)
                for (int q = 0; q < n; ++q) {
                    Aref(p, q) += w * noa.rdm_element(dets[I], dets[J], p, q, true);
                    Bref(p, q) += w * noa.rdm_element(dets[I], dets[J], p, q, false);
                }
        }
    EXPECT_LT((A - Aref).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((B - Bref).cwiseAbs().maxCoeff(), 1e-12);
}
