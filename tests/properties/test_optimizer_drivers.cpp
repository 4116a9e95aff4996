// One-call RHF/UHF optimisations against reference equilibrium geometries: psi4 1.3.2
// (tests/reference/rhf_sto3g_optimisations.in) and the literature RHF/STO-3G values
// (H2 0.712 A = 1.346 bohr; water 0.989 A, 100.0 degrees).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gradient_fixtures.hpp"
#include "nivra/properties/gradient_analytical.hpp"
#include "nivra/properties/gradient_numerical.hpp"
#include "nivra/properties/optimizer_drivers.hpp"

using namespace nivra;
using namespace nivra::gradient;
using test_support::CaptureStream;
using test_support::StreamFormat;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Atom indices follow the order of the add_atom calls, and the result is in the molecule's own
// unit, bohr, which is why one check below multiplies by bohr_to_angstrom.
double distance(Molecule const& m, int a, int b) {
    Atom const& p = m.atom(static_cast<std::size_t>(a));
    Atom const& q = m.atom(static_cast<std::size_t>(b));
    return std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z));
}

// The vertex is the middle index, and the angle comes from the normalised dot product of the two
// arms. For water_start with indices 1, 0, 2 the arms are (1.8, 0, 0) and (-0.4, 1.7, 0), so the
// cosine is -0.4 / 1.746 = -0.229 and the angle about 103.2 degrees. An atom lying on the centre
// would give 0 / 0, hence NaN.
double angle_deg(Molecule const& m, int a, int centre, int b) {
    Atom const& A = m.atom(static_cast<std::size_t>(a));
    Atom const& C = m.atom(static_cast<std::size_t>(centre));
    Atom const& B = m.atom(static_cast<std::size_t>(b));
    const Eigen::Vector3d u(A.x - C.x, A.y - C.y, A.z - C.z), v(B.x - C.x, B.y - C.y, B.z - C.z);
    return std::acos(u.dot(v) / (u.norm() * v.norm())) * 180.0 / kPi;
}

Molecule water_start() {
    Molecule m;
    m.add_atom(8, 0.0, 0.0, 0.0);
    m.add_atom(1, 1.8, 0.0, 0.0);
    m.add_atom(1, -0.4, 1.7, 0.0);
    return m;
}

// Analytical RHF gradients, the basis read once and re-centred like the drivers do.
struct AnalyticalRhf {
    BasisSet basis;
    // Each call builds a new engine and solves the SCF again, since integrals and density belong
    // to one geometry only. The engine is shared by the SCF and the gradient, and the stored basis
    // stays as it was because only the copy b is re-centred.
    GradientResult operator()(Molecule const& m) const {
        const BasisSet b = recentre_basis(basis, m);
        auto engine = std::make_shared<IntegralEngine>(m, b);
        RHF scf(m, b, engine, nullptr, nullptr, gradient_fixtures::tight_scf());
        const SCFResult r = scf.compute();
        CaptureStream out(std::cout, StreamFormat::Restore);
        return RHFAnalyticalGradient(m, b, engine, r).compute();
    }
};

OptConfig quiet() {
    OptConfig c;
    c.print_level = 0;
    return c;
}

TEST(optimize_rhf_driver, H2Sto3gBondLength) {
    CaptureStream out(std::cout, StreamFormat::Restore);
    // Starts about 0.25 bohr beyond the reference bond length, so the optimiser has to take real
    // steps before it can converge.
    const OptResult r = optimize_rhf(test_support::h2_z(1.6), "sto-3g", quiet());
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(distance(r.final_molecule, 0, 1), 1.34591924, 1e-3);  // psi4 1.3.2; literature 1.346
}

TEST(optimize_rhf_driver, WaterSto3gGeometryWithAnalyticalGradients) {
    OptConfig c = quiet();
    // Tight force limits keep the leftover force from using up the 1e-3 bohr tolerance of the
    // geometry checks.
    c.max_force_threshold = 1e-6;
    c.rms_force_threshold = 1e-6;
    GeometryOptimizer opt(AnalyticalRhf{BasisSet("sto-3g", water_start())}, c);
    const OptResult r = opt.optimize(water_start());
    ASSERT_TRUE(r.converged);
    // psi4 1.3.2: r(OH) 1.869712 bohr (0.98940 A), angle 100.0269 degrees.
    EXPECT_NEAR(distance(r.final_molecule, 0, 1), 1.869712, 1e-3);
    EXPECT_NEAR(distance(r.final_molecule, 0, 2), 1.869712, 1e-3);
    EXPECT_NEAR(angle_deg(r.final_molecule, 1, 0, 2), 100.0269, 0.1);
    // The literature figure is rounded to three decimals; the psi4 bond of 0.98940 A lies 0.0004
    // from it, inside the tolerance.
    EXPECT_NEAR(distance(r.final_molecule, 0, 1) * units::bohr_to_angstrom, 0.989, 1e-3);
}

// The drivers take analytical gradients; the central-difference callback, kept for callers
// who ask for it, must lead to the same minimum.
TEST(optimize_rhf_driver, NumericalCallbackReachesTheDriversMinimum) {
    OptConfig c = quiet();
    c.max_force_threshold = 1e-6;
    c.rms_force_threshold = 1e-6;
    // Declared outside the block so that they outlive the capture and the assertions run with
    // std::cout released.
    OptResult numerical, analytical;
    {
        CaptureStream out(std::cout, StreamFormat::Restore);
        GeometryOptimizer opt(rhf_numerical_gradient_callback{"sto-3g", BasisSet("sto-3g", water_start())}, c);
        numerical = opt.optimize(water_start());
        analytical = optimize_rhf(water_start(), "sto-3g", c);
    }
    ASSERT_TRUE(numerical.converged);
    ASSERT_TRUE(analytical.converged);
    EXPECT_NEAR(distance(numerical.final_molecule, 0, 1), distance(analytical.final_molecule, 0, 1), 1e-4);
    EXPECT_NEAR(distance(numerical.final_molecule, 0, 2), distance(analytical.final_molecule, 0, 2), 1e-4);
    // Three interatomic distances fix the triangle, angle included, and do not depend on how
    // either run shifted or rotated the molecule.
    EXPECT_NEAR(distance(numerical.final_molecule, 1, 2), distance(analytical.final_molecule, 1, 2), 1e-4);
    // Near a minimum the energy error grows with the square of the geometry error, so it can be
    // held far tighter than the distances.
    EXPECT_NEAR(numerical.final_energy, analytical.final_energy, 1e-9);
}

TEST(optimize_rhf_driver, ZeroIterationsStillEvaluatesOneAnalyticalGradient) {
    OptConfig c = quiet();
    // With no steps allowed, the result must still carry the energy of the starting geometry,
    // while converged stays false.
    c.max_iterations = 0;
    CaptureStream out(std::cout, StreamFormat::Restore);
    const OptResult r = optimize_rhf(test_support::h2_z(), "sto-3g", c);
    EXPECT_EQ(r.n_iterations, 0);
    EXPECT_FALSE(r.converged);
    const std::string text = out.str();
    const std::string header = "Analytical Gradient Calculation (RHF)";
    ASSERT_NE(text.find(header), std::string::npos);
    // The first and last occurrence coincide only if the header was printed exactly once.
    EXPECT_EQ(text.find(header), text.rfind(header));
    EXPECT_EQ(text.find("Numerical Gradient Calculation"), std::string::npos);
    EXPECT_NEAR(r.final_energy, -1.1167143251, 1e-8);  // RHF/STO-3G H2 at 1.4 bohr (psi4 1.3.2, the value of the SCF tests)
}

TEST(optimize_uhf_driver, DoubletRunsUnrestricted) {
    OptConfig c = quiet();
    c.max_iterations = 0;
    OptResult r;
    {
        CaptureStream out(std::cout, StreamFormat::Restore);
        r = optimize_uhf(gradient_fixtures::hydroxyl(), "6-31G", 0, 2, c);
        // Read inside the block, while the capture still exists.
        EXPECT_NE(out.str().find("Analytical Gradient Calculation (UHF)"), std::string::npos);
    }
    EXPECT_NEAR(r.final_energy, -75.362902469783, 1e-8);  // psi4 1.3.2 UHF doublet, rhf_uhf_gradients.in
    // Gradients are stored as x, y, z per atom, so element 0 is the x component of atom 0.
    EXPECT_NEAR(r.final_gradient[0], -0.009648217201, 1e-5);
}

TEST(optimize_uhf_driver, ParityMismatchIsRefusedBeforeAnything) {
    CaptureStream out(std::cout, StreamFormat::Restore);
    // Hydroxyl has nine electrons, which cannot form a singlet, so multiplicity 1 is refused; the
    // empty output below shows that nothing was printed first.
    EXPECT_EQ(test_support::thrown_text<std::invalid_argument>(
                  [&] { optimize_uhf(gradient_fixtures::hydroxyl(), "sto-3g", 0, 1, quiet()); }),
              "UHF gradient: multiplicity incompatible with electron count");
    EXPECT_EQ(out.str(), "");
}

TEST(optimize_rhf_driver, BasisProblemsPropagateBeforeAnyStep) {
    CaptureStream out(std::cout, StreamFormat::Restore);
    CaptureStream err(std::cerr);
    EXPECT_THROW(optimize_rhf(test_support::h2_z(), "no-such-basis", quiet()), std::runtime_error);
    EXPECT_ANY_THROW(optimize_rhf(test_support::h2_z(), "../../tests/data/basis/sp-test", quiet()));
    // Checked before the next call, so it covers just the two basis failures above.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                  [&] { optimize_rhf(gradient_fixtures::hydroxyl(), "sto-3g", quiet()); }),
              "CRITICAL: RHF requires an even number of electrons.");
}

}  // namespace
