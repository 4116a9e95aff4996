// Derivative integrals against central differences of the engine's own matrices with the
// atom and its shells moved together.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gradient_fixtures.hpp"
#include "nivra/integrals/derivative_integrals.hpp"
#include "nivra/properties/gradient_analytical.hpp"
#include "nivra/properties/gradient_numerical.hpp"

using namespace nivra;
using gradient_fixtures::water_distorted;

namespace {

// Moves one nucleus of a copy by h along x, y or z (coord 0, 1, anything else). The shells are not
// touched here; callers re-centre the basis on the result.
Molecule displaced(Molecule const& m, int atom, int coord, double h) {
    Molecule out = m;
    Atom& a = out.atom(static_cast<std::size_t>(atom));
    (coord == 0 ? a.x : coord == 1 ? a.y : a.z) += h;
    return out;
}

using MatrixOf = std::function<Eigen::MatrixXd(IntegralEngine&)>;

// Rebuilds basis and engine at four displaced geometries and combines the resulting matrices. The
// callback returns its matrix by value, which matters because the engine it reads from is
// destroyed when the inner lambda returns.
Eigen::MatrixXd central_difference(Molecule const& mol, BasisSet const& basis, int atom, int coord,
                                   MatrixOf const& matrix) {
    // The samples lie at ±1e-4 and ±2e-4 bohr. The weights reproduce a slope exactly: for f(x) = x
    // the numerator is 8 * 2h - 4h = 12h, and for f(x) = x^3 around 0 it is 16h^3 - 16h^3 = 0.
    const double h = 1e-4;
    auto at = [&](double step) {
        const Molecule m = displaced(mol, atom, coord, step);
        // Without this step the basis functions would stay behind while the nucleus moves. Overlap
        // and kinetic matrices depend on the shell centres alone, so their differences would
        // vanish.
        const BasisSet b = gradient::recentre_basis(basis, m);
        IntegralEngine e(m, b);
        return matrix(e);
    };
    // Five-point stencil: truncation error O(h^4), far below the 1e-7 compared (the plain
    // two-point quotient is off by ~1e-7 for tight g functions near a nucleus).
    return (8.0 * (at(h) - at(-h)) - (at(2 * h) - at(-2 * h))) / (12 * h);
}

struct BasisCase {
    std::string basis;
};

class gradient_integral_matrices : public ::testing::TestWithParam<BasisCase> {};

// Checks the overlap, kinetic and nuclear derivative matrices for all atoms and axes. A component
// costs 12 extra engines, four per matrix kind, so large molecules or basis sets make this slow.
void expect_matches_differences(Molecule const& mol, BasisSet const& basis) {
    IntegralEngine engine(mol, basis);
    for (int atom = 0; atom < static_cast<int>(mol.n_atoms()); ++atom)
        for (int k = 0; k < 3; ++k) {
            // Adds the atom and axis to the failure messages of the assertions in this scope,
            // which otherwise would not tell which of the components was wrong.
            SCOPED_TRACE("atom " + std::to_string(atom) + " coord " + std::to_string(k));
            const Eigen::MatrixXd dS = integrals::overlap_derivative(engine, atom, k);
            const Eigen::MatrixXd dT = integrals::kinetic_derivative(engine, atom, k);
            const Eigen::MatrixXd dV = integrals::nuclear_derivative(engine, atom, k);
            const Eigen::MatrixXd fS =
                central_difference(mol, basis, atom, k, [](IntegralEngine& e) { return e.compute_overlap(); });
            const Eigen::MatrixXd fT =
                central_difference(mol, basis, atom, k, [](IntegralEngine& e) { return e.compute_kinetic(); });
            const Eigen::MatrixXd fV =
                central_difference(mol, basis, atom, k, [](IntegralEngine& e) { return e.compute_nuclear(); });
            EXPECT_LT((dS - fS).cwiseAbs().maxCoeff(), 1e-7);
            EXPECT_LT((dT - fT).cwiseAbs().maxCoeff(), 1e-7);
            EXPECT_LT((dV - fV).cwiseAbs().maxCoeff(), 1e-7);
            EXPECT_GT(dV.cwiseAbs().maxCoeff(), 1e-2);  // the comparison is not between zeros
            // Both sides are analytical, so no differencing error enters and the bound can be
            // 1e-12 instead of 1e-7.
            const Eigen::MatrixXd dH = integrals::core_hamiltonian_derivative(engine, atom, k);
            EXPECT_LT((dH - dT - dV).cwiseAbs().maxCoeff(), 1e-12);
        }
}

TEST_P(gradient_integral_matrices, MatchCentralDifferencesOfTheEngineMatrices) {
    const Molecule mol = water_distorted();
    expect_matches_differences(mol, BasisSet(GetParam().basis, mol));
}

// g shells, the highest the derivatives support, spherical and Cartesian.
TEST(gradient_integrals, GShellsMatchCentralDifferences) {
    const Molecule mol = gradient_fixtures::hydrogen_fluoride();
    // The two forms differ in size: a spherical g shell has 9 functions and a Cartesian one 15, so
    // the second pass covers untransformed blocks.
    for (bool pure : {true, false}) {
        SCOPED_TRACE(pure ? "spherical" : "Cartesian");
        // Built anew in each pass, so the Cartesian pass does not inherit the spherical g shells
        // of the pass before.
        BasisSet basis("sto-3g", mol);
        // A g shell on both atoms gives g-g blocks between different centres as well as on the
        // same one, so derivatives of either side of a pair are exercised.
        for (int atom : {0, 1}) {
            Shell g(AngularMomentum::G, atom, mol.atom(static_cast<std::size_t>(atom)).position());
            g.add_primitive(1.3, 0.6);
            g.add_primitive(0.4, 0.5);
            g.pure = pure;
            basis.add_shell(g);
        }
        expect_matches_differences(mol, basis);
    }
}

INSTANTIATE_TEST_SUITE_P(Bases, gradient_integral_matrices,
                         ::testing::Values(BasisCase{"cc-pVDZ"}, BasisCase{"cc-pVTZ"}, BasisCase{"6-31G*"},
                                           BasisCase{"sto-3g"}),
                         [](auto const& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so 6-31G* becomes 6_31G_. The names must also stay
                             // distinct after the replacement, which these four do.
                             std::string n = info.param.basis;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// 1/2 sum (P P - 1/2 P P)(mn|ls) at a fixed density, differentiated numerically.
void expect_repulsion_term_matches(Molecule const& mol, BasisSet const& basis) {
    const int n = static_cast<int>(basis.n_basis_functions());
    // Random gives entries in [-1, 1], so they lie within ±0.3 here and within ±0.6 after the
    // symmetrisation. No SCF is needed, since the term is defined for any symmetric density.
    Eigen::MatrixXd P = Eigen::MatrixXd::Random(n, n) * 0.3;
    // eval() builds the sum in a temporary first. Without it, P would be overwritten while its
    // transpose is still being read.
    P = (P + P.transpose()).eval();
    // The density is captured and held fixed while the geometry changes, so the difference
    // contains the derivative of the integrals and no response of the orbitals.
    auto energy = [&](Molecule const& m) {
        const BasisSet b = gradient::recentre_basis(basis, m);
        IntegralEngine e(m, b);
        auto const& eri = e.compute_eri();
        // J pairs the density indices within each side of (pq|rs), K across the two sides. With
        // one doubly occupied function, P = 2 and J = K = 4(11|11), so the energy is 0.5 * (4 - 2)
        // = 1 times (11|11), the repulsion of one electron pair.
        double J = 0, K = 0;
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q)
                for (int r = 0; r < n; ++r)
                    for (int s = 0; s < n; ++s) {
                        J += P(p, q) * P(r, s) * eri(p, q, r, s);
                        K += P(p, r) * P(q, s) * eri(p, q, r, s);
                    }
        return 0.5 * (J - 0.5 * K);
    };
    const double h = 1e-4;
    // Uses the five-point weights of central_difference on a scalar. Each component needs four
    // complete integral tensors and four n^4 sums, so the basis sets used here are kept small.
    auto difference = [&](int atom, int k) {
        auto at = [&](double step) { return energy(displaced(mol, atom, k, step)); };
        return (8.0 * (at(h) - at(-h)) - (at(2 * h) - at(-2 * h))) / (12 * h);
    };
    for (int atom = 0; atom < static_cast<int>(mol.n_atoms()); ++atom)
        for (int k = 0; k < 3; ++k) {
            // The analytical side gets the same P and the undisplaced geometry. It returns this
            // one term of the gradient, not a total derivative of an SCF energy.
            const double analytic = gradient::compute_eri_derivative_contribution(basis, mol, P, atom, k);
            EXPECT_NEAR(analytic, difference(atom, k), 1e-7) << "atom " << atom << " coord " << k;
        }
}

TEST(gradient_integrals, RepulsionTermMatchesDifferencesOfTheContractedIntegrals) {
    const Molecule mol = water_distorted();
    expect_repulsion_term_matches(mol, BasisSet("cc-pVDZ", mol));
}

TEST(gradient_integrals, RepulsionTermWithGShells) {
    const Molecule mol = gradient_fixtures::hydrogen_fluoride();
    BasisSet basis("sto-3g", mol);
    Shell g(AngularMomentum::G, 0, mol.atom(0).position());
    g.add_primitive(1.1, 1.0);
    basis.add_shell(g);
    // The Cartesian f shell on the second atom meets the g shell on the first, so the quartets mix
    // high angular momenta on different centres with the small STO-3G shells.
    Shell f(AngularMomentum::F, 1, mol.atom(1).position());
    f.add_primitive(0.8, 1.0);
    f.pure = false;
    basis.add_shell(f);
    expect_repulsion_term_matches(mol, basis);
}

// Water has atoms 0 to 2, so 3 is the first index past the end and -1 lies just below the start.
// The kinetic case pairs a valid atom with coordinate 3, so one index at a time is wrong.
TEST(gradient_integrals, IndicesOutOfRangeAreRefused) {
    const Molecule mol = water_distorted();
    const BasisSet basis("sto-3g", mol);
    IntegralEngine engine(mol, basis);
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { integrals::overlap_derivative(engine, 3, 0); }),
              "Atom index out of range");
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { integrals::nuclear_derivative(engine, -1, 0); }),
              "Atom index out of range");
    EXPECT_EQ(test_support::thrown_text<std::out_of_range>([&] { integrals::kinetic_derivative(engine, 0, 3); }),
              "Coordinate index must be 0, 1, or 2");
}

TEST(gradient_integrals, ShellsAboveGAreRefused) {
    Molecule mol;
    mol.add_atom(1, 0, 0, 0);
    BasisSet basis;
    Shell h(AngularMomentum::H, 0, {0, 0, 0});
    h.add_primitive(1.0, 1.0);
    basis.add_shell(h);
    // The engine is built outside the checked lambda: it has to accept an h shell, and the refusal
    // has to come from the derivative call.
    IntegralEngine engine(mol, basis);
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { integrals::overlap_derivative(engine, 0, 0); }),
              "Analytical gradient: angular momentum above g not supported");
}

}  // namespace
