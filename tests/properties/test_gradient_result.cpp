// Gradient record, exact nuclear-repulsion gradient, convergence test and printed report.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "gradient_fixtures.hpp"
#include "nivra/properties/gradient_result.hpp"

using namespace nivra;
using namespace nivra::gradient;
using test_support::CaptureStream;
using test_support::StreamFormat;

namespace {

TEST(gradient_nuclear, H2AtOnePointFourBohr) {
    const Eigen::VectorXd g = AnalyticalGradient::compute_nuclear_gradient(test_support::h2_z(1.4));
    ASSERT_EQ(g.size(), 6);
    // V = 1/R, dV/dz_1 = +1/R^2 for the atom at the origin (z_1 - z_2 = -R).
    EXPECT_DOUBLE_EQ(g[2], 1.0 / 1.96);
    EXPECT_DOUBLE_EQ(g[5], -1.0 / 1.96);
    // Both atoms lie on the z axis, so the x and y differences are exactly zero and no tolerance
    // is needed.
    EXPECT_EQ(g[0], 0.0);
    EXPECT_EQ(g[1], 0.0);
    EXPECT_EQ(g[3], 0.0);
    EXPECT_EQ(g[4], 0.0);
}

TEST(gradient_nuclear, EqualsCentralDifferencesOfTheRepulsionEnergy) {
    const Molecule m = gradient_fixtures::water_distorted();
    const Eigen::VectorXd g = AnalyticalGradient::compute_nuclear_gradient(m);
    const double h = 1e-5;
    for (int a = 0; a < 3; ++a)
        for (int k = 0; k < 3; ++k) {
            // Fresh copies for every component keep the displacements from adding up.
            Molecule p = m, q = m;
            // The pointers refer into p and q, so the shifts below move one coordinate of each
            // copy and leave m as it was.
            double* cp = k == 0 ? &p.atom(a).x : k == 1 ? &p.atom(a).y : &p.atom(a).z;
            double* cq = k == 0 ? &q.atom(a).x : k == 1 ? &q.atom(a).y : &q.atom(a).z;
            *cp += h;
            *cq -= h;
            const double fd = (p.nuclear_repulsion_energy() - q.nuclear_repulsion_energy()) / (2 * h);
            EXPECT_NEAR(g[3 * a + k], fd, 1e-8) << "atom " << a << " coord " << k;
        }
    // Moving all nuclei together does not change the repulsion energy, so the x components of the
    // three atoms must add up to zero.
    EXPECT_NEAR(g[0] + g[3] + g[6], 0.0, 1e-13);
}

// A single atom has no partner and gives three exact zeros (isZero with tolerance 0), and a
// molecule without atoms gives an empty vector.
TEST(gradient_nuclear, EdgeMolecules) {
    Molecule one;
    one.add_atom(8, 1.0, 2.0, 3.0);
    EXPECT_TRUE(AnalyticalGradient::compute_nuclear_gradient(one).isZero(0.0));
    EXPECT_EQ(AnalyticalGradient::compute_nuclear_gradient(one).size(), 3);
    EXPECT_EQ(AnalyticalGradient::compute_nuclear_gradient(Molecule()).size(), 0);
    // Two nuclei at the same point have no finite repulsion. The function does not throw for this,
    // so a caller has to test the result for finiteness itself.
    Molecule same;
    same.add_atom(1, 0, 0, 0);
    same.add_atom(1, 0, 0, 0);
    EXPECT_FALSE(std::isfinite(AnalyticalGradient::compute_nuclear_gradient(same)[0]));
}

TEST(gradient_record, PopulateByAtom) {
    GradientResult r;
    // The values 1 to 6 name their own positions. Component k of atom a sits at 3a + k, so (1, 0)
    // is entry 3 with value 4 and (0, 2) is entry 2 with value 3.
    r.gradient = Eigen::VectorXd::LinSpaced(6, 1.0, 6.0);
    r.populate_gradient_by_atom(2);
    ASSERT_EQ(r.gradient_by_atom.rows(), 2);
    ASSERT_EQ(r.gradient_by_atom.cols(), 3);
    EXPECT_EQ(r.gradient_by_atom(1, 0), 4.0);
    EXPECT_EQ(r.gradient_by_atom(0, 2), 3.0);
    // Two atoms need 2 * 3 = 6 components. The size is checked before anything is written, so the
    // by-atom matrix is still empty after the throw.
    GradientResult bad;
    bad.gradient = Eigen::VectorXd::Zero(5);
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { bad.populate_gradient_by_atom(2); }),
              "Gradient size mismatch: expected 6 but got 5");
    EXPECT_EQ(bad.gradient_by_atom.size(), 0);
    // Zero atoms are valid and give a matrix of shape 0 x 3, so code that relies on three columns
    // keeps working.
    GradientResult empty;
    empty.populate_gradient_by_atom(0);
    EXPECT_EQ(empty.gradient_by_atom.rows(), 0);
    EXPECT_EQ(empty.gradient_by_atom.cols(), 3);
}

struct ConvergenceCase {
    std::string name;
    Eigen::VectorXd g;
    bool converged;
};
void PrintTo(ConvergenceCase const& c, std::ostream* os) { *os << c.name; }

class gradient_convergence : public ::testing::TestWithParam<ConvergenceCase> {};

// The limits are 3e-4 for the RMS and 4.5e-4 for the largest component, and both must be undercut.
// A value equal to its limit does not count as converged.
TEST_P(gradient_convergence, StrictThresholds) {
    EXPECT_EQ(is_gradient_converged(GetParam().g, 3e-4, 4.5e-4), GetParam().converged);
}

// Eigen sizes are signed, hence the cast from size_t. The entries are copied in list order, so x,
// y, z of the first atom come first.
Eigen::VectorXd vec(std::initializer_list<double> v) {
    Eigen::VectorXd x(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (double d : v) x[i++] = d;
    return x;
}

// In max_equal the RMS is 4.5e-4 / 3 = 1.5e-4, well below its limit, so the maximum alone decides.
// The empty gradient is reported as not converged although its statistics are zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, gradient_convergence,
    ::testing::Values(ConvergenceCase{"small", vec({1e-5, -2e-5, 0.0, 3e-5}), true},
                      // RMS exactly at the threshold: every component 3e-4 (max below 4.5e-4).
                      ConvergenceCase{"rms_equal", vec({3e-4, 3e-4, 3e-4, 3e-4}), false},
                      // max exactly 4.5e-4 while the RMS is below 3e-4.
                      ConvergenceCase{"max_equal", vec({4.5e-4, 0, 0, 0, 0, 0, 0, 0, 0}), false},
                      ConvergenceCase{"large", vec({1e-2, 0, 0}), false},
                      ConvergenceCase{"empty", Eigen::VectorXd(), false}),
    [](auto const& info) { return info.param.name; });

// Pins the report character by character, so a change to a width, a precision or a blank line must
// be repeated in the expected text.
TEST(gradient_report, ExactText) {
    Molecule m;
    m.add_atom(5, 0, 0, 0);  // boron: not in the report's table
    m.add_atom(1, 0, 0, 2);
    GradientResult r;
    // The statistics set below belong to this vector: the squares add up to 10e-6, and sqrt(10e-6
    // / 6) = 1.29099e-3, printed as 1.2910e-03. They are filled in by hand here.
    r.gradient = vec({1e-3, -2e-3, 0.0, -1e-3, 2e-3, 0.0});
    r.energy = -25.123456789012;
    r.rms_gradient = 1.2909944487e-3;
    r.max_gradient = 2e-3;
    r.method = "RHF (analytical)";
    r.is_analytical = true;
    r.populate_gradient_by_atom(2);
    CaptureStream out(std::cout, StreamFormat::Restore);
    print_gradient(r, m);
    const std::string rule(40, '=');
    const std::string expect = "\n" + rule + "\n  Gradient Results (RHF (analytical))\n" + rule +
                               "\nEnergy: -25.1234567890 Ha\nType:   Analytical\n\n"
                               "Gradient by atom (Ha/bohr):\n"
                               "Atom     Element         X               Y               Z\n" +
                               std::string(64, '-') +
                               "\n"
                               "   1     ?           1.000000e-03   -2.000000e-03    0.000000e+00\n"
                               "   2     H          -1.000000e-03    2.000000e-03    0.000000e+00\n"
                               "\nStatistics:\n  RMS gradient: 1.2910e-03 Ha/bohr\n  Max gradient: 2.0000e-03 Ha/bohr\n\n"
                               "Convergence:  NO\n" +
                               rule + "\n";
    EXPECT_EQ(out.str(), expect);
    // Read while the capture is still in place, so these are the settings that print_gradient left
    // behind. Code that prints to the same stream afterwards inherits scientific notation with
    // four digits unless it sets its own.
    EXPECT_TRUE(std::cout.flags() & std::ios::scientific);  // the stream keeps the report's format
    EXPECT_EQ(std::cout.precision(), 4);
}

TEST(gradient_report, MissingRowsAreFilledOrRefused) {
    const Molecule m = test_support::h2_z();
    // gradient_by_atom is left empty on purpose: the printed rows then have to be derived from the
    // flat vector.
    GradientResult r;
    r.gradient = vec({0, 0, 1e-5, 0, 0, -1e-5});
    r.method = "Numerical";
    {
        // The inner block ends this capture before the next one on std::cout begins.
        CaptureStream out(std::cout, StreamFormat::Restore);
        print_gradient(r, m);
        EXPECT_NE(out.str().find("   2     H           0.000000e+00    0.000000e+00   -1.000000e-05\n"), std::string::npos);
        EXPECT_NE(out.str().find("Type:   Numerical\n"), std::string::npos);
        EXPECT_NE(out.str().find("Convergence:  YES\n"), std::string::npos);
    }
    // Three components cannot fill the rows of two atoms, so the report is refused with the same
    // text as populate_gradient_by_atom.
    r.gradient = vec({0, 0, 1e-5});
    CaptureStream out(std::cout, StreamFormat::Restore);
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { print_gradient(r, m); }),
              "Gradient size mismatch: expected 6 but got 3");
}

TEST(gradient_statistics, EmptyIsZero) {
    // Starting from 1 shows that both outputs are really written for an empty vector, and not left
    // as they were.
    double rms = 1, max = 1;
    gradient_statistics(Eigen::VectorXd(), rms, max);
    EXPECT_EQ(rms, 0.0);
    EXPECT_EQ(max, 0.0);
    // The mean of the squares is (9 + 16) / 2 = 12.5. The maximum is taken over absolute values,
    // so -4 gives 4 and not 3.
    gradient_statistics(vec({3, -4}), rms, max);
    EXPECT_DOUBLE_EQ(rms, std::sqrt(12.5));
    EXPECT_EQ(max, 4.0);
}

}  // namespace
