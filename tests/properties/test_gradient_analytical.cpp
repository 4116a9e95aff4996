// Analytical RHF and UHF gradients: reference values of psi4 1.3.2
// (tests/reference/rhf_uhf_gradients.in), central differences of our own SCF energies,
// translational and rotational invariance.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <string>

#include "gradient_fixtures.hpp"
#include "nivra/properties/gradient_analytical.hpp"
#include "nivra/properties/gradient_numerical.hpp"

using namespace nivra;
using namespace nivra::gradient;
using namespace gradient_fixtures;
using test_support::CaptureStream;
using test_support::StreamFormat;

namespace {

// What one SCF run leaves behind, in the form the gradient classes take it. It is returned by
// unique_ptr, so the molecule and basis from which the engine was built keep their addresses when
// the run changes hands.
struct ScfRun {
    Molecule molecule;
    BasisSet basis;
    std::shared_ptr<IntegralEngine> engine;
    SCFResult result;
};

std::unique_ptr<ScfRun> run_rhf(Molecule const& m, std::string const& basis_name) {
    auto run = std::make_unique<ScfRun>();
    // Order matters: the basis is built from the copy stored in the run, not from the argument,
    // and the engine from both, so nothing here depends on how long the caller's molecule lives.
    run->molecule = m;
    run->basis = BasisSet(basis_name, run->molecule);
    run->engine = std::make_shared<IntegralEngine>(run->molecule, run->basis);
    RHF scf(run->molecule, run->basis, run->engine, nullptr, nullptr, tight_scf());
    run->result = scf.compute();
    return run;
}

// na and nb are the alpha and beta electron counts. They must add up to the electrons of the
// molecule: neutral OH has 8 + 1 = 9, hence 5 and 4 in the calls below.
std::unique_ptr<ScfRun> run_uhf(Molecule const& m, std::string const& basis_name, int na, int nb) {
    auto run = std::make_unique<ScfRun>();
    run->molecule = m;
    run->basis = BasisSet(basis_name, run->molecule);
    run->engine = std::make_shared<IntegralEngine>(run->molecule, run->basis);
    UHF scf(run->molecule, run->basis, run->engine, nullptr, nullptr, na, nb, tight_scf());
    run->result = scf.compute();
    return run;
}

GradientResult quiet_rhf_gradient(ScfRun const& run) {
    // The capture lasts until the function returns, so it takes in whatever the constructor and
    // compute() print and keeps the report out of the test log.
    CaptureStream out(std::cout, StreamFormat::Restore);
    RHFAnalyticalGradient grad(run.molecule, run.basis, run.engine, run.result);
    return grad.compute();
}

GradientResult quiet_uhf_gradient(ScfRun const& run) {
    CaptureStream out(std::cout, StreamFormat::Restore);
    UHFAnalyticalGradient grad(run.molecule, run.basis, run.engine, run.result);
    return grad.compute();
}

// One molecule with its expected energy in hartree and gradient in Ha/bohr. n_alpha and n_beta are
// read only when unrestricted is true; the restricted cases go through run_rhf, which takes no
// counts.
struct ReferenceCase {
    std::string name;
    Molecule molecule;
    std::string basis;
    bool unrestricted;
    int n_alpha, n_beta;
    double energy;                 // psi4 1.3.2, tests/reference/rhf_uhf_gradients.in
    // Flat list, x, y, z of atom 0, then of atom 1 and so on: component k of atom a is at 3 * a +
    // k, so water has 9 entries and a diatomic 6.
    std::vector<double> gradient;  // same source
};

// The diatomic rows can be checked by hand. The HF gradient must lie along the bond (0.6, 0.8,
// 1.5): 0.016037 / 0.6, 0.021383 / 0.8 and 0.040093 / 1.5 all give 0.02673, and the two atoms
// carry opposite signs.
std::vector<ReferenceCase> reference_cases() {
    return {
        {"water_ccpvdz_rhf", water_distorted(), "cc-pVDZ", false, 5, 5, -75.997941534800,
         {0.027760376246, -0.103623592293, -0.002279529479, 0.069374160463, 0.051949586850, -0.006576450915,
          -0.097134536709, 0.051674005443, 0.008855980394}},
        {"hf_631gs_rhf", hydrogen_fluoride(), "6-31G*", false, 5, 5, -100.000847210977,
         {-0.016037378731, -0.021383171642, -0.040093446828, 0.016037378731, 0.021383171642, 0.040093446828}},
        {"oh_631g_uhf", hydroxyl(), "6-31G", true, 5, 4, -75.362902469783,
         {-0.009648217201, -0.010525327855, -0.007893995892, 0.009648217201, 0.010525327856, 0.007893995892}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReferenceCase. Without it a failing case would be printed as raw bytes.
void PrintTo(ReferenceCase const& c, std::ostream* os) { *os << c.name; }

class gradient_analytical_reference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(gradient_analytical_reference, MatchesPsi4) {
    ReferenceCase const& c = GetParam();
    auto run = c.unrestricted ? run_uhf(c.molecule, c.basis, c.n_alpha, c.n_beta) : run_rhf(c.molecule, c.basis);
    ASSERT_TRUE(run->result.converged);
    // The energy is compared before the gradient, so a wrong basis or SCF solution shows up here
    // and is not mistaken for an error in the derivative code.
    EXPECT_NEAR(run->result.energy_total, c.energy, 1e-8);
    const GradientResult g = c.unrestricted ? quiet_uhf_gradient(*run) : quiet_rhf_gradient(*run);
    // An ASSERT, because the loop below indexes g.gradient by the length of the reference list.
    ASSERT_EQ(g.gradient.size(), static_cast<Eigen::Index>(c.gradient.size()));
    for (std::size_t i = 0; i < c.gradient.size(); ++i)
        EXPECT_NEAR(g.gradient[static_cast<Eigen::Index>(i)], c.gradient[i], 1e-6) << "component " << i;
    EXPECT_EQ(g.method, c.unrestricted ? "UHF (analytical)" : "RHF (analytical)");
    EXPECT_TRUE(g.is_analytical);
    EXPECT_DOUBLE_EQ(g.energy, run->result.energy_total);
    EXPECT_EQ(g.gradient_by_atom.rows(), static_cast<Eigen::Index>(c.molecule.n_atoms()));
    // No net force on the molecule.
    for (int k = 0; k < 3; ++k) {
        double sum = 0;
        // Moving the whole molecule leaves the energy unchanged, so each Cartesian direction must
        // sum to zero over the atoms. For x of water: 0.027760 + 0.069374 - 0.097135 = 0 within
        // rounding.
        for (std::size_t a = 0; a < c.molecule.n_atoms(); ++a) sum += g.gradient[static_cast<Eigen::Index>(3 * a + k)];
        EXPECT_NEAR(sum, 0.0, 1e-10) << "coordinate " << k;
    }
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores, and no duplicates. That is why the basis 6-31G* appears as 631gs.
INSTANTIATE_TEST_SUITE_P(Psi4, gradient_analytical_reference, ::testing::ValuesIn(reference_cases()),
                         [](auto const& info) { return info.param.name; });

// Central differences (step 1e-4 bohr) of our own SCF energies.
struct NumericalCase {
    std::string name;
    Molecule molecule;
    std::string basis;
    bool unrestricted;
};

void PrintTo(NumericalCase const& c, std::ostream* os) { *os << c.name; }

class gradient_analytical_vs_numerical : public ::testing::TestWithParam<NumericalCase> {};

TEST_P(gradient_analytical_vs_numerical, AgreeWithin1e6) {
    NumericalCase const& c = GetParam();
    // The difference quotient divides energy errors by 2e-4, so an error of 1e-12 Ha becomes about
    // 5e-9 Ha/bohr, well below the 1e-6 limit. A loose threshold of 1e-8 would give 5e-5 and drown
    // the comparison.
    SCFConfig tight = tight_scf();
    const BasisSet basis(c.basis, c.molecule);
    GradientResult numerical;
    GradientResult analytical;
    {
        CaptureStream out(std::cout, StreamFormat::Restore);
        if (c.unrestricted) {
            numerical = compute_uhf_gradient_numerical(c.molecule, basis, nullptr, 0, 2, tight, 1e-4);
        } else {
            numerical = compute_rhf_gradient_numerical(c.molecule, basis, nullptr, 0, tight, 1e-4);
        }
    }
    // NumericalCase carries no electron counts; 5 and 4 fit OH, its one unrestricted case. Another
    // open-shell molecule would need its own counts here.
    auto run = c.unrestricted ? run_uhf(c.molecule, c.basis, 5, 4) : run_rhf(c.molecule, c.basis);
    analytical = c.unrestricted ? quiet_uhf_gradient(*run) : quiet_rhf_gradient(*run);
    EXPECT_LT((analytical.gradient - numerical.gradient).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_EQ(numerical.method, c.unrestricted ? "UHF (numerical)" : "RHF (numerical)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, gradient_analytical_vs_numerical,
    ::testing::Values(NumericalCase{"water_ccpvdz_rhf", water_distorted(), "cc-pVDZ", false},
                      NumericalCase{"hf_631gs_rhf", hydrogen_fluoride(), "6-31G*", false},
                      NumericalCase{"oh_631g_uhf", hydroxyl(), "6-31G", true}),
    [](auto const& info) { return info.param.name; });

// Rotation R about an oblique axis, then a shift.
Eigen::Matrix3d rotation() {
    // AngleAxisd expects a unit axis; without normalized() the result would not be a pure rotation
    // and distances in the molecule would change.
    return Eigen::AngleAxisd(0.83, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()).toRotationMatrix();
}

TEST(gradient_analytical, RotatesWithTheMolecule) {
    const Molecule m = water_distorted();
    const Eigen::Matrix3d R = rotation();
    Molecule turned;
    for (Atom const& a : m.atoms()) {
        // Rotate first, then shift. The shift must drop out of the gradient, so the expected value
        // below uses R alone.
        const Eigen::Vector3d p = R * Eigen::Vector3d(a.x, a.y, a.z) + Eigen::Vector3d(0.4, -1.1, 2.0);
        turned.add_atom(a.atomic_number, p.x(), p.y(), p.z());
    }
    const GradientResult g0 = quiet_rhf_gradient(*run_rhf(m, "cc-pVDZ"));
    const GradientResult g1 = quiet_rhf_gradient(*run_rhf(turned, "cc-pVDZ"));
    for (int a = 0; a < 3; ++a) {
        const Eigen::Vector3d expect = R * g0.gradient.segment<3>(3 * a);
        EXPECT_LT((g1.gradient.segment<3>(3 * a) - expect).cwiseAbs().maxCoeff(), 1e-8) << "atom " << a;
    }
}

TEST(gradient_analytical, SameBitsForAnyThreadCount) {
    // One SCF run serves both gradients, so the thread count during the SCF cannot cause a
    // difference; only the gradient code is under test.
    auto run = run_uhf(hydroxyl(), "6-31G", 5, 4);
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    const GradientResult one = quiet_uhf_gradient(*run);
    omp_set_num_threads(4);
    const GradientResult four = quiet_uhf_gradient(*run);
    // The thread count is global to the process; putting it back keeps later tests unaffected.
    omp_set_num_threads(before);
    // Exact comparison on purpose. Floating-point sums depend on their order, so this holds only
    // while the order of summation does not change with the number of threads.
    EXPECT_EQ(one.gradient, four.gradient);
}

TEST(gradient_analytical, PerAtomRoutesAgreeWithTheOnePassResult) {
    auto run = run_rhf(hydrogen_fluoride(), "6-31G*");
    const GradientResult all = quiet_rhf_gradient(*run);
    // compute() is not called on this object, so the per-atom routes have to work from the
    // constructor's data alone.
    RHFAnalyticalGradient grad(run->molecule, run->basis, run->engine, run->result);
    for (int a = 0; a < 2; ++a) {
        const Eigen::Vector3d v = grad.compute_atom_gradient(a);
        EXPECT_LT((v - all.gradient.segment<3>(3 * a)).cwiseAbs().maxCoeff(), 1e-10);
        const Eigen::Vector3d nuc = grad.compute_nuclear_gradient(a);
        EXPECT_LT((nuc - AnalyticalGradient::compute_nuclear_gradient(run->molecule).segment<3>(3 * a))
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-14);
    }
    auto urun = run_uhf(hydroxyl(), "6-31G", 5, 4);
    const GradientResult uall = quiet_uhf_gradient(*urun);
    UHFAnalyticalGradient ugrad(urun->molecule, urun->basis, urun->engine, urun->result);
    // Atom 1 is the hydrogen, whose components start at index 3.
    EXPECT_LT((ugrad.compute_atom_gradient(1) - uall.gradient.segment<3>(3)).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(gradient_analytical, ReportLinesAndNoWarnings) {
    auto run = run_rhf(test_support::h2_z(1.4), "sto-3g");
    CaptureStream err(std::cerr);
    CaptureStream out(std::cout, StreamFormat::Restore);
    RHFAnalyticalGradient grad(run->molecule, run->basis, run->engine, run->result);
    const GradientResult g = grad.compute();
    const std::string text = out.str();
    const std::string rule(40, '=');
    // rfind with position 0 can match only at the start, so the result 0 means that the text
    // begins with this header.
    EXPECT_EQ(text.rfind("\n" + rule + "\n  Analytical Gradient Calculation (RHF)\n" + rule +
                             "\nMethod: RHF analytical\nAtoms:  2\n" + rule + "\n\nAtom 1  ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nRMS gradient: "), std::string::npos);
    EXPECT_NE(text.find(" Ha/bohr\nMax gradient: "), std::string::npos);
    // The last 42 characters are the rule of 40 signs plus two newlines.
    EXPECT_EQ(text.substr(text.size() - 42), rule + "\n\n");
    EXPECT_EQ(err.str(), "");
    // The H2 bond lies along z, so entries 2 and 5, the z components of the two atoms, must
    // cancel.
    EXPECT_NEAR(g.gradient[2], -g.gradient[5], 1e-12);
}

TEST(gradient_analytical, ZVectorOperationsAsSimplifiedResponse) {
    const Eigen::MatrixXd C = Eigen::MatrixXd::Random(4, 4);
    const Eigen::MatrixXd M = Eigen::MatrixXd::Random(4, 4);
    {
        CaptureStream err(std::cerr);
        // All 4 orbitals are occupied, so no virtual ones are left to respond: the result is
        // exactly zero and no warning is printed.
        const Eigen::MatrixXd Z = compute_z_vector_rhf(C, Eigen::VectorXd(), 4, M, Eigen::MatrixXd());
        EXPECT_TRUE(Z.isZero(0.0));
        EXPECT_EQ(Z.rows(), 4);
        EXPECT_EQ(err.str(), "");
    }
    CaptureStream err(std::cerr);
    const Eigen::MatrixXd P = 2 * C.leftCols(2) * C.leftCols(2).transpose();
    const Eigen::MatrixXd Z = compute_z_vector_rhf(C, Eigen::VectorXd(), 2, M, Eigen::MatrixXd());
    // Pins the formula Z = -P M P with P = 2 C_occ C_occ^T. It is plain matrix algebra, so a
    // random C that is not orthonormal will do. The UHF version below does the same per spin,
    // without the factor 2.
    EXPECT_LT((Z + P * M * P).cwiseAbs().maxCoeff(), 1e-12);
    const auto Zu = compute_z_vector_uhf(C, C, Eigen::VectorXd(), Eigen::VectorXd(), 2, 1, M, M, Eigen::MatrixXd());
    const Eigen::MatrixXd Pa = C.leftCols(2) * C.leftCols(2).transpose();
    const Eigen::MatrixXd Pb = C.leftCols(1) * C.leftCols(1).transpose();
    EXPECT_LT((Zu.first + Pa * M * Pa).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((Zu.second + Pb * M * Pb).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(err.str(),
              "WARNING: compute_z_vector_rhf using diagonal approximation\n"
              "         Full CPHF solver not yet implemented\n"
              "WARNING: compute_z_vector_uhf using diagonal approximation\n");
}

TEST(gradient_analytical, ValidationPrintsTheVerdict) {
    const Molecule m = water_distorted();
    const BasisSet basis("sto-3g", m);
    CaptureStream out(std::cout, StreamFormat::Restore);
    const double max = validate_analytical_gradient(m, basis, "RHF", 1e-4);
    EXPECT_LT(max, 1e-5);
    // The refusal value -1.0 would also pass the upper bound, so the lower one is needed.
    EXPECT_GE(max, 0.0);
    const std::string text = out.str();
    EXPECT_NE(text.find("  Gradient Validation\n"), std::string::npos);
    EXPECT_NE(text.find("Method: RHF\nComparing analytical vs numerical\nNumerical step: 0.0001 au\n"),
              std::string::npos);
    EXPECT_NE(text.find("✓ Analytical gradient VALIDATED (excellent agreement)\n"), std::string::npos);
    EXPECT_EQ(text.find("Note:"), std::string::npos);
}

TEST(gradient_analytical, ValidationOfOtherMethodsReturnsMinusOne) {
    const Molecule m = test_support::h2_z();
    const BasisSet basis("sto-3g", m);
    // The method name is compared with case: "rhf" is refused just like "UHF".
    for (std::string method : {"UHF", "rhf"}) {
        CaptureStream err(std::cerr);
        CaptureStream out(std::cout, StreamFormat::Restore);
        EXPECT_EQ(validate_analytical_gradient(m, basis, method, 1e-3), -1.0);
        EXPECT_EQ(err.str(), "ERROR: Only RHF validation currently supported\n");
        // No gradient report may appear, so the refusal has to come before any gradient is
        // printed.
        EXPECT_EQ(out.str().find("Analytical Gradient Calculation"), std::string::npos);
    }
}

TEST(gradient_analytical, DriversRunTheScfFirst) {
    const Molecule m = hydroxyl();
    const BasisSet basis("6-31G", m);
    auto engine = std::make_shared<IntegralEngine>(m, basis);
    CaptureStream out(std::cout, StreamFormat::Restore);
    const GradientResult u = compute_uhf_gradient_analytical(m, basis, engine, 5, 4, tight_scf());
    EXPECT_EQ(u.method, "UHF (analytical)");
    EXPECT_NEAR(u.gradient[0], -0.009648217201, 1e-6);  // psi4 1.3.2, as above
    EXPECT_NE(out.str().find("  Analytical Gradient Calculation (UHF)\n"), std::string::npos);
    // OH has 9 electrons, so the restricted driver must throw instead of returning a gradient.
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>(
                  [&] { compute_rhf_gradient_analytical(m, basis, engine, tight_scf()); }),
              "CRITICAL: RHF requires an even number of electrons.");
}

}  // namespace
