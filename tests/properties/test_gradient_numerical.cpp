// Finite-difference gradients: the engine on analytic energy functions, its report, the
// displaced-geometry drivers.

#include <gtest/gtest.h>

#include <string>

#include "gradient_fixtures.hpp"
#include "nivra/properties/gradient_numerical.hpp"

using namespace nivra;
using namespace nivra::gradient;
using test_support::CaptureStream;
using test_support::StreamFormat;

namespace {

// Zero and a negative step are both refused by the constructor, before an energy is evaluated. The
// step ends up as a divisor, so zero could not give a gradient.
TEST(gradient_numerical, DeltaMustBePositive) {
    auto f = [](Molecule const&) { return 0.0; };
    for (double d : {0.0, -1e-3})
        EXPECT_EQ(test_support::thrown_text<std::invalid_argument>([&] { NumericalGradient(f, d, true); }),
                  "Delta must be positive");
}

TEST(gradient_numerical, DisplacementChecksAtomThenCoordinate) {
    NumericalGradient ng([](Molecule const&) { return 0.0; }, 1e-3, true);
    const Molecule m = test_support::h2_z();
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { ng.displace_coordinate(m, -1, 0, 0.1); }),
              "Atom index out of range");
    // Both indices are invalid for a two-atom molecule. Getting the atom message proves that the
    // atom is tested before the coordinate.
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { ng.displace_coordinate(m, 2, 5, 0.1); }),
              "Atom index out of range");
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { ng.displace_coordinate(m, 0, 3, 0.1); }),
              "Coordinate index must be 0, 1, or 2");
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { ng.displace_coordinate(m, 0, -1, 0.1); }),
              "Coordinate index must be 0, 1, or 2");
    // A charged doublet shows that displacing keeps charge and multiplicity, which a molecule
    // rebuilt from its atoms alone could lose.
    Molecule charged(1, 2);
    charged.add_atom(1, 0, 0, 0);
    charged.add_atom(2, 1, 2, 3);
    // 2 + 0.25 is exact in binary, so the coordinates can be compared with EXPECT_EQ. The x value
    // and the other atom show that nothing else moved.
    const Molecule d = ng.displace_coordinate(charged, 1, 1, 0.25);
    EXPECT_EQ(d.charge(), 1);
    EXPECT_EQ(d.multiplicity(), 2);
    EXPECT_EQ(d.atom(1).y, 2.25);
    EXPECT_EQ(d.atom(1).x, 1.0);
    EXPECT_EQ(d.atom(0).y, 0.0);
}

struct ModeCase {
    std::string name;
    bool central;
    // Central differences take two energies for each of an atom's three coordinates, hence 6.
    // Forward differences take one and share the reference energy, hence 3.
    int calls_per_atom;  // energy evaluations besides the reference
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(ModeCase const& c, std::ostream* os) { *os << c.name; }

class gradient_numerical_modes : public ::testing::TestWithParam<ModeCase> {};

// The energy 2x of the first atom is linear, so both schemes are exact up to rounding and one set
// of expected values serves for both.
TEST_P(gradient_numerical_modes, LinearEnergyAndCallCount) {
    int calls = 0;
    NumericalGradient ng(
        [&](Molecule const& m) {
            ++calls;
            return 2.0 * m.atom(0).x;
        },
        1e-3, GetParam().central);
    const Molecule m = gradient_fixtures::water_distorted();
    CaptureStream out(std::cout, StreamFormat::Restore);
    const GradientResult g = ng.compute(m);
    // For three atoms this makes 6 * 3 + 1 = 19 energies in central mode and 3 * 3 + 1 = 10 in
    // forward mode. The extra one is the reference energy, which is evaluated in central mode too.
    EXPECT_EQ(calls, GetParam().calls_per_atom * 3 + 1);
    EXPECT_NEAR(g.gradient[0], 2.0, 1e-9);
    for (int i = 1; i < 9; ++i) EXPECT_NEAR(g.gradient[i], 0.0, 1e-12);
    EXPECT_EQ(g.method, "Numerical");
    EXPECT_FALSE(g.is_analytical);
    EXPECT_EQ(g.gradient_by_atom.rows(), 3);
    EXPECT_NEAR(g.max_gradient, 2.0, 1e-9);
    // The mean runs over all nine components: sqrt(2^2 / 9) = 2/3.
    EXPECT_NEAR(g.rms_gradient, 2.0 / 3.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Modes, gradient_numerical_modes,
                         ::testing::Values(ModeCase{"central", true, 6}, ModeCase{"forward", false, 3}),
                         [](auto const& info) { return info.param.name; });

// A single forward component has no reference energy from a preceding compute() to rely on, so it
// evaluates one itself: two calls in total.
TEST(gradient_numerical, ForwardComponentOnItsOwnEvaluatesItsReference) {
    int calls = 0;
    NumericalGradient ng(
        [&](Molecule const& m) {
            ++calls;
            return m.atom(0).z * m.atom(0).z;
        },
        1e-6, false);
    Molecule m;
    m.add_atom(1, 0, 0, 1.5);
    // For z^2 the forward quotient is 2z + h, here 3 + 1e-6, which the tolerance of 1e-5 has to
    // allow for.
    EXPECT_NEAR(ng.compute_component(m, 0, 2), 3.0, 1e-5);
    EXPECT_EQ(calls, 2);
}

TEST(gradient_numerical, ReportText) {
    // The energy depends on the z of the second atom alone. That atom sits at 1.4, so the
    // reference is -1 + 0.7 = -0.3 and the single nonzero component is 0.5.
    NumericalGradient ng([](Molecule const& m) { return -1.0 + 0.5 * m.atom(1).z; }, 1e-3, true);
    CaptureStream out(std::cout, StreamFormat::Restore);
    ng.compute(test_support::h2_z());
    const std::string rule(40, '=');
    const std::string text = out.str();
    // The count of 12 is 2 atoms * 3 coordinates * 2 displacements and leaves out the reference
    // energy. Step and count are printed in the header, so a change to either has to be matched
    // here.
    const std::string head = "\n" + rule + "\n  Numerical Gradient Calculation\n" + rule +
                             "\nMethod:     Central difference\nStep size:  0.001 au (0.000529177 Å)\n"
                             "Atoms:      2\nEvaluations:12\n" +
                             rule + "\n\nReference energy: -0.3000000000 Ha\n\nComputing gradient components...\n"
                                    "Atom  Coord      dE/dR (Ha/bohr)\n" +
                             std::string(36, '-') + "\n   1  x      0.0000000000e+00\n";
    // The head is compared exactly, up to the first component. Later lines are searched for by
    // their text, so the components in between are not pinned.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("   2  z      5.0000000000e-01\n"), std::string::npos);
    // With one component of 0.5 among six, the RMS is 0.5 / sqrt(6) = 0.20412, while maximum and
    // norm are both 0.5.
    EXPECT_NE(text.find("\nGradient statistics:\n  RMS gradient: 2.0412e-01 Ha/bohr\n  Max gradient: 5.0000e-01 "
                        "Ha/bohr\n  Norm:         5.0000e-01 Ha/bohr\n\n"),
              std::string::npos);
}

// With no atoms there are no components to average, and the statistics have to come out as 0 and
// not as the NaN of 0 / 0.
TEST(gradient_numerical, EmptyMoleculeHasZeroStatistics) {
    NumericalGradient ng([](Molecule const&) { return 1.0; }, 1e-3, true);
    CaptureStream out(std::cout, StreamFormat::Restore);
    const GradientResult g = ng.compute(Molecule());
    EXPECT_EQ(g.gradient.size(), 0);
    EXPECT_EQ(g.rms_gradient, 0.0);
    EXPECT_EQ(g.max_gradient, 0.0);
}

// removed is the number of electrons taken from the molecule before the occupations are worked
// out, and multiplicity belongs to the resulting ion.
struct OccupationCase {
    std::string name;
    int removed, multiplicity;
    int n_alpha, n_beta;
};
void PrintTo(OccupationCase const& c, std::ostream* os) { *os << c.name; }

class gradient_uhf_occupations : public ::testing::TestWithParam<OccupationCase> {};

TEST_P(gradient_uhf_occupations, FromElectronCountAndMultiplicity) {
    // With N electrons left and u = multiplicity - 1 unpaired, alpha is (N + u) / 2 and beta (N -
    // u) / 2. The quartet has N = 9 and u = 3, giving 6 and 3; the cation triplet has N = 8 and u
    // = 2, giving 5 and 3.
    const auto [na, nb] = uhf_occupations(gradient_fixtures::hydroxyl(), GetParam().removed, GetParam().multiplicity);
    EXPECT_EQ(na, GetParam().n_alpha);
    EXPECT_EQ(nb, GetParam().n_beta);
}

INSTANTIATE_TEST_SUITE_P(Cases, gradient_uhf_occupations,
                         ::testing::Values(OccupationCase{"doublet", 0, 2, 5, 4}, OccupationCase{"quartet", 0, 4, 6, 3},
                                           OccupationCase{"cation_triplet", 1, 3, 5, 3},
                                           OccupationCase{"cation_singlet", 1, 1, 4, 4}),
                         [](auto const& info) { return info.param.name; });

TEST(gradient_uhf_occupations, ParityMismatchIsRefused) {
    // Nine electrons cannot form a singlet: without the check the counts would truncate to 4 + 4.
    const Molecule oh = gradient_fixtures::hydroxyl();
    const BasisSet basis("sto-3g", oh);
    CaptureStream out(std::cout, StreamFormat::Restore);
    EXPECT_EQ(test_support::thrown_text<std::invalid_argument>(
                  [&] { compute_uhf_gradient_numerical(oh, basis, nullptr, 0, 1, fixed_scf_settings(), 1e-4); }),
              "UHF gradient: multiplicity incompatible with electron count");
    // Empty output shows that the refusal comes before the driver prints its header or starts an
    // SCF that reports progress.
    EXPECT_EQ(out.str(), "");
}

TEST(gradient_recentred_basis, ShellsFollowTheirAtoms) {
    const Molecule m = gradient_fixtures::water_distorted();
    const BasisSet basis("cc-pVDZ", m);
    Molecule moved = m;
    moved.atom(1).x += 0.5;
    const BasisSet r = recentre_basis(basis, moved);
    // A fatal assertion, because the loop below uses one index for both basis sets.
    ASSERT_EQ(r.n_shells(), basis.n_shells());
    EXPECT_EQ(r.n_basis_functions(), basis.n_basis_functions());
    for (std::size_t s = 0; s < r.n_shells(); ++s) {
        // The atom index is taken from the old basis and the expected position from the moved
        // molecule, so the check also covers shell order: a shell attached to the wrong atom would
        // show a different x.
        const int a = basis.shell(s).center;
        EXPECT_EQ(r.shell(s).center_pos[0], moved.atom(static_cast<std::size_t>(a)).x);
        EXPECT_EQ(r.shell(s).pure, basis.shell(s).pure);
    }
    // Hydrogen has atoms 0 and 1, while some of water's shells belong to atom 2 and have nowhere
    // to go. The message goes on with details of the shell, so its beginning alone is compared.
    EXPECT_EQ(test_support::thrown_text<std::invalid_argument>([&] { recentre_basis(basis, test_support::h2_z()); })
                  .rfind("recentre_basis: shell ", 0),
              0u);
}

TEST(gradient_displaced_energy, EqualsAFreshCalculationOnTheMovedBasis) {
    // The re-centred basis gives the energy of a basis read afresh for the moved geometry.
    const Molecule m = gradient_fixtures::water_distorted();
    const BasisSet basis("6-31G", m);
    Molecule moved = m;
    moved.atom(2).z -= 0.05;
    // The same tight settings go to both calculations. With looser ones the two energies could
    // differ by more than the 1e-10 compared, through the SCF and not through the basis.
    const SCFConfig s = gradient_fixtures::tight_scf();
    // The functor is given the basis of the original geometry and called with the moved molecule,
    // so re-centring is part of what is tested.
    const double e = rhf_displaced_energy{basis, s}(moved);
    const BasisSet fresh("6-31G", moved);
    auto engine = std::make_shared<IntegralEngine>(moved, fresh);
    RHF scf(moved, fresh, engine, nullptr, nullptr, s);
    EXPECT_NEAR(e, scf.compute().energy_total, 1e-10);
}

// Hydroxyl has nine electrons, which RHF rejects. The error has to reach the caller with its type
// and text intact, and not be swallowed or replaced by the finite-difference driver.
TEST(gradient_numerical, ScfErrorsPropagate) {
    const Molecule oh = gradient_fixtures::hydroxyl();
    const BasisSet basis("sto-3g", oh);
    CaptureStream out(std::cout, StreamFormat::Restore);
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                  [&] { compute_rhf_gradient_numerical(oh, basis, nullptr, 0, fixed_scf_settings(), 1e-4); }),
              "CRITICAL: RHF requires an even number of electrons.");
}

// Errors in the energies are divided by the step. Two energies each off by 1e-10 can shift a
// central difference with step 1e-4 by 2e-10 / 2e-4 = 1e-6, so loosening these thresholds directly
// costs gradient accuracy.
TEST(gradient_fixed_settings, DriverScfSettings) {
    const SCFConfig c = fixed_scf_settings();
    EXPECT_EQ(c.max_iterations, 100);
    EXPECT_EQ(c.energy_threshold, 1e-10);
    EXPECT_EQ(c.density_threshold, 1e-8);
    EXPECT_EQ(c.print_level, 0);
    EXPECT_EQ(c.scf_type, "direct");
    EXPECT_EQ(c.eri_method, "exact");
    EXPECT_FALSE(c.use_df);
}

}  // namespace
