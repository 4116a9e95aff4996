// Ghost atoms in gradients and determinant lists of the one-particle density: inputs that
// gave NaN components or a density of another wavefunction, now the right numbers or a
// refusal that names the determinant.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gradient_fixtures.hpp"
#include "nivra/properties/gradient_analytical.hpp"
#include "nivra/properties/gradient_numerical.hpp"
#include "nivra/properties/gradient_result.hpp"
#include "nivra/properties/opdm.hpp"

using namespace nivra;
using namespace nivra::gradient;
using nivra::ci::Determinant;
using test_support::CaptureStream;
using test_support::StreamFormat;
using test_support::thrown_text;

namespace {

// H2 along z at 1.4 bohr with a ghost atom (no charge) carrying helium's STO-3G 1s
// function; the ghost is atom 2.
Molecule h2_with_ghost(double ghost_z) {
    Molecule m;
    m.add_atom(1, 0.0, 0.0, 0.0);
    m.add_atom(1, 0.0, 0.0, 1.4);
    m.add_atom(0, 0.0, 0.0, ghost_z);
    return m;
}

BasisSet ghost_basis(Molecule const& m) {
    Molecule h2;
    for (int a = 0; a < 2; ++a) h2.add_atom(m.atom(a));
    BasisSet b("STO-3G", h2);
    Molecule he;
    he.add_atom(2, m.atom(2).x, m.atom(2).y, m.atom(2).z);
    BasisSet const he_basis("STO-3G", he);
    for (Shell s : he_basis.shells()) {
        s.center = 2;
        b.add_shell(s);
    }
    return b;
}

struct GhostRun {
    Molecule mol;
    BasisSet basis;
    std::shared_ptr<IntegralEngine> engine;
    SCFResult scf;
};

std::unique_ptr<GhostRun> run(Molecule const& m) {
    auto r = std::make_unique<GhostRun>();
    r->mol = m;
    r->basis = ghost_basis(m);
    r->engine = std::make_shared<IntegralEngine>(r->mol, r->basis);
    RHF rhf(r->mol, r->basis, r->engine, nullptr, nullptr, gradient_fixtures::tight_scf());
    r->scf = rhf.compute();
    return r;
}

Eigen::VectorXd analytical(GhostRun const& r) {
    CaptureStream quiet(std::cout, StreamFormat::Restore);
    return RHFAnalyticalGradient(r.mol, r.basis, r.engine, r.scf).compute().gradient;
}

}  // namespace

TEST(GhostAtomGradient, MatchesReferenceAwayFromTheNuclei) {
    // psi4 1.3.2, tests/reference/h2_ghost_helium_gradient.in.
    auto const r = run(h2_with_ghost(-0.5));
    EXPECT_NEAR(r->scf.energy_total, -1.1188589712489023, 1e-9);
    Eigen::VectorXd const g = analytical(*r);
    double const ref_z[3] = {-0.020461543523, 0.026675870887, -0.006214327364};
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(g[3 * a], 0.0, 1e-9);
        EXPECT_NEAR(g[3 * a + 1], 0.0, 1e-9);
        EXPECT_NEAR(g[3 * a + 2], ref_z[a], 1e-7) << "atom " << a;
    }
}

TEST(GhostAtomGradient, GhostOnARealAtomIsFiniteAndMatchesDifferences) {
    // The coincident real-ghost pair made 0 * 0 / 0 = NaN in the nuclear repulsion term.
    Molecule const m = h2_with_ghost(0.0);
    auto const r = run(m);
    Eigen::VectorXd const g = analytical(*r);
    ASSERT_TRUE(g.allFinite()) << g.transpose();
    // The nuclear part alone: only the H-H pair, equal and opposite along z.
    Eigen::VectorXd const nuc = AnalyticalGradient::compute_nuclear_gradient(m);
    ASSERT_TRUE(nuc.allFinite());
    EXPECT_NEAR(nuc[2], 1.0 / (1.4 * 1.4), 1e-14);
    EXPECT_NEAR(nuc[5], -1.0 / (1.4 * 1.4), 1e-14);
    EXPECT_EQ(nuc.segment(6, 3).norm(), 0.0);
    RHFAnalyticalGradient per_atom(r->mol, r->basis, r->engine, r->scf);
    EXPECT_EQ(per_atom.compute_nuclear_gradient(2).norm(), 0.0);
    EXPECT_NEAR(per_atom.compute_nuclear_gradient(0).z(), 1.0 / (1.4 * 1.4), 1e-14);

    // Independent check: central differences of the SCF energy along z for the real atom
    // and the ghost on it (the ghost's function moving with the ghost); x and y vanish by
    // symmetry.
    NumericalGradient num(
        [](Molecule const& d) { return run(d)->scf.energy_total; }, 1e-4, true);
    for (int a : {0, 2}) {
        EXPECT_NEAR(g[3 * a], 0.0, 1e-9);
        EXPECT_NEAR(g[3 * a + 1], 0.0, 1e-9);
        EXPECT_NEAR(g[3 * a + 2], num.compute_component(m, a, 2), 1e-7) << "atom " << a;
    }
    // The ghost's own function pulls on it: a non-zero share, not lumped into atom 0.
    EXPECT_GT(std::abs(g[8]), 1e-3);
    // Translational invariance along z.
    EXPECT_NEAR(g[2] + g[5] + g[8], 0.0, 1e-8);
}

// ---------------------------------------------------------------------------
// Determinant lists of the one-particle density.

struct ListCase {
    const char* label;
    std::vector<double> c;
    std::vector<Determinant> dets;
    int n;
    const char* error;
};

class OpdmDeterminantList : public ::testing::TestWithParam<ListCase> {};

TEST_P(OpdmDeterminantList, IsRefusedByName) {
    auto const& k = GetParam();
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { foundation::OPDM(k.c, k.dets, k.n); }), k.error);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, OpdmDeterminantList,
    ::testing::Values(
        // 0.6 |D> + 0.8 |D> gave gamma_00 = 1.0 (0.36 + 0.64) instead of 1.96.
        ListCase{"repeated_determinant", {0.6, 0.8}, {Determinant({0}, {0}), Determinant({0}, {0})}, 2,
                 "OPDM: determinant 1 repeats determinant 0"},
        ListCase{"repeat_among_others", {0.5, 0.5, 0.5, 0.5},
                 {Determinant({0}, {0}), Determinant({1}, {0}), Determinant({0}, {1}), Determinant({1}, {0})},
                 2, "OPDM: determinant 3 repeats determinant 1"},
        // Same occupations, a trailing zero word left by an excitation.
        ListCase{"repeat_with_extra_zero_word", {0.6, 0.8},
                 {Determinant({0}, {}), Determinant({70}, {}).single_excite(70, 0, true)}, 2,
                 "OPDM: determinant 1 repeats determinant 0"},
        ListCase{"alpha_electron_outside", {0.6, 0.8}, {Determinant({0}, {}), Determinant({3}, {})}, 2,
                 "OPDM: determinant 1 occupies orbital 3, outside the 2 orbitals"},
        ListCase{"beta_electron_outside", {1.0}, {Determinant({0}, {0, 2})}, 2,
                 "OPDM: determinant 0 occupies orbital 2, outside the 2 orbitals"},
        // The earlier argument checks keep their order.
        ListCase{"size_mismatch_first", {1.0, 0.0, 0.0}, {Determinant({0}, {}), Determinant({0}, {})}, 2,
                 "OPDM: CI coefficients and determinants size mismatch"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(OpdmDeterminantList, DistinctDeterminantsInsideTheOrbitalsStillWork) {
    // 0.6 |0a 0b> + 0.8 |1a 1b>: gamma_00 = 0.36, gamma_11 = 0.64 per spin (no coupling,
    // a double replacement).
    foundation::OPDM const d({0.6, 0.8}, {Determinant({0}, {0}), Determinant({1}, {1})}, 2);
    EXPECT_NEAR(d(0, 0, true), 0.36, 1e-15);
    EXPECT_NEAR(d(1, 1, false), 0.64, 1e-15);
    EXPECT_NEAR(d(0, 1, true), 0.0, 1e-15);
}
