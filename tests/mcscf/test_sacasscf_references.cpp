#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "mcscf/mcscf_fixtures.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/cholesky_sacasscf.hpp"
#include "nivra/mcscf/generic_sacasscf.hpp"
#include "nivra/scf/rohf.hpp"

using namespace mcscf_fixtures;
using nivra::mcscf::ActiveSpace;
using nivra::mcscf::CanonicalSACASSCF;
using nivra::mcscf::CholeskySACASSCF;
using nivra::mcscf::SACASResult;

namespace {

// Triplet O2/6-31G with its ROHF orbitals (9 alpha, 7 beta electrons).
struct O2 {
    nivra::Molecule mol = o2_triplet();
    nivra::BasisSet basis{"6-31G", mol, "data/basis"};
    std::shared_ptr<nivra::IntegralEngine> engine =
        std::make_shared<nivra::IntegralEngine>(mol, basis);
    nivra::SCFResult rohf;
    O2() {
        nivra::SCFConfig sc;
        sc.print_level = 0;
        sc.scf_type = "incore";
        sc.energy_threshold = 1e-12;
        sc.density_threshold = 1e-10;
        rohf = nivra::ROHF(mol, basis, engine, nullptr, nullptr, 9, 7, sc).compute();
    }
};

}  // namespace

TEST(SACASSCFReferences, TripletOxygenTwoStateAverage) {
    O2 o2;
    ASSERT_NEAR(o2.rohf.energy_total, kO2Rohf, 1e-8);
    // Ms = 1: five alpha and three beta electrons in six orbitals. Tight
    // gradient for the single-state energies (see the water test).
    CanonicalSACASSCF cas(o2.mol, o2.basis, o2.engine, ActiveSpace(4, 6, 8, 8),
                          quiet_config(2, 1e-10, 1e-8));
    SACASResult r = cas.compute(o2.rohf);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.e_avg, kO2Sa2Avg, 1e-8);
    EXPECT_NEAR(r.state_energies[0], kO2Sa2State0, 1e-8);
    EXPECT_NEAR(r.state_energies[1], kO2Sa2State1, 1e-8);
    EXPECT_EQ(r.ci_vectors[0].size(), 6 * 20);
    for (auto const& d : r.rdm1_states) EXPECT_NEAR(d.trace(), 8.0, 1e-10);
    // Both states are triplets: no quintet of the Ms = 1 space is averaged in.
    ASSERT_EQ(r.s_squared.size(), 2u);
    for (double s2 : r.s_squared) EXPECT_NEAR(s2, 2.0, 1e-8);

    nivra::mcscf::SACASConfig c = quiet_config(2, 1e-10, 1e-7);
    c.cholesky_thresh = 1e-10;
    SACASResult chol;
    {
        test_support::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        chol = CholeskySACASSCF(o2.mol, o2.basis, o2.engine, ActiveSpace(4, 6, 8, 8), c).compute(o2.rohf);
    }
    EXPECT_NEAR(chol.e_avg, kO2Sa2Avg, 1e-8);
    ASSERT_EQ(chol.s_squared.size(), 2u);
    for (double s2 : chol.s_squared) EXPECT_NEAR(s2, 2.0, 1e-8);
}

TEST(SACASSCFReferences, OneDeterminantSpaceIsTheRohfEnergy) {
    // Both active electrons alpha: the beta string list is the one empty string.
    O2 o2;
    std::vector<double> ends;
    for (bool cholesky : {false, true}) {
        nivra::mcscf::SACASConfig c = quiet_config(1, 1e-10, 1e-6);
        c.cholesky_thresh = 1e-10;
        SACASResult r;
        if (cholesky) {
            test_support::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
            r = CholeskySACASSCF(o2.mol, o2.basis, o2.engine, ActiveSpace(7, 2, 9, 2), c)
                    .compute(o2.rohf);
        } else {
            r = CanonicalSACASSCF(o2.mol, o2.basis, o2.engine, ActiveSpace(7, 2, 9, 2), c)
                    .compute(o2.rohf);
        }
        // The symmetric ROHF determinant is a saddle of this one-determinant energy (psi4
        // 1.3.2 ROHF stability eigenvalues -0.012065 twice,
        // tests/reference/o2_631g_rohf_stability.in): the run leaves it for a lower,
        // symmetry-broken determinant. At the ROHF orbitals the energy is the ROHF one.
        EXPECT_NEAR(CanonicalSACASSCF(o2.mol, o2.basis, o2.engine, ActiveSpace(7, 2, 9, 2), c)
                        .evaluate(o2.rohf.C_alpha)
                        .e_avg,
                    kO2Rohf, 1e-8);
        EXPECT_TRUE(r.converged) << (cholesky ? "Cholesky" : "canonical");
        EXPECT_LT(r.e_avg, kO2Rohf - 1e-4) << (cholesky ? "Cholesky" : "canonical");
        ends.push_back(r.e_avg);
        ASSERT_EQ(r.ci_vectors[0].size(), 1);
        EXPECT_NEAR(r.rdm1_states[0](0, 0), 1.0, 1e-12);
        EXPECT_NEAR(r.rdm1_states[0](1, 1), 1.0, 1e-12);
    }
    EXPECT_NEAR(ends[0], ends[1], 1e-7);  // one lower determinant for both integral sources
}

TEST(SACASSCFReferences, NitrogenCas66MatchesReferenceInBothDrivers) {
    nivra::Molecule mol = n2();
    nivra::BasisSet basis("cc-pVDZ", mol, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    nivra::SCFConfig sc;
    sc.print_level = 0;
    sc.scf_type = "incore";
    sc.energy_threshold = 1e-12;
    sc.density_threshold = 1e-10;
    nivra::SCFResult const rhf = nivra::RHF(mol, basis, engine, nullptr, nullptr, sc).compute();
    nivra::mcscf::SACASConfig c = quiet_config(1, 1e-10, 1e-6);
    SACASResult exact =
        CanonicalSACASSCF(mol, basis, engine, ActiveSpace(4, 6, 18, 6), c).compute(rhf);
    EXPECT_NEAR(exact.e_avg, kN2Cas66, 1e-8);
    test_support::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
    c.cholesky_thresh = 1e-10;
    SACASResult tight = CholeskySACASSCF(mol, basis, engine, ActiveSpace(4, 6, 18, 6), c).compute(rhf);
    EXPECT_NEAR(tight.e_avg, kN2Cas66, 1e-8);
    c.cholesky_thresh = 1e-6;
    SACASResult loose = CholeskySACASSCF(mol, basis, engine, ActiveSpace(4, 6, 18, 6), c).compute(rhf);
    EXPECT_NEAR(loose.e_avg, kN2Cas66, 1e-5);
}

TEST(SACASSCFReferences, LargeSpaceUsesTheDavidsonRoots) {
    // 108,900 determinants, above the dense limit: the first iteration is the
    // frozen-core full CI of water/6-31G with the highest virtual dropped, two
    // lowest singlets (psi4 1.3.2, tests/reference/h2o_631g_fc_singlets.in). The
    // second Ms = 0 root, -75.855258367712, is a triplet component
    // (tests/reference/h2o_631g_fc.in): the Davidson roots pass over it.
    System s(water_yz(), "6-31G");
    nivra::mcscf::SACASConfig c = quiet_config(2, 1e-10, 1e-6);
    c.max_iter = 1;
    SACASResult r =
        CanonicalSACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 11, 1, 8), c).compute(s.rhf);
    ASSERT_EQ(r.ci_vectors[0].size(), 108900);
    EXPECT_NEAR(r.state_energies[0], -76.084893853590, 1e-8);
    EXPECT_NEAR(r.state_energies[1], -75.829700365740, 1e-8);
    EXPECT_NEAR(r.rdm1_states[0].trace(), 8.0, 1e-8);
    ASSERT_EQ(r.s_squared.size(), 2u);
    for (double s2 : r.s_squared) EXPECT_NEAR(s2, 0.0, 1e-8);
}

// N2/cc-pVDZ, CAS(6,6) over RHF orbitals 5-10, two states of equal weight. The Ms = 0
// space has a triplet between the two lowest singlets; a singlet molecule averages
// the singlets alone (psi4 1.3.2, tests/reference/n2_ccpvdz_sa2_casscf.in), in every
// driver, and reports <S^2> = 0 for both.
TEST(SACASSCFReferences, NitrogenAveragesTheTwoLowestSinglets) {
    nivra::Molecule mol = n2();
    nivra::BasisSet basis("cc-pVDZ", mol, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    nivra::SCFConfig sc;
    sc.print_level = 0;
    sc.scf_type = "incore";
    sc.energy_threshold = 1e-12;
    sc.density_threshold = 1e-10;
    nivra::SCFResult const rhf = nivra::RHF(mol, basis, engine, nullptr, nullptr, sc).compute();
    auto check = [](char const* who, double e_avg, std::vector<double> const& e,
                    std::vector<double> const& s2) {
        SCOPED_TRACE(who);
        EXPECT_NEAR(e_avg, kN2Sa2Avg, 1e-8);
        ASSERT_EQ(e.size(), 2u);
        EXPECT_NEAR(e[0], kN2Sa2State0, 1e-7);
        EXPECT_NEAR(e[1], kN2Sa2State1, 1e-7);
        ASSERT_EQ(s2.size(), 2u);
        for (double x : s2) EXPECT_NEAR(x, 0.0, 1e-8);
    };
    nivra::mcscf::SACASConfig c = quiet_config(2, 1e-10, 1e-7);
    SACASResult const exact =
        CanonicalSACASSCF(mol, basis, engine, ActiveSpace(4, 6, 18, 6), c).compute(rhf);
    EXPECT_TRUE(exact.converged);
    check("canonical", exact.e_avg, exact.state_energies, exact.s_squared);

    test_support::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
    c.cholesky_thresh = 1e-10;
    SACASResult const chol =
        CholeskySACASSCF(mol, basis, engine, ActiveSpace(4, 6, 18, 6), c).compute(rhf);
    check("Cholesky", chol.e_avg, chol.state_energies, chol.s_squared);

    nivra::mcscf::SACASConfig1 g;
    g.n_states = 2;
    g.n_active_elec = 6;
    g.n_active_orb = 6;
    g.e_conv = 1e-10;
    g.g_conv = 1e-7;
    g.max_iter = 100;
    g.print_level = 0;
    test_support::CaptureStream err(std::cerr, test_support::StreamFormat::Restore);
    nivra::mcscf::SACASResult1 const gen = nivra::mcscf::SACASSCF(mol, basis, engine, g).compute();
    EXPECT_TRUE(gen.converged);
    check("generic", gen.e_avg, gen.energies, gen.s_squared);
}
