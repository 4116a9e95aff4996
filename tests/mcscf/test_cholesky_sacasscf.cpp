/*
 * Runs the Cholesky-based state-averaged CASSCF driver on water and holds it against reference
 * energies, against the driver with exact integrals and against limits known from theory (RHF,
 * full CI, stationarity). The 6-31G tests share one System whose SCF result supplies the starting
 * orbitals; each test builds its own driver and reads the returned SACASResult. A driver makes its
 * Cholesky vectors on the first compute and keeps them for later calls, so the tests of reuse
 * depend on the order of calls. Standard output is captured around the runs, either to keep the
 * log quiet or to compare the printed text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcscf/mcscf_fixtures.hpp"
#include "nivra/integrals/cholesky_eri.hpp"
#include "mcscf/detail/sacasscf_core.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/cholesky_sacasscf.hpp"
#include "scf/scf_fixtures.hpp"

using namespace mcscf_fixtures;
using nivra::mcscf::ActiveSpace;
using nivra::mcscf::CanonicalSACASSCF;
using nivra::mcscf::CholeskySACASSCF;
using nivra::mcscf::SACASConfig;
using nivra::mcscf::SACASResult;
using test_support::CaptureStream;
using test_support::StreamFormat;
using test_support::thrown_text;

namespace {

// The local static is built on first use and then shared by all tests in the process, so the SCF
// runs once. It is handed out by non-const reference: a test that needs another charge or
// multiplicity must edit a copy of s.mol.
System& water_631g() {
    static System s(water_yz(), "6-31G");
    return s;
}

// The decomposition threshold is 1e-10, two orders below the 1e-8 tolerances on the energies, so
// that dropped vectors cannot decide whether a comparison passes.
SACASConfig tight(int n_states, double grad_thresh = 1e-7) {
    SACASConfig c = quiet_config(n_states, 1e-10, grad_thresh);
    c.cholesky_thresh = 1e-10;
    return c;
}

// The capture lives until the function returns, hence the whole compute prints into it and the
// text is thrown away.
SACASResult run_silenced(CholeskySACASSCF& cas, nivra::SCFResult const& scf) {
    CaptureStream cap(std::cout, StreamFormat::Restore);  // the decomposition report
    return cas.compute(scf);
}

}  // namespace

TEST(CholeskySACASSCF, StateSpecificWaterMatchesReference) {
    System& s = water_631g();
    // The four numbers are inactive, active and virtual orbitals, then active electrons. 1 + 6 + 6
    // gives the 13 functions of 6-31G water, and 2 * 1 + 8 gives its 10 electrons.
    CholeskySACASSCF tight_cas(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), tight(1));
    SACASResult r = run_silenced(tight_cas, s.rhf);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.e_avg, kWaterCas86, 1e-8);

    // With the threshold raised to 1e-6 the integrals carry a larger error, so the allowed energy
    // deviation grows to 1e-5.
    SACASConfig loose = tight(1);
    loose.cholesky_thresh = 1e-6;
    CholeskySACASSCF default_cas(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), loose);
    EXPECT_NEAR(run_silenced(default_cas, s.rhf).e_avg, kWaterCas86, 1e-5);
}

TEST(CholeskySACASSCF, AgreesWithTheCanonicalDriverForTwoStates) {
    System& s = water_631g();
    // Only the average energy is stationary in the orbitals. The energy of a single state changes
    // to first order with a leftover orbital error, which is why the gradient threshold is
    // tightened to 1e-8 here.
    SACASConfig c = tight(2, 1e-8);
    CholeskySACASSCF chol(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c);
    CanonicalSACASSCF exact(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c);
    SACASResult a = run_silenced(chol, s.rhf);
    SACASResult b = exact.compute(s.rhf);
    EXPECT_NEAR(a.e_avg, b.e_avg, 1e-8);
    // A fatal assertion, because the next lines index both states; the size check before the
    // orbital energy loop serves the same purpose.
    ASSERT_EQ(a.state_energies.size(), 2u);
    EXPECT_NEAR(a.state_energies[0], b.state_energies[0], 1e-8);
    EXPECT_NEAR(a.state_energies[1], b.state_energies[1], 1e-8);
    EXPECT_NEAR(a.state_energies[0], kWaterSa2State0, 1e-8);
    EXPECT_NEAR(a.state_energies[1], kWaterSa2State1, 1e-8);
    ASSERT_EQ(a.orbital_energies.size(), b.orbital_energies.size());
    for (std::size_t p = 0; p < a.orbital_energies.size(); ++p)
        EXPECT_NEAR(a.orbital_energies[p], b.orbital_energies[p], 1e-6) << p;
}

TEST(CholeskySACASSCF, OrbitalsRelaxBelowTheCasCiAndEndStationary) {
    System& s = water_631g();
    SACASConfig first = tight(1);
    // One iteration leaves no room for the orbitals to relax, so its energy serves as the upper
    // mark that the full run must beat by more than 1e-4.
    first.max_iter = 1;
    CholeskySACASSCF casci(s.mol, *s.basis, s.engine, ActiveSpace(3, 4, 6, 4), first);
    double const e_casci = run_silenced(casci, s.rhf).e_avg;

    CholeskySACASSCF cas(s.mol, *s.basis, s.engine, ActiveSpace(3, 4, 6, 4), tight(1));
    SACASResult r = run_silenced(cas, s.rhf);
    EXPECT_TRUE(r.converged);
    EXPECT_LT(r.e_avg, e_casci - 1e-4);

    // Central differences of E_avg along three rotation pairs at the end.
    auto const n_pairs = nivra::mcscf::rotation_pairs(ActiveSpace(3, 4, 6, 4)).size();
    // Pairs are ordered inactive-active, active-virtual, inactive-virtual. Here the blocks hold 3
    // * 4 = 12, 4 * 6 = 24 and 3 * 6 = 18 pairs, so indices 1, 14 and 41 take one pair from each
    // block.
    for (int k : {1, 3 * 4 + 2, 3 * 4 + 4 * 6 + 5}) {
        // A slope of 1e-6 over a distance of 2h = 2e-4 is an energy difference of only 2e-10, so
        // the test also needs energies that are reproducible to about that level.
        double const h = 1e-4;
        Eigen::VectorXd kappa = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n_pairs));
        kappa(k) = h;
        // Both displacements start from the final r.C_mo, not from each other, which keeps the
        // difference centred on the converged point.
        double const ep = cas.evaluate(cas.apply_rotation(r.C_mo, kappa)).e_avg;
        kappa(k) = -h;
        double const em = cas.evaluate(cas.apply_rotation(r.C_mo, kappa)).e_avg;
        EXPECT_LT(std::abs((ep - em) / (2 * h)), 1e-6) << "pair " << k;
    }
}

// Two electrons in one active orbital allow a single determinant, so there is no correlation to
// gain and the optimised energy must fall back to RHF. The space (4, 1, 8, 2) still has 13
// orbitals and 2 * 4 + 2 = 10 electrons.
TEST(CholeskySACASSCF, ClosedShellOneOrbitalSpaceIsTheRhfEnergy) {
    System& s = water_631g();
    CholeskySACASSCF cas(s.mol, *s.basis, s.engine, ActiveSpace(4, 1, 8, 2), tight(1));
    EXPECT_NEAR(run_silenced(cas, s.rhf).e_avg, s.rhf.energy_total, 1e-8);
}

TEST(CholeskySACASSCF, WholeOrbitalSpaceActiveIsFullCi) {
    // STO-3G gives water 7 functions, so this test needs its own System. With no inactive and no
    // virtual orbitals there are no rotation pairs, and the energies cannot depend on the choice
    // of orthonormal orbitals.
    System s(water_yz(), "STO-3G");
    CholeskySACASSCF cas(s.mol, *s.basis, s.engine, ActiveSpace(0, 7, 0, 10), tight(2));
    SACASResult r = run_silenced(cas, s.rhf);
    EXPECT_NEAR(r.state_energies[0], kWaterSto3gFci0, 1e-8);
    EXPECT_NEAR(r.state_energies[1], kWaterSto3gFci1, 1e-8);
}

// The energy may not depend on where the molecule sits or how it is oriented, so the moved copy is
// held to the same constant as the original.
TEST(CholeskySACASSCF, RotatedMoleculeGivesTheSameEnergies) {
    System moved(scf_fixtures::moved(water_yz()), "6-31G");
    CholeskySACASSCF cas(moved.mol, *moved.basis, moved.engine, ActiveSpace(1, 6, 6, 8), tight(1));
    EXPECT_NEAR(run_silenced(cas, moved.rhf).e_avg, kWaterCas86, 1e-8);
}

TEST(CholeskySACASSCF, TooFewDeterminantsWarnsAndRenormalisesTheWeights) {
    // CAS(3,2) doublet: two alpha, one beta electron, two determinants.
    System& s = water_631g();
    // A copy, so the shared water stays neutral. Removing one electron leaves 9, which matches 2 *
    // 3 + 3 for the space below; basis and engine depend on the nuclei alone and can be reused.
    nivra::Molecule cation = s.mol;
    cation.set_charge(1);
    cation.set_multiplicity(2);
    SACASConfig c = tight(3);
    // The third weight goes with the third state and the rest are scaled to sum to one again: 0.5
    // / 0.8 = 0.625 and 0.3 / 0.8 = 0.375.
    c.weights = {0.5, 0.3, 0.2};
    c.max_iter = 2;
    CholeskySACASSCF cas(cation, *s.basis, s.engine, ActiveSpace(3, 2, 8, 3), c);
    std::string text;
    SACASResult r;
    {
        CaptureStream cap(std::cout, StreamFormat::Restore);
        r = cas.compute(s.rhf);
        text = cap.str();
    }
    EXPECT_NE(text.find("\n  [WARNING] Requested 3 states, but Active Space only supports 2 "
                        "determinants.\n            Reducing n_states to 2.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(cas.config().n_states, 2);
    ASSERT_EQ(cas.config().weights.size(), 2u);
    EXPECT_DOUBLE_EQ(cas.config().weights[0], 0.625);
    EXPECT_DOUBLE_EQ(cas.config().weights[1], 0.375);
    ASSERT_EQ(r.state_energies.size(), 2u);
    // The average must be formed with the rescaled weights; the original 0.5 and 0.3 would give
    // only 0.8 of it.
    EXPECT_NEAR(r.e_avg, 0.625 * r.state_energies[0] + 0.375 * r.state_energies[1], 1e-12);
}

// The vectors it decomposes itself (from shell blocks) reproduce every exact integral to
// within the threshold, whatever thread count, and the report states their count.
TEST(CholeskySACASSCF, OwnVectorsReproduceTheIntegralsWithinTheThreshold) {
    System& s = water_631g();
    for (double thresh : {1e-4, 1e-8}) {
        SACASConfig c = quiet_config(1, 1e-8, 1e-5);
        c.cholesky_thresh = thresh;
        // Only the vectors matter here, so one iteration is enough to have them made.
        c.max_iter = 1;
        CholeskySACASSCF cas(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c);
        std::string out;
        {
            CaptureStream cap(std::cout, StreamFormat::Restore);
            cas.compute(s.rhf);
            out = cap.str();
        }
        auto const& v = cas.cholesky_vectors();
        ASSERT_FALSE(v.empty());
        EXPECT_NE(out.find("  Cholesky vectors kept: " + std::to_string(v.size())), std::string::npos) << out;
        // The exact integrals come from the same engine, so the difference measured below is due
        // to the decomposition alone.
        auto const& eri = s.engine->compute_eri();
        const long n = eri.dimension(0);
        double worst = 0.0;
        for (long p = 0; p < n; ++p)
            for (long q = 0; q < n; ++q)
                for (long r = 0; r < n; ++r)
                    for (long t = 0; t < n; ++t) {
                        double sum = 0.0;
                        // Each vector is a flattened n by n matrix with element (p, q) at p * n +
                        // q. With n = 13 that is 169 elements, and the loops visit all 13^4 =
                        // 28561 integrals without using their symmetry.
                        for (auto const& L : v) sum += L(p * n + q) * L(r * n + t);
                        worst = std::max(worst, std::abs(sum - eri(p, q, r, t)));
                    }
        // The remainder of a Cholesky decomposition stays positive semidefinite, so none of its
        // elements exceeds its largest diagonal one. Stopping on the diagonal therefore bounds the
        // error of every integral.
        EXPECT_LE(worst, thresh) << "threshold " << thresh;
        // Some error must remain, which shows that vectors were really cut off at the threshold.
        EXPECT_GT(worst, 0.0);
    }
}

TEST(CholeskySACASSCF, DecomposesOnceAndReusesGivenVectors) {
    System& s = water_631g();
    SACASConfig c;  // defaults: one state, equal weights, print level 1
    c.max_iter = 2;
    CholeskySACASSCF cas(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c);
    std::string first, second;
    {
        CaptureStream cap(std::cout, StreamFormat::Restore);
        cas.compute(s.rhf);
        first = cap.str();
    }
    {
        CaptureStream cap(std::cout, StreamFormat::Restore);
        cas.compute(s.rhf);
        second = cap.str();
    }
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(first.rfind("  [SA-CASSCF] Decomposing Integrals...\n", 0), 0u) << first;
    // The second run uses the same object, which still holds its vectors, so its output begins
    // directly with the first iteration.
    EXPECT_EQ(second.find("Decomposing"), std::string::npos);
    EXPECT_EQ(second.rfind("  Iter  1 E_avg: ", 0), 0u) << second;
    EXPECT_NE(second.find("  [SA-CASSCF] Finalizing & Canonicalizing orbitals...\n"),
              std::string::npos);
    ASSERT_FALSE(cas.cholesky_vectors().empty());

    std::string reuse;
    SACASResult a, b;
    {
        CaptureStream cap(std::cout, StreamFormat::Restore);
        // The vectors of the first driver are passed to the constructor of a new one, which then
        // announces the reuse instead of decomposing.
        CholeskySACASSCF again(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c,
                               cas.cholesky_vectors());
        a = again.compute(s.rhf);
        reuse = cap.str();
    }
    EXPECT_EQ(reuse.rfind("  [SA-CASSCF] Vectors reused.\n  Iter  1", 0), 0u) << reuse;
    {
        CaptureStream cap(std::cout, StreamFormat::Restore);
        b = cas.compute(s.rhf);
    }
    // Both runs work with identical vectors, so the decomposition error cancels and the tolerance
    // can be tighter than against exact integrals.
    EXPECT_NEAR(a.e_avg, b.e_avg, 1e-10);
}

TEST(CholeskySACASSCF, DiagnosticLineOnlyAtPrintLevelZero) {
    System& s = water_631g();
    SACASConfig c = tight(1);
    c.max_iter = 2;
    CholeskySACASSCF cas(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c);
    std::string text;
    {
        CaptureStream cap(std::cout, StreamFormat::Restore);
        cas.compute(s.rhf);
        text = cap.str();
    }
    auto const pos = text.find("  [DIAGNOSTIC] E_Core: ");
    ASSERT_NE(pos, std::string::npos) << text;
    EXPECT_NE(text.find(" | E_Nuc: ", pos), std::string::npos);
    EXPECT_NE(text.find(" | Total: ", pos), std::string::npos);
    EXPECT_EQ(text.find("Iter"), std::string::npos);
    // The match begins with two blanks, so its bracket is at pos + 2. Starting at pos + 3 steps
    // over that one and finds only a second diagnostic.
    EXPECT_EQ(text.find("[DIAGNOSTIC]", pos + 3), std::string::npos) << text;  // first iteration only
}

// Gradient and rotation vectors share one pair order, and mixing it up would turn the wrong
// orbitals without any size error. Orbital 0 is inactive, 1 and 2 are active and 3 is virtual.
TEST(CholeskySACASSCF, PairOrderOfGradientAndRotation) {
    ActiveSpace const as(1, 2, 1, 2);
    auto const pairs = nivra::mcscf::rotation_pairs(as);
    EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 3}, {2, 3}, {0, 3}}));
    Eigen::MatrixXd F = Eigen::MatrixXd::Zero(4, 4);
    // The gradient of a pair is 2 * (F(p,q) - F(q,p)). Pair 0 is (0, 1) and gives 2 * (0.3 - 0.1)
    // = 0.4; pair 3 is (2, 3) and gives 2 * (0.7 - 0.2) = 1.0.
    F(0, 1) = 0.3;
    F(1, 0) = 0.1;
    F(2, 3) = 0.7;
    F(3, 2) = 0.2;
    Eigen::VectorXd const g = nivra::mcscf::orbital_gradient(F, as);
    ASSERT_EQ(g.size(), 5);
    EXPECT_NEAR(g(0), 0.4, 1e-15);
    EXPECT_NEAR(g(3), 1.0, 1e-15);
    // kappa_4 mixes orbitals 0 and 3 only: C_0' = cos C_0 - sin C_3, C_3' = sin C_0 + cos C_3.
    Eigen::MatrixXd const C = Eigen::MatrixXd::Identity(4, 4);
    Eigen::VectorXd kappa = Eigen::VectorXd::Zero(5);
    kappa(4) = 0.3;
    Eigen::MatrixXd const R = nivra::mcscf::rotate_orbitals(C, kappa, as);
    EXPECT_NEAR(R(0, 0), std::cos(0.3), 1e-14);
    EXPECT_NEAR(R(3, 0), -std::sin(0.3), 1e-14);
    EXPECT_NEAR(R(0, 3), std::sin(0.3), 1e-14);
    EXPECT_NEAR((R.middleCols(1, 2) - C.middleCols(1, 2)).norm(), 0.0, 1e-15);
    // A zero rotation must return the orbitals bit for bit, hence the exact comparison. A space
    // that is active throughout has no pairs, so its gradient is empty.
    EXPECT_EQ(nivra::mcscf::rotate_orbitals(C, Eigen::VectorXd::Zero(5), as), C);
    EXPECT_EQ(nivra::mcscf::orbital_gradient(F, ActiveSpace(0, 4, 0, 2)).size(), 0);
}

TEST(CholeskySACASSCF, RejectsBadInput) {
    System& s = water_631g();
    SACASConfig c = tight(1);
    c.max_iter = 0;
    // Construction and compute both sit inside the lambda, so an exception from either is caught.
    // The whole text is compared, so rewording a message means changing it here too.
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  CholeskySACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), c)
                      .compute(s.rhf);
              }),
              "CholeskySACASSCF::compute: max_iter must be at least 1");
    // Multiplicity 2 needs an odd number of electrons, which 8 active electrons in closed-shell
    // surroundings cannot provide.
    nivra::Molecule triplet = s.mol;
    triplet.set_multiplicity(2);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  CholeskySACASSCF(triplet, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), tight(1))
                      .compute(s.rhf);
              }),
              "CholeskySACASSCF::compute: multiplicity incompatible with active space");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  // The explicit matrix selects the overload that takes orbitals instead of an SCF
                  // result. Ten columns are fewer than the 13 that the space needs.
                  CholeskySACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), tight(1))
                      .compute(Eigen::MatrixXd(s.rhf.C_alpha.leftCols(10)));
              }),
              "CholeskySACASSCF::compute: initial orbitals must have 13 rows and at least 13 "
              "columns");
    SACASConfig few = tight(1);
    few.n_states = 2;
    few.weights = {1.0};
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  CholeskySACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), few)
                      .compute(s.rhf);
              }),
              "CholeskySACASSCF::compute: 1 weights for 2 states");
    // A vector must cover all orbital pairs, 13 * 13 = 169 elements; these have 10.
    std::vector<Eigen::VectorXd> bad(3, Eigen::VectorXd::Zero(10));
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  CholeskySACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 6, 6, 8), tight(1),
                                   bad)
                      .compute(s.rhf);
              }),
              "CholeskySACASSCF::compute: Cholesky vectors must have n_basis^2 = 169 elements");
}
