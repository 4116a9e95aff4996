// TransitionDensity::compute_1tdm on small analytic wavefunctions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "analysis_fixtures.hpp"
#include "nivra/ci/natural_orbitals.hpp"
#include "nivra/ci/transition_density.hpp"

using nivra::ci::Determinant;
using nivra::ci::TransitionDensity;

namespace {
// Eigen stores a dense vector contiguously, so the pointer range from data() to data() + size()
// covers the coefficients in order. The result is an independent copy in the std::vector form that
// the tests below hand to compute_1tdm.
std::vector<double> as_list(Eigen::VectorXd const& v) {
    return std::vector<double>(v.data(), v.data() + v.size());
}
}  // namespace

TEST(TransitionDensity1TDM, SingleDeterminantDensity) {
    // Doubly occupied 0 and 2, singly (alpha) occupied 3, 5 orbitals.
    std::vector<Determinant> const dets = {Determinant({0, 2, 3}, {0, 2})};
    // Bra and ket are the same single determinant with coefficient 1, so T reduces to the
    // spin-summed occupation numbers: 1 + 1 for orbitals 0 and 2, 1 for orbital 3, and 0 for
    // orbitals 1 and 4. These are exact in floating point, which is why the comparison needs no
    // tolerance.
    Eigen::MatrixXd const T = TransitionDensity::compute_1tdm({1.0}, {1.0}, dets, 5);
    Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(5, 5);
    ref(0, 0) = 2.0;
    ref(2, 2) = 2.0;
    ref(3, 3) = 1.0;
    EXPECT_EQ(T, ref);
}

TEST(TransitionDensity1TDM, SingleExcitationElementAndSign) {
    // D_J = alpha {0,1,2} (ket), D_I = alpha {0,2,3} (bra): electron 1 -> 3, with the
    // occupied orbital 2 of D_J in between, so T(3,1) = -b(I) k(J).
    std::vector<Determinant> const dets = {Determinant({0, 2, 3}, {1}), Determinant({0, 1, 2}, {1})};
    // Bra coefficients come first, then ket. Only the pair I = 0, J = 1 has a nonzero product, 0.5
    // * 0.7 = 0.35, so the diagonal stays empty. The row is the orbital filled in the bra (3) and
    // the column the one emptied in the ket (1).
    Eigen::MatrixXd const T = TransitionDensity::compute_1tdm({0.5, 0.0}, {0.0, 0.7}, dets, 4);
    Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(4, 4);
    ref(3, 1) = -0.35;
    // Neighbouring doubles near 0.35 are about 5.6e-17 apart, so this limit forgives one rounding
    // step and no more.
    EXPECT_LT((T - ref).cwiseAbs().maxCoeff(), 1e-16);
    // The same move in beta with nothing in between: +.
    std::vector<Determinant> const bdets = {Determinant({0}, {3}), Determinant({0}, {2})};
    Eigen::MatrixXd const Tb = TransitionDensity::compute_1tdm({0.5, 0.0}, {0.0, 0.7}, bdets, 4);
    EXPECT_DOUBLE_EQ(Tb(3, 2), 0.35);
    // Exactly one nonzero element means there is no mirrored entry at (2, 3): T is not
    // symmetrised.
    EXPECT_EQ((Tb.array() != 0.0).count(), 1);
}

TEST(TransitionDensity1TDM, DoublesAndMixedPairsContributeNothing) {
    std::vector<Determinant> const dets = {
        Determinant({0, 1}, {0}),  // ket
        Determinant({2, 3}, {0}),  // alpha double
        Determinant({0, 2}, {1}),  // alpha and beta single at once
    };
    // The products 0.6 * 1.0 and 0.8 * 1.0 are far above the cutoff, so the zeros must come from
    // the excitation rule: a one-body operator connects determinants that differ by at most one
    // spin orbital. The bra has 0.0 on the ket determinant, which keeps the diagonal out as well.
    Eigen::MatrixXd const T =
        TransitionDensity::compute_1tdm({0.0, 0.6, 0.8}, {1.0, 0.0, 0.0}, dets, 4);
    EXPECT_EQ(T, Eigen::MatrixXd::Zero(4, 4));
    // Products below 1e-12 are cut.
    Eigen::MatrixXd const Tc = TransitionDensity::compute_1tdm({1e-13}, {1.0}, {dets[0]}, 4);
    EXPECT_EQ(Tc, Eigen::MatrixXd::Zero(4, 4));
}

TEST(TransitionDensity1TDM, RotatedDeterminantAndConsistencyWithSpinDensities) {
    int const n = 5;
    auto const dets = cia_test::full_space(n, 3, 2);
    Eigen::MatrixXd const Ua = cia_test::orthogonal(n, 0.37);
    Eigen::MatrixXd const Ub = cia_test::orthogonal(n, 1.91);
    Eigen::VectorXd const c = cia_test::rotated_determinant(dets, Ua, Ub);
    Eigen::MatrixXd const T = TransitionDensity::compute_1tdm(as_list(c), as_list(c), dets, n);
    // The density of one Slater determinant is the sum of the projectors onto its occupied
    // orbitals, here three alpha columns of Ua and two beta columns of Ub. This gives a closed
    // form to hold the CI expansion against, with many off-diagonal signs taking part.
    Eigen::MatrixXd const P =
        Ua.leftCols(3) * Ua.leftCols(3).transpose() + Ub.leftCols(2) * Ub.leftCols(2).transpose();
    EXPECT_LT((T - P).cwiseAbs().maxCoeff(), 1e-12);

    // A correlated vector: compute_1tdm(c, c) is the sum of the two spin 1-RDMs.
    Eigen::VectorXd g(dets.size());
    for (Eigen::Index i = 0; i < g.size(); ++i) g(i) = std::cos(0.9 * i * i + 0.2);
    // The trace check below needs unit norm, since the trace scales with the squared norm of g.
    g.normalize();
    nivra::ci::NaturalOrbitalAnalysis const noa(dets, g);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(n, A, B);
    Eigen::MatrixXd const Tg = TransitionDensity::compute_1tdm(as_list(g), as_list(g), dets, n);
    EXPECT_LT((Tg - (A + B)).cwiseAbs().maxCoeff(), 1e-12);
    // For a normalised vector the trace counts electrons: 3 alpha + 2 beta = 5.
    EXPECT_NEAR(Tg.trace(), 5.0, 1e-12);
}

TEST(TransitionDensity1TDM, SwappingBraAndKetTransposes) {
    auto const dets = cia_test::full_space(4, 2, 2);
    std::vector<double> b(dets.size()), k(dets.size());
    for (std::size_t i = 0; i < dets.size(); ++i) {
        b[i] = std::sin(1.3 * i + 0.1);
        k[i] = std::cos(0.7 * i * i);
    }
    // The coefficients are real, so exchanging bra and ket must turn T(p, q) into T(q, p). The two
    // vectors differ, so T has no reason to be symmetric and the transpose matters.
    Eigen::MatrixXd const Tbk = TransitionDensity::compute_1tdm(b, k, dets, 4);
    Eigen::MatrixXd const Tkb = TransitionDensity::compute_1tdm(k, b, dets, 4);
    EXPECT_LT((Tbk - Tkb.transpose()).cwiseAbs().maxCoeff(), 1e-14);
    // Two zero matrices would pass the transpose check, so this requires an element of real size.
    EXPECT_GT(Tbk.cwiseAbs().maxCoeff(), 0.1);
}

TEST(TransitionDensity1TDM, Errors) {
    std::vector<Determinant> const dets = {Determinant({0}, {0}), Determinant({1}, {0})};
    std::string const mismatch =
        "TransitionDensity::compute_1tdm: CI coefficient size mismatch with determinant list";
    std::string const range =
        "TransitionDensity::compute_1tdm: determinant orbital index out of range";
    using cia_test::thrown_text;
    // The bra list is too short here and the ket list too long in the next case, so both arguments
    // and both directions of mismatch are covered.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { TransitionDensity::compute_1tdm({1.0}, {1.0, 0.0}, dets, 2); }),
              mismatch);
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { TransitionDensity::compute_1tdm({1.0, 0.0}, {1.0, 0.0, 0.0}, dets, 2); }),
              mismatch);
    // Orbital 1 does not fit in n = 1, even with a zero coefficient on that determinant.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { TransitionDensity::compute_1tdm({1.0, 0.0}, {1.0, 0.0}, dets, 1); }),
              range);
    // The alpha string is in range, so the beta index alone must trigger the error. Index 70 needs
    // n of at least 71: 70 is refused and 71 accepted.
    std::vector<Determinant> const beta_high = {Determinant({0}, {70})};
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { TransitionDensity::compute_1tdm({1.0}, {1.0}, beta_high, 70); }),
              range);
    EXPECT_NO_THROW(TransitionDensity::compute_1tdm({1.0}, {1.0}, beta_high, 71));
}

TEST(TransitionDensity1TDM, OrbitalsBeyondOneWord) {
    // Orbitals 63 -> 66 in a determinant that spans two words; 64 and 65 occupied between.
    std::vector<Determinant> const dets = {Determinant({0, 64, 65, 66}, {}),
                                           Determinant({0, 63, 64, 65}, {})};
    // Moving 63 -> 66 passes the occupied 64 and 65, an even count, so the sign is +1. The highest
    // index is 66, hence n = 67.
    Eigen::MatrixXd const T = TransitionDensity::compute_1tdm({1.0, 0.0}, {0.0, 1.0}, dets, 67);
    EXPECT_EQ(T(66, 63), 1.0);
    EXPECT_EQ((T.array() != 0.0).count(), 1);
    // 1 -> 66 with 64 and 65 and 63 in between: three occupied, odd.
    std::vector<Determinant> const d2 = {Determinant({0, 63, 64, 65, 66}, {}),
                                         Determinant({0, 1, 63, 64, 65}, {})};
    // The occupied orbitals passed lie on both sides of the word boundary, 63 below it and 64 and
    // 65 above, so the parity is right only if both words are counted. Orbital 0 lies outside the
    // interval and does not count.
    Eigen::MatrixXd const T2 = TransitionDensity::compute_1tdm({1.0, 0.0}, {0.0, 1.0}, d2, 67);
    EXPECT_EQ(T2(66, 1), -1.0);
}
