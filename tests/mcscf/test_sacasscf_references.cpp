#include <gtest/gtest.h>

#include <iostream>

#include "mcscf/mcscf_fixtures.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/cholesky_sacasscf.hpp"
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
}

TEST(SACASSCFReferences, OneDeterminantSpaceIsTheRohfEnergy) {
    // Both active electrons alpha: the beta string list is the one empty string.
    O2 o2;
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
        EXPECT_NEAR(r.e_avg, kO2Rohf, 1e-8) << (cholesky ? "Cholesky" : "canonical");
        ASSERT_EQ(r.ci_vectors[0].size(), 1);
        EXPECT_NEAR(r.rdm1_states[0](0, 0), 1.0, 1e-12);
        EXPECT_NEAR(r.rdm1_states[0](1, 1), 1.0, 1e-12);
    }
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
    // frozen-core full CI of water/6-31G with the highest virtual dropped
    // (psi4 1.3.2, tests/reference/h2o_631g_fc.in), two lowest Ms = 0 roots.
    System s(water_yz(), "6-31G");
    nivra::mcscf::SACASConfig c = quiet_config(2, 1e-10, 1e-6);
    c.max_iter = 1;
    SACASResult r =
        CanonicalSACASSCF(s.mol, *s.basis, s.engine, ActiveSpace(1, 11, 1, 8), c).compute(s.rhf);
    ASSERT_EQ(r.ci_vectors[0].size(), 108900);
    EXPECT_NEAR(r.state_energies[0], -76.084893853590, 1e-8);
    EXPECT_NEAR(r.state_energies[1], -75.855258367712, 1e-8);
    EXPECT_NEAR(r.rdm1_states[0].trace(), 8.0, 1e-8);
}
