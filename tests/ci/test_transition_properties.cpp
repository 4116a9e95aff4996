// Spectroscopic formulas of TransitionDensity that take plain numbers and matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "nivra/ci/transition_density.hpp"
#include "common/test_support.hpp"

using nivra::ci::TransitionDensity;
using test_support::thrown_text;

TEST(TransitionProperties, DipoleIsElementwiseContraction) {
    Eigen::MatrixXd T(2, 2);
    // The comma initialiser fills row by row, so T(0,1) = 0.5 and T(1,0) = 0.25. The zero diagonal
    // keeps the diagonal entries 1.0 and 3.0 of Dx out of the result.
    T << 0.0, 0.5, 0.25, 0.0;
    Eigen::MatrixXd Dx(2, 2), Dy = Eigen::MatrixXd::Zero(2, 2), Dz(2, 2);
    Dx << 1.0, 2.0, 2.0, 3.0;  // <0|x|1> = 2
    Dz << 0.0, -4.0, 8.0, 0.0;  // deliberately non-symmetric: T(0,1) pairs with D(0,1)
    Eigen::Vector3d mu = TransitionDensity::transition_dipole_moment(T, {Dx, Dy, Dz});
    EXPECT_DOUBLE_EQ(mu.x(), 0.5 * 2.0 + 0.25 * 2.0);
    EXPECT_DOUBLE_EQ(mu.y(), 0.0);
    // The two terms cancel: -2 + 2 = 0. Pairing T with the transpose of Dz would give 0.5 * 8 +
    // 0.25 * -4 = 3, so this line fixes the index order.
    EXPECT_DOUBLE_EQ(mu.z(), 0.5 * -4.0 + 0.25 * 8.0);

    // A TDM without columns gives a zero dipole.
    Eigen::MatrixXd empty(3, 0);
    EXPECT_EQ(TransitionDensity::transition_dipole_moment(empty, {empty, empty, empty}),
              Eigen::Vector3d::Zero());
}

TEST(TransitionProperties, DipoleErrors) {
    Eigen::MatrixXd T = Eigen::MatrixXd::Identity(2, 2);
    Eigen::MatrixXd D = Eigen::MatrixXd::Ones(2, 2);
    // Used as it stands, this has the wrong number of columns for the 2 x 2 TDM; transposed to 3 x
    // 2, it has the wrong number of rows.
    Eigen::MatrixXd wrong = Eigen::MatrixXd::Ones(2, 3);
    std::string const count =
        "TransitionDensity::transition_dipole_moment: Dipole integrals must have 3 components "
        "(x, y, z)";
    std::string const size =
        "TransitionDensity::transition_dipole_moment: Dipole integral matrix size mismatch with "
        "TDM";
    // The component count must be exactly three, so two and four matrices are both refused. The
    // matrices themselves fit T, which leaves the count as the only cause.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { TransitionDensity::transition_dipole_moment(T, {D, D}); }),
              count);
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { TransitionDensity::transition_dipole_moment(T, {D, D, D, D}); }),
              count);
    // The bad matrix is in the last place here and in the first place below, so a size check on a
    // single component would not pass both cases.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { TransitionDensity::transition_dipole_moment(T, {D, D, wrong}); }),
              size);
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { TransitionDensity::transition_dipole_moment(T, {wrong.transpose(), D, D}); }),
              size);
}

TEST(TransitionProperties, OscillatorStrengthAndEinsteinAHandValues) {
    Eigen::Vector3d const mu(0.3, -0.4, 1.2);  // |mu|² = 0.09 + 0.16 + 1.44 = 1.69
    double const dE = 0.5;
    // The formula is f = 2/3 dE |mu|², about 0.5633 here. It depends on the squared length only,
    // so the negative y component leaves no trace.
    EXPECT_NEAR(TransitionDensity::oscillator_strength(mu, dE), 2.0 / 3.0 * 0.5 * 1.69, 1e-15);
    // 4 * 0.125 * 1.69 / (3 c³), 3 c³ = 7720141.599295003 for c = 137.035999084.
    EXPECT_NEAR(TransitionDensity::einstein_a_coefficient(mu, dE),
                4.0 * 0.125 * 1.69 / 7720141.599295003, 1e-20);
    // A zero dipole gives zero rates.
    EXPECT_EQ(TransitionDensity::oscillator_strength(Eigen::Vector3d::Zero(), dE), 0.0);
    // dE is still positive, so the zero comes from the dipole and the energy check does not step
    // in.
    EXPECT_EQ(TransitionDensity::einstein_a_coefficient(Eigen::Vector3d::Zero(), dE), 0.0);
}

TEST(TransitionProperties, EnergyDifferenceMustBePositive) {
    Eigen::Vector3d const mu(1.0, 0.0, 0.0);
    // Zero is refused along with negative values, so the smallest accepted energy lies strictly
    // above 0. The two functions word their messages differently: only the first adds "(excitation
    // energy)".
    for (double dE : {0.0, -0.1}) {
        EXPECT_EQ(thrown_text<std::invalid_argument>(
                      [&] { TransitionDensity::oscillator_strength(mu, dE); }),
                  "TransitionDensity::oscillator_strength: Energy difference must be positive "
                  "(excitation energy)");
        EXPECT_EQ(thrown_text<std::invalid_argument>(
                      [&] { TransitionDensity::einstein_a_coefficient(mu, dE); }),
                  "TransitionDensity::einstein_a_coefficient: Energy difference must be positive");
    }
    // NaN is not refused; it propagates.
    EXPECT_TRUE(std::isnan(TransitionDensity::oscillator_strength(mu, std::nan(""))));
}

TEST(TransitionProperties, DipoleAllowedIsStrict) {
    Eigen::Vector3d const mu(0.3, 0.4, 0.0);  // |mu| = 0.5 exactly
    // The length must exceed the threshold, so a dipole exactly at 0.5 counts as forbidden.
    EXPECT_FALSE(TransitionDensity::is_dipole_allowed(mu, 0.5));
    EXPECT_TRUE(TransitionDensity::is_dipole_allowed(mu, 0.49999));
    // With a zero threshold the comparison is 0 > 0, which is false: a vanishing dipole stays
    // forbidden even at the loosest setting used here.
    EXPECT_FALSE(TransitionDensity::is_dipole_allowed(Eigen::Vector3d::Zero(), 0.0));
}

TEST(TransitionProperties, NtoOfRankOneTdm) {
    // T = u vᵀ (3 x 4): one singular value equal to ‖T‖_F = |u||v|.
    Eigen::Vector3d u(1.0, -2.0, 2.0);          // |u| = 3
    Eigen::Vector4d v(0.0, 3.0, 0.0, -4.0);     // |v| = 5
    // A 3 x 4 shape keeps rows and columns apart, so swapped roles of U and V would show up in the
    // sizes below.
    Eigen::MatrixXd T = u * v.transpose();
    Eigen::MatrixXd U, V;
    Eigen::VectorXd s;
    TransitionDensity::natural_transition_orbitals(T, U, V, s);
    // There are min(3, 4) = 3 singular values, while U and V are full square matrices; a thin
    // decomposition would give V only 3 columns. The fatal assertions stop the test before the
    // element accesses below could run past the end.
    ASSERT_EQ(s.size(), 3);
    ASSERT_EQ(U.rows(), 3);
    ASSERT_EQ(U.cols(), 3);
    ASSERT_EQ(V.rows(), 4);
    ASSERT_EQ(V.cols(), 4);
    EXPECT_NEAR(s(0), 15.0, 1e-12);
    // The Frobenius norm is the root of the summed squared singular values, so with rank one it
    // equals the single nonzero value, 3 * 5 = 15.
    EXPECT_NEAR(s(0), T.norm(), 1e-12);
    EXPECT_NEAR(s(1), 0.0, 1e-12);
    EXPECT_NEAR(s(2), 0.0, 1e-12);
    // The leading pair is ±(u/|u|, v/|v|), and U, V are orthogonal.
    EXPECT_NEAR(std::abs(U.col(0).dot(u)) / 3.0, 1.0, 1e-12);
    // Singular vectors are fixed only up to a common sign, so the absolute overlap is compared.
    // Dividing by |v| = 5 makes a parallel vector give 1.
    EXPECT_NEAR(std::abs(V.col(0).dot(v)) / 5.0, 1.0, 1e-12);
    EXPECT_TRUE((U.transpose() * U).isIdentity(1e-12));
    // This also covers the columns that belong to zero singular values, which the product U S Vᵀ
    // would not test.
    EXPECT_TRUE((V.transpose() * V).isIdentity(1e-12));
}

TEST(TransitionProperties, NtoReconstructsGeneralTdmWithDecreasingWeights) {
    Eigen::MatrixXd T(3, 3);
    T << 0.1, 0.7, -0.2, 0.0, 0.3, 0.05, -0.4, 0.0, 0.2;
    Eigen::MatrixXd U, V;
    Eigen::VectorXd s;
    TransitionDensity::natural_transition_orbitals(T, U, V, s);
    // T is square, so the diagonal of s fits between U and Vᵀ without padding. isApprox uses a
    // relative tolerance.
    EXPECT_TRUE((U * s.asDiagonal() * V.transpose()).isApprox(T, 1e-12));
    for (int i = 0; i + 1 < s.size(); ++i) EXPECT_GE(s(i), s(i + 1));
    // The values decrease, so a non-negative last one makes them all non-negative.
    EXPECT_GE(s(s.size() - 1), 0.0);
}

TEST(TransitionProperties, AttachmentDetachmentSumToSquaredNorm) {
    Eigen::MatrixXd T(2, 3);
    T << 1.0, -2.0, 0.5, 0.0, 3.0, -1.0;
    Eigen::VectorXd first, second;
    // The first output holds the squared elements summed along each row, the second the same
    // summed down each column. Row 0 gives 1 + 4 + 0.25 = 5.25 and column 1 gives 4 + 9 = 13.
    // These are the diagonals of T Tᵀ and Tᵀ T, so both add up to the squared norm.
    TransitionDensity::attachment_detachment_density(T, first, second);
    // One entry per row in the first vector and one per column in the second; the 2 x 3 shape
    // makes an exchange of the two visible.
    ASSERT_EQ(first.size(), 2);
    ASSERT_EQ(second.size(), 3);
    double const f2 = T.squaredNorm();  // 1 + 4 + 0.25 + 9 + 1 = 15.25
    EXPECT_DOUBLE_EQ(f2, 15.25);
    EXPECT_NEAR(first.sum(), f2, 1e-14);
    EXPECT_NEAR(second.sum(), f2, 1e-14);
    EXPECT_DOUBLE_EQ(first(0), 5.25);
    EXPECT_DOUBLE_EQ(first(1), 10.0);
    EXPECT_DOUBLE_EQ(second(0), 1.0);
    EXPECT_DOUBLE_EQ(second(1), 13.0);
    EXPECT_DOUBLE_EQ(second(2), 1.25);
    // Outputs are resized whatever they held.
    Eigen::VectorXd big = Eigen::VectorXd::Ones(10), big2 = Eigen::VectorXd::Ones(10);
    TransitionDensity::attachment_detachment_density(T, big, big2);
    EXPECT_EQ(big.size(), 2);
    EXPECT_EQ(big2.size(), 3);
}
