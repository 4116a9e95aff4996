// Transition records, Einstein coefficients and the printed absorption spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "nivra/mcscf/transition_properties.hpp"

using nivra::mcscf::TransitionProperties;
using test_support::CaptureStream;
using test_support::StreamFormat;

namespace {

// The gap, dipole and state indices go in before compute_derived_quantities(), because that call
// turns them into the wavelength, strengths and Einstein coefficients that the tests read back.
TransitionProperties record(double dE, Eigen::Vector3d mu, int from = 0, int to = 1) {
    TransitionProperties t;
    t.from_state = from;
    t.to_state = to;
    t.excitation_energy = dE;
    t.transition_dipole = mu;
    t.compute_derived_quantities();
    return t;
}

// The printed text is taken from std::cout, so the string has to be read while the capture is
// still alive.
std::string spectrum(std::vector<std::vector<TransitionProperties>> const& table, double thr) {
    CaptureStream out(std::cout, StreamFormat::Restore);
    nivra::mcscf::print_spectrum(table, thr);
    return out.str();
}

// Tests compare whole outputs with this text, so a change of one blank in the column titles makes
// them fail.
std::string const kHeader =
    "\n========================================\n  Absorption Spectrum\n"
    "========================================\n"
    "Transition    Energy      Wavelength    f_osc       Intensity\n"
    "              (eV)        (nm)                      (relative)\n" +
    std::string(64, '-') + "\n";
// The closing rule is a separate constant because a table with no rows ends right after the
// header.
std::string const kClose = "========================================\n\n";

// Half a hartree with a unit x dipole. Independent values: 0.5 Eh in cm⁻¹ (Rydberg
// constant), 1e7/ν̃, f = (2/3)ΔE|μ|², A = (4/3)α³ΔE³|μ|² per atomic time unit.
TEST(spectrum, HalfHartreeUnitDipoleRecord) {
    TransitionProperties const t = record(0.5, {1, 0, 0});
    EXPECT_NEAR(t.wavenumber_cm, 109737.3156816, 1e-7);
    EXPECT_NEAR(t.wavelength_nm, 91.12670505823874, 1e-11);
    EXPECT_DOUBLE_EQ(t.dipole_strength, 1.0);
    EXPECT_DOUBLE_EQ(t.oscillator_strength, 1.0 / 3.0);
    double const alpha = 1.0 / 137.035999084;
    double const a_au = 4.0 / 3.0 * std::pow(alpha, 3) * std::pow(0.5, 3);
    // Comparing a ratio with 1 makes the tolerance relative. A is about 2.7e9 here, where
    // neighbouring doubles are much further apart than 1e-12. By hand: 4/3 * 3.886e-7 * 0.125 =
    // 6.477e-8 per atomic time unit, times 4.134e16 gives 2.6775e9 per second.
    EXPECT_NEAR(t.einstein_A / (a_au * 4.13413733e16), 1.0, 1e-12);
    EXPECT_NEAR(t.einstein_A, 2.6775e9, 0.0001e9);
    EXPECT_DOUBLE_EQ(t.einstein_B_abs, 2.0 * t.einstein_A);
    EXPECT_DOUBLE_EQ(t.einstein_B_em, t.einstein_B_abs);
    EXPECT_EQ(t.from_state, 0);
    EXPECT_EQ(t.to_state, 1);
}

// The wavenumber and wavelength keep the sign of dE, while f uses its magnitude. The emits flag
// says whether the Einstein coefficients must be positive or exactly zero.
struct GapCase {
    const char* name;
    double dE;
    double wavenumber, wavelength, f;
    bool emits;
};

class spectrum_gaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(spectrum_gaps, DerivedQuantities) {
    GapCase const& c = GetParam();
    TransitionProperties const t = record(c.dE, {1, 0, 0});
    EXPECT_NEAR(t.wavenumber_cm, c.wavenumber, 1e-7);
    EXPECT_NEAR(t.wavelength_nm, c.wavelength, 1e-11);
    EXPECT_DOUBLE_EQ(t.oscillator_strength, c.f);
    if (c.emits) {
        EXPECT_GT(t.einstein_A, 0.0);
    } else {
        // These are exact comparisons: a zero or negative gap must give a true zero, not a small
        // or negative rate from dE cubed.
        EXPECT_EQ(t.einstein_A, 0.0);
        EXPECT_EQ(t.einstein_B_abs, 0.0);
        EXPECT_EQ(t.einstein_B_em, 0.0);
    }
}

// The degenerate case expects a wavelength of 0, although 1e7 divided by a zero wavenumber would
// be infinite, so a zero gap needs its own treatment.
INSTANTIATE_TEST_SUITE_P(
    Cases, spectrum_gaps,
    ::testing::Values(GapCase{"Upward", 0.5, 109737.3156816, 91.12670505823874, 1.0 / 3.0, true},
                      GapCase{"Downward", -0.5, -109737.3156816, -91.12670505823874, 1.0 / 3.0, false},
                      GapCase{"Degenerate", 0.0, 0.0, 0.0, 0.0, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(spectrum, FreeFunctions) {
    EXPECT_EQ(nivra::mcscf::compute_einstein_A(0.0, 1.0), 0.0);
    EXPECT_EQ(nivra::mcscf::compute_einstein_A(-1.0, 1.0), 0.0);
    EXPECT_DOUBLE_EQ(nivra::mcscf::compute_einstein_A(0.5, 1.0), record(0.5, {1, 0, 0}).einstein_A);
    // A negative gap still gives a positive strength: 0.3 * |(0, 2, 0)|^2 * 2/3 = 0.3 * 4 * 2/3 =
    // 0.8.
    EXPECT_DOUBLE_EQ(nivra::mcscf::compute_oscillator_strength(-0.3, {0, 2, 0}), 0.3 * 4.0 * 2.0 / 3.0);
    // Empty vectors and integrals must yield the zero vector rather than an indexing error.
    EXPECT_EQ(nivra::mcscf::compute_transition_dipole(Eigen::VectorXd(), Eigen::VectorXd(),
                                                      Eigen::MatrixXd(), {}),
              Eigen::Vector3d::Zero());
}

TEST(spectrum, GoldenLineOfTheStrongestTransition) {
    std::vector<std::vector<TransitionProperties>> table(2, std::vector<TransitionProperties>(2));
    // The other entries stay default-constructed and must not appear. Half a hartree prints as
    // 13.6057 eV, and the strongest transition has relative intensity 1.000 by definition.
    table[0][1] = record(0.5, {1, 0, 0});
    EXPECT_EQ(spectrum(table, 0.1),
              kHeader + "0 → 1           13.6057     91.1267    3.3333e-01       1.000\n" + kClose);
}

TEST(spectrum, RelativeThresholdIsInclusive) {
    std::vector<std::vector<TransitionProperties>> table(1, std::vector<TransitionProperties>(3));
    // No state indices are set here, so the labels 0 → 1 and 0 → 2 have to come from the position
    // in the table. The ratio 0.1 / 0.2 = 0.5 passes a threshold of 0.5 and fails 0.6.
    table[0][1].oscillator_strength = 0.2;
    table[0][2].oscillator_strength = 0.1;
    std::string const half = spectrum(table, 0.5);
    EXPECT_NE(half.find("0 → 1"), std::string::npos);
    EXPECT_NE(half.find("0 → 2"), std::string::npos);
    EXPECT_NE(half.find("     1.000\n"), std::string::npos);
    EXPECT_NE(half.find("     0.500\n"), std::string::npos);
    std::string const more = spectrum(table, 0.6);
    EXPECT_NE(more.find("0 → 1"), std::string::npos);
    EXPECT_EQ(more.find("0 → 2"), std::string::npos);
}

TEST(spectrum, DarkTransitionsAndSmallTables) {
    // Every strength is zero, so there is no maximum to divide by. The relative intensity must
    // then count as 0, which passes a threshold of 0 and fails 0.01.
    std::vector<std::vector<TransitionProperties>> dark(1, std::vector<TransitionProperties>(3));
    std::string const all = spectrum(dark, 0.0);
    EXPECT_NE(all.find("0 → 1"), std::string::npos);
    EXPECT_NE(all.find("0 → 2"), std::string::npos);
    EXPECT_EQ(spectrum(dark, 0.01), kHeader + kClose);
    std::vector<std::vector<TransitionProperties>> one(1, std::vector<TransitionProperties>(1));
    EXPECT_EQ(spectrum(one, 0.0), kHeader + kClose);
    // No rows at all stops after the header, unlike the one-state table above, which still prints
    // the closing rule.
    EXPECT_EQ(spectrum({}, 0.0), kHeader);
}

}  // namespace
