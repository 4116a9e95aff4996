/*
 * Runs the state-averaged CASSCF solver on water and compares it with reference energies, with its
 * own building blocks and with limits that are known exactly. Most tests take the converged RHF
 * orbitals of one shared system, build a solver for an active space and call compute; others call
 * evaluate at fixed orbitals to look at the energy, gradient, densities and integrals of a single
 * point. The remaining tests cover the printed iteration lines, the handling of weights and state
 * counts, and the refusal of bad input. The shared system must stay unchanged, so tests that need
 * another multiplicity work on a copy of the molecule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "mcscf/mcscf_fixtures.hpp"
#include "mcscf/detail/sacasscf_core.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "scf/scf_fixtures.hpp"

using namespace mcscf_fixtures;
using nivra::mcscf::ActiveSpace;
using nivra::mcscf::CanonicalSACASSCF;
using nivra::mcscf::SACASConfig;
using nivra::mcscf::SACASResult;
using test_support::CaptureStream;
using test_support::thrown_text;

namespace {

// The static local runs the RHF once, at the first call, and later callers get the same object.
// Changing it in one test would change the input of the others.
System& water_631g() {
    static System s(water_yz(), "6-31G");
    return s;
}

// One inactive, six active and six virtual orbitals make up the 13 basis functions; of water's ten
// electrons, two stay in the inactive orbital and eight are active.
ActiveSpace water_cas86() { return ActiveSpace(1, 6, 6, 8); }

// Builds a new solver for each call, so a state count lowered in one run cannot carry over to the
// next.
SACASResult run(System& s, ActiveSpace const& as, SACASConfig const& c) {
    CanonicalSACASSCF cas(s.mol, *s.basis, s.engine, as, c);
    return cas.compute(s.rhf);
}

}  // namespace

TEST(CanonicalSACASSCF, SingleStateWaterMatchesReference) {
    SACASResult r = run(water_631g(), water_cas86(), quiet_config(1, 1e-10, 1e-6));
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.e_avg, kWaterCas86, 1e-8);
    ASSERT_EQ(r.state_energies.size(), 1u);
    EXPECT_NEAR(r.state_energies[0], kWaterCas86, 1e-8);
}

TEST(CanonicalSACASSCF, TwoStateAverageWaterMatchesReference) {
    // The average is stationary in the orbitals, the single states are not:
    // their energies follow the orbitals to first order, so they reach 1e-8
    // only with the gradient converged to 1e-8 (at 1e-6 they are ~1.3e-8 off
    // while E_avg agrees to 1e-11).
    SACASResult r = run(water_631g(), water_cas86(), quiet_config(2, 1e-10, 1e-8));
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.e_avg, kWaterSa2Avg, 1e-8);
    ASSERT_EQ(r.state_energies.size(), 2u);
    EXPECT_NEAR(r.state_energies[0], kWaterSa2State0, 1e-8);
    EXPECT_NEAR(r.state_energies[1], kWaterSa2State1, 1e-8);
    // Ties the reported average to the reported state energies, much more tightly than either is
    // tied to the reference.
    EXPECT_NEAR(0.5 * (r.state_energies[0] + r.state_energies[1]), r.e_avg, 1e-12);

    SACASResult loose = run(water_631g(), water_cas86(), quiet_config(2, 1e-10, 1e-6));
    EXPECT_NEAR(loose.e_avg, kWaterSa2Avg, 1e-8);
}

TEST(CanonicalSACASSCF, FirstIterationIsTheCasCiOfTheStartOrbitals) {
    SACASConfig c = quiet_config(2, 1e-10, 1e-6);
    // One iteration has no earlier energy to compare with, so the run cannot count as converged.
    c.max_iter = 1;
    SACASResult r = run(water_631g(), water_cas86(), c);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.n_iterations, 1);
    // The reported energy belongs to the orbitals the iteration started from, not to the rotated
    // ones. It is about 0.039 above the converged average, well beyond the margin of 0.01 used
    // below.
    EXPECT_NEAR(r.e_avg, kWaterSa2CasciAvg, 1e-8);
    // Canonicalisation still runs.
    EXPECT_EQ(r.orbital_energies.size(), static_cast<std::size_t>(water_631g().nbf));
    // The orbitals really move: the converged average lies well below.
    EXPECT_LT(kWaterSa2Avg, r.e_avg - 1e-2);
}

TEST(CanonicalSACASSCF, ComputeFromScfResultEqualsComputeFromItsOrbitals) {
    System& s = water_631g();
    CanonicalSACASSCF cas(s.mol, *s.basis, s.engine, water_cas86(), quiet_config(1, 1e-9, 1e-5));
    SACASResult a = cas.compute(s.rhf);
    // The second call on the same solver must start afresh from the orbitals it is given; equal
    // iteration counts show that nothing is kept from the first.
    SACASResult b = cas.compute(s.rhf.C_alpha);
    EXPECT_NEAR(a.e_avg, b.e_avg, 1e-11);
    EXPECT_EQ(a.n_iterations, b.n_iterations);
}

// The analytic orbital gradient is dE_avg/dkappa for apply_rotation: compare
// with central differences of the SA-CAS-CI energy on rotated RHF orbitals.
TEST(CanonicalSACASSCF, GradientEqualsFiniteDifferenceOfTheAverageEnergy) {
    System& s = water_631g();
    CanonicalSACASSCF cas(s.mol, *s.basis, s.engine, water_cas86(), quiet_config(2, 1e-10, 1e-6));
    Eigen::MatrixXd const C = s.rhf.C_alpha;
    auto const pt = cas.evaluate(C);
    // There are 1 * 6 + 6 * 6 + 1 * 6 = 48 pairs, in the order inactive-active, active-virtual,
    // inactive-virtual. The indices tested below are 0, 3, 6 + 2 * 6 + 1 = 19 and 6 + 36 + 4 = 46,
    // so each kind is covered.
    auto const pairs = nivra::mcscf::rotation_pairs(water_cas86());
    ASSERT_EQ(pt.gradient.size(), static_cast<Eigen::Index>(pairs.size()));
    // inactive-active, active-virtual and inactive-virtual pairs.
    for (int k : {0, 3, 6 + 2 * 6 + 1, 6 + 36 + 4}) {
        // The error of a central difference falls with h squared, about 1e-8 here, while rounding
        // in an energy near -76 divided by 2h adds roughly 1e-10. Both stay below the tolerance of
        // 1e-6.
        double const h = 1e-4;
        Eigen::VectorXd kappa = Eigen::VectorXd::Zero(pt.gradient.size());
        kappa(k) = h;
        // Both displaced points start from the same C, and the CI is solved anew at each, so the
        // difference includes the response of the states.
        double const ep = cas.evaluate(cas.apply_rotation(C, kappa)).e_avg;
        kappa(k) = -h;
        double const em = cas.evaluate(cas.apply_rotation(C, kappa)).e_avg;
        EXPECT_NEAR(pt.gradient(k), (ep - em) / (2 * h), 1e-6)
            << "pair (" << pairs[k].first << "," << pairs[k].second << ")";
    }
    EXPECT_GT(pt.gradient.norm(), 1e-2);  // a real test: RHF orbitals are not stationary
}

// Rebuilds the average energy from densities and integrals, which fixes the index layout and the
// factors that the two must share. A change of layout in only one of them shows up here.
TEST(CanonicalSACASSCF, CiEnergyIsTheDensityContractionOfTheIntegrals) {
    System& s = water_631g();
    CanonicalSACASSCF cas(s.mol, *s.basis, s.engine, water_cas86(), quiet_config(2, 1e-10, 1e-6));
    auto const pt = cas.evaluate(s.rhf.C_alpha);
    int const ni = 1, na = 6;
    auto const& g = pt.densities.gamma;
    auto const& G = pt.densities.Gamma;
    // The core energy does not contain the nuclear repulsion, so it is added separately.
    double e = pt.integrals.e_core + s.mol.nuclear_repulsion_energy();
    for (int t = 0; t < na; ++t)
        for (int u = 0; u < na; ++u) {
            // The inactive Fock matrix already holds the field of the inactive electrons. It is
            // indexed over all orbitals, hence the offset ni, while the density covers the active
            // ones only.
            e += g(t, u) * pt.integrals.F_inactive(ni + t, ni + u);
            for (int v = 0; v < na; ++v)
                for (int w = 0; w < na; ++w)
                    e += 0.5 * G(t * na + u, v * na + w) *
                         pt.integrals.puvw(ni + t, (u * na + v) * na + w);
        }
    EXPECT_NEAR(e, pt.e_avg, 1e-10);
    // The trace of the active density is the number of active electrons.
    EXPECT_NEAR(g.trace(), 8.0, 1e-12);
    EXPECT_NEAR((g - g.transpose()).norm(), 0.0, 1e-12);
    // The exact transform agrees with the active rows of (q t|u v).
    auto const T = cas.transform_integrals_stepwise(s.rhf.C_alpha);
    double worst = 0.0;
    for (int t = 0; t < na; ++t)
        for (int u = 0; u < na; ++u)
            for (int v = 0; v < na; ++v)
                for (int w = 0; w < na; ++w) {
                    // T is in physicists' order, <tu|vw> = (tv|uw), so exchanging the two
                    // electrons turns (t, u, v, w) into (u, t, w, v).
                    worst = std::max(worst, std::abs(T(t, u, v, w) - T(u, t, w, v)));
                    // For real orbitals, t and v belong to the same electron and can be swapped.
                    worst = std::max(worst, std::abs(T(t, u, v, w) - T(v, u, t, w)));
                    // The middle indices change places on the way to chemists' order: 1, 2, 3, 4
                    // is compared with column (3 * 6 + 2) * 6 + 4 = 124.
                    worst = std::max(worst, std::abs(T(t, u, v, w) -
                                                     pt.integrals.puvw(ni + t, (v * na + u) * na + w)));
                }
    EXPECT_LT(worst, 1e-12);
}

TEST(CanonicalSACASSCF, ResultOrbitalsAreCanonicalAndConsistentWithTheDensities) {
    System& s = water_631g();
    CanonicalSACASSCF cas(s.mol, *s.basis, s.engine, water_cas86(), quiet_config(2, 1e-10, 1e-7));
    SACASResult r = cas.compute(s.rhf);
    int const n = s.nbf, ni = 1, na = 6;
    ASSERT_EQ(r.C_mo.rows(), n);
    ASSERT_EQ(r.C_mo.cols(), n);
    Eigen::MatrixXd const S = s.engine->compute_overlap();
    // Orthonormality holds in the metric of the overlap matrix, not as C^T C = 1.
    EXPECT_LT((r.C_mo.transpose() * S * r.C_mo - Eigen::MatrixXd::Identity(n, n)).norm(), 1e-10);
    // Same energies from the canonical orbitals: the active block was not mixed.
    auto const pt = cas.evaluate(r.C_mo);
    EXPECT_NEAR(pt.e_avg, r.e_avg, 1e-9);
    ASSERT_EQ(r.rdm1_states.size(), 2u);
    Eigen::MatrixXd avg = 0.5 * (r.rdm1_states[0] + r.rdm1_states[1]);
    // The state densities must refer to the returned orbitals, not to those before
    // canonicalisation; otherwise their mean would differ from the density evaluated here.
    EXPECT_LT((avg - pt.densities.gamma).norm(), 1e-6);
    for (auto const& d : r.rdm1_states) EXPECT_NEAR(d.trace(), 8.0, 1e-10);
    // F^I + F^A is diagonal in the inactive and virtual blocks, with the
    // orbital energies on the diagonal (the active ones are F_tt).
    Eigen::MatrixXd const& F = pt.F_total;
    ASSERT_EQ(r.orbital_energies.size(), static_cast<std::size_t>(n));
    for (int p = 0; p < n; ++p) EXPECT_NEAR(F(p, p), r.orbital_energies[p], 1e-7) << p;
    // Only the virtual block needs the loop, because a single inactive orbital has no off-diagonal
    // elements.
    for (int a = ni + na; a < n; ++a)
        for (int b = ni + na; b < n; ++b)
            if (a != b) EXPECT_NEAR(F(a, b), 0.0, 1e-7);
    // Starts one past the first virtual orbital, so that a - 1 never reaches into the active
    // block, whose energies need not be sorted. Equal energies are allowed.
    for (int a = ni + na + 1; a < n; ++a)
        EXPECT_LE(r.orbital_energies[a - 1], r.orbital_energies[a]);
}

TEST(CanonicalSACASSCF, RotatedMoleculeGivesTheSameEnergies) {
    // The constructor runs a new RHF for the moved molecule; the energies must not depend on its
    // position or orientation, so the same references apply.
    System moved(scf_fixtures::moved(water_yz()), "6-31G");
    SACASResult r = run(moved, water_cas86(), quiet_config(2, 1e-10, 1e-8));
    EXPECT_NEAR(r.e_avg, kWaterSa2Avg, 1e-8);
    EXPECT_NEAR(r.state_energies[0], kWaterSa2State0, 1e-8);
    EXPECT_NEAR(r.state_energies[1], kWaterSa2State1, 1e-8);
}

TEST(CanonicalSACASSCF, ClosedShellOneOrbitalSpaceIsTheRhfEnergy) {
    System& s = water_631g();
    // Two electrons in one orbital leave a single determinant, so there is no correlation and the
    // RHF orbitals are already stationary.
    SACASResult r = run(s, ActiveSpace(4, 1, 8, 2), quiet_config(1, 1e-10, 1e-6));
    EXPECT_TRUE(r.converged);
    // The second iteration is needed because the first measures its energy change against zero.
    EXPECT_EQ(r.n_iterations, 2);
    EXPECT_NEAR(r.e_avg, s.rhf.energy_total, 1e-8);
}

TEST(CanonicalSACASSCF, WholeOrbitalSpaceActiveIsFullCi) {
    // No inactive and no virtual orbitals: nothing to rotate, the first
    // iteration's CI is the full CI of water/STO-3G.
    System s(water_yz(), "STO-3G");
    SACASResult r = run(s, ActiveSpace(0, 7, 0, 10), quiet_config(2, 1e-10, 1e-6));
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.n_iterations, 2);
    EXPECT_NEAR(r.state_energies[0], kWaterSto3gFci0, 1e-8);
    EXPECT_NEAR(r.state_energies[1], kWaterSto3gFci1, 1e-8);
    // Five alpha and five beta electrons in seven orbitals give 21 * 21 = 441 determinants.
    EXPECT_EQ(r.ci_vectors[0].size(), 441);
    ASSERT_EQ(r.s_squared.size(), 2u);
    // The second root with Ms = 0 is a triplet component, so a zero here shows that it was passed
    // over in favour of the next singlet.
    for (double s2 : r.s_squared) EXPECT_NEAR(s2, 0.0, 1e-8);
}

TEST(CanonicalSACASSCF, IterationLinesOnlyAbovePrintLevelZero) {
    System& s = water_631g();
    SACASConfig c = quiet_config(2, 1e-10, 1e-6);
    c.max_iter = 3;
    std::string silent;
    {
        CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        run(s, water_cas86(), c);
        silent = cap.str();
    }
    EXPECT_EQ(silent, "");
    c.print_level = 1;
    std::string text;
    bool scientific = false;
    std::streamsize precision = 0;
    {
        CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        run(s, water_cas86(), c);
        text = cap.str();
        // Read while the capture is still in scope. The solver leaves its last format on the
        // stream, scientific with eight digits, and this is checked as part of its behaviour.
        scientific = (std::cout.flags() & std::ios::floatfield) == std::ios::scientific;
        precision = std::cout.precision();
    }
    EXPECT_TRUE(scientific);
    EXPECT_EQ(precision, 8);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // rfind with position 0 tests the start of the line only. The two blanks after "Iter" suit
        // one-digit counts, as the number is printed two wide.
        EXPECT_EQ(line.rfind("  Iter  " + std::to_string(count) + " E_avg: -75.", 0), 0u) << line;
        EXPECT_NE(line.find(" dE: "), std::string::npos);
    }
    // One line for each iteration, up to the limit of three set above.
    EXPECT_EQ(count, 3);
    // Iteration 1 is the SA-CAS-CI of the RHF orbitals, its dE measured against 0.
    EXPECT_EQ(text.rfind("  Iter  1 E_avg: -75.84365319 dE: -7.58436532e+01 <S^2>: 0.0000 0.0000\n",
                         0),
              0u)
        << text;
}

TEST(CanonicalSACASSCF, IterationLineFormat) {
    // The line of the example in the documentation: iteration 3, E_avg = -1.5, dE = -2.5e-7.
    std::ostringstream os;
    // setw holds only for the next item, so just the 3 is padded; fixed and scientific stay in
    // force until replaced, so each number sets its own.
    os << "  Iter " << std::setw(2) << 3 << " E_avg: " << std::fixed << std::setprecision(8)
       << -1.5 << " dE: " << std::scientific << std::setprecision(8) << -2.5e-7 << "\n";
    EXPECT_EQ(os.str(), "  Iter  3 E_avg: -1.50000000 dE: -2.50000000e-07\n");
}

TEST(CanonicalSACASSCF, TooFewDeterminantsLowersNStatesForGood) {
    System& s = water_631g();
    SACASConfig c = quiet_config(6, 1e-9, 1e-5);
    // Uneven on purpose: once states are dropped, the result must be three equal weights and not
    // the first three of these.
    c.weights = {0.1, 0.1, 0.2, 0.2, 0.2, 0.2};
    // Two electrons in two orbitals: four Ms = 0 determinants, which hold three
    // singlets and one triplet component; only the singlets can be averaged.
    CanonicalSACASSCF cas(s.mol, *s.basis, s.engine, ActiveSpace(4, 2, 7, 2), c);
    SACASResult r = cas.compute(s.rhf);
    // The lowered count is written back to the solver's own configuration, where the second
    // compute below finds it.
    EXPECT_EQ(cas.config().n_states, 3);
    EXPECT_EQ(cas.config().weights, (std::vector<double>{1.0 / 3, 1.0 / 3, 1.0 / 3}));
    EXPECT_EQ(r.state_energies.size(), 3u);
    EXPECT_EQ(r.ci_vectors.size(), 3u);
    EXPECT_EQ(r.rdm1_states.size(), 3u);
    EXPECT_EQ(r.ci_vectors[0].size(), 4);
    for (double s2 : r.s_squared) EXPECT_NEAR(s2, 0.0, 1e-8);
    SACASResult again = cas.compute(s.rhf);
    EXPECT_EQ(again.state_energies.size(), 3u);
}

TEST(CanonicalSACASSCF, DefaultSettingsAverageWithEqualWeights) {
    System& s = water_631g();
    SACASConfig c;  // one state, no weights
    c.print_level = 0;
    SACASResult r = run(s, water_cas86(), c);
    EXPECT_TRUE(r.converged);
    // Looser than in the reference test, since the default thresholds are only 1e-8 and 1e-5.
    EXPECT_NEAR(r.e_avg, kWaterCas86, 1e-7);

    SACASConfig w;  // unnormalised weights are divided by their sum
    w.n_states = 2;
    // 3 / (3 + 3) = 0.5 each, which is the equal average of the reference.
    w.weights = {3.0, 3.0};
    w.e_thresh = 1e-10;
    w.grad_thresh = 1e-6;
    w.print_level = 0;
    EXPECT_NEAR(run(s, water_cas86(), w).e_avg, kWaterSa2Avg, 1e-8);
}

struct BadInput {
    std::string name;
    std::function<void(System&)> call;
    std::string text;
};

class CanonicalSACASSCFRejects : public ::testing::TestWithParam<BadInput> {};

// Construction and compute both run inside the callable, so the test accepts the refusal from
// either and checks only its type and text.
TEST_P(CanonicalSACASSCFRejects, WithInvalidArgument) {
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { GetParam().call(water_631g()); }),
              GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CanonicalSACASSCFRejects,
    ::testing::Values(
        BadInput{"OddSpin",
                 [](System& s) {
                     // A copy, since the system is shared. A doublet has one unpaired electron,
                     // which eight active electrons cannot provide.
                     nivra::Molecule doublet = s.mol;
                     doublet.set_multiplicity(2);
                     CanonicalSACASSCF(doublet, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8),
                                       quiet_config(1, 1e-8, 1e-5))
                         .compute(s.rhf);
                 },
                 "CanonicalSACASSCF: multiplicity incompatible with active space"},
        BadInput{"TooManyAlpha",
                 [](System& s) {
                     // Four unpaired electrons among four make all of them alpha, and two orbitals
                     // hold only two.
                     nivra::Molecule quintet = s.mol;
                     quintet.set_multiplicity(5);
                     CanonicalSACASSCF(quintet, *s.basis, s.engine, ActiveSpace(3, 2, 8, 4),
                                       quiet_config(1, 1e-8, 1e-5))
                         .compute(s.rhf);
                 },
                 "CanonicalSACASSCF: multiplicity incompatible with active space"},
        BadInput{"NegativeBeta",
                 [](System& s) {
                     // Two electrons with four unpaired would mean (2 + 4) / 2 = 3 alpha and -1
                     // beta. The three alpha fit the three orbitals, so only the negative beta
                     // count can be the reason.
                     nivra::Molecule high = s.mol;
                     high.set_multiplicity(5);
                     CanonicalSACASSCF(high, *s.basis, s.engine, ActiveSpace(4, 3, 6, 2),
                                       quiet_config(1, 1e-8, 1e-5))
                         .compute(s.rhf);
                 },
                 "CanonicalSACASSCF: multiplicity incompatible with active space"},
        BadInput{"NoIterations",
                 [](System& s) {
                     SACASConfig c = quiet_config(1, 1e-8, 1e-5);
                     c.max_iter = 0;
                     CanonicalSACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c)
                         .compute(s.rhf);
                 },
                 "CanonicalSACASSCF: max_iter must be at least 1"},
        BadInput{"NotSquare",
                 [](System& s) {
                     CanonicalSACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8),
                                       quiet_config(1, 1e-8, 1e-5))
                         .compute(Eigen::MatrixXd(s.rhf.C_alpha.leftCols(12)));
                 },
                 "CanonicalSACASSCF: initial orbitals must have 13 rows and 13 columns"},
        BadInput{"SpaceTooLarge",
                 [](System& s) {
                     // 1 + 6 + 7 = 14 orbitals against 13 basis functions; the space is valid in
                     // itself and fails only against the basis.
                     CanonicalSACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 7, 8),
                                       quiet_config(1, 1e-8, 1e-5))
                         .compute(s.rhf);
                 },
                 "CanonicalSACASSCF: active space CAS(8,6) needs more orbitals than the basis has"},
        BadInput{"TooFewWeights",
                 [](System& s) {
                     SACASConfig c = quiet_config(1, 1e-8, 1e-5);
                     // Set directly, because set_equal_weights would keep the count and the list
                     // in step.
                     c.n_states = 3;
                     c.weights = {0.5, 0.5};
                     CanonicalSACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c)
                         .compute(s.rhf);
                 },
                 "CanonicalSACASSCF: 2 weights for 3 states"},
        BadInput{"NegativeWeight",
                 [](System& s) {
                     SACASConfig c = quiet_config(2, 1e-8, 1e-5);
                     // The weights add up to 1, so a check of the sum alone would let them
                     // through.
                     c.weights = {1.5, -0.5};
                     CanonicalSACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c)
                         .compute(s.rhf);
                 },
                 "CanonicalSACASSCF: state weights must not be negative"}),
    [](auto const& info) { return info.param.name; });
