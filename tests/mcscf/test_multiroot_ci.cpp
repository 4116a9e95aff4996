// Multi-root active-space CI: spin bookkeeping, densities and roots on real integrals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mcscf/mcscf_fixtures.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/slater_condon.hpp"
#include "nivra/mcscf/multi_root_ci.hpp"

using nivra::ci::Determinant;
using nivra::mcscf::CIStateResult;
using nivra::mcscf::MultiRootCI;
using test_support::thrown_text;

namespace {

struct SpinCase {
    const char* name;
    int n_states, n_orb, n_elec, multiplicity;  // multiplicity 0: constructor only
    int n_alpha, n_beta;                       // expected when no error
    const char* error;                          // expected std::runtime_error text, or ""
};

class multiroot_ci_spin : public ::testing::TestWithParam<SpinCase> {};

TEST_P(multiroot_ci_spin, CountsOrError) {
    SpinCase const& c = GetParam();
    auto run = [&] {
        MultiRootCI ci(c.n_states, c.n_orb, c.n_elec);
        if (c.multiplicity > 0) ci.set_multiplicity(c.multiplicity);
        return ci;
    };
    if (std::string(c.error).empty()) {
        MultiRootCI const ci = run();
        EXPECT_EQ(ci.n_alpha, c.n_alpha);
        EXPECT_EQ(ci.n_beta, c.n_beta);
    } else {
        EXPECT_EQ(thrown_text<std::runtime_error>(run), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, multiroot_ci_spin,
    ::testing::Values(
        SpinCase{"Singlet2in2", 1, 2, 2, 0, 1, 1, ""},
        SpinCase{"TooManyElectrons", 1, 2, 5, 0, 0, 0, "Invalid n_active_elec"},
        SpinCase{"StatesCheckedFirst", 0, 0, 0, 0, 0, 0, "n_states must be >= 1"},
        SpinCase{"NoOrbitals", 1, 0, 0, 0, 0, 0, "n_active_orb must be >= 1"},
        SpinCase{"NegativeElectrons", 1, 2, -1, 0, 0, 0, "Invalid n_active_elec"},
        SpinCase{"DoubletOnEvenCountRefused", 1, 4, 4, 2, 0, 0,
                 "Invalid multiplicity for given n_electrons"},
        SpinCase{"SingletOnOddCountRefused", 1, 4, 3, 1, 0, 0,
                 "Invalid multiplicity for given n_electrons"},
        SpinCase{"Doublet3in4", 1, 4, 3, 2, 2, 1, ""},
        SpinCase{"QuartetOfTwoRefusedByParity", 1, 2, 2, 4, 0, 0,
                 "Invalid multiplicity for given n_electrons"},
        SpinCase{"Triplet2in2", 1, 2, 2, 3, 2, 0, ""},
        SpinCase{"QuintetOfTwo", 1, 3, 2, 5, 0, 0, "Invalid multiplicity for given n_electrons"},
        SpinCase{"TripletOverfillsAlpha", 1, 2, 4, 3, 0, 0, "Too many electrons for active space"}),
    [](auto const& info) { return std::string(info.param.name); });

// An odd count is accepted at construction (the multiplicity comes next) but never
// solved as a singlet with one electron dropped.
TEST(multiroot_ci, OddCountSolvedOnlyWithMatchingMultiplicity) {
    MultiRootCI ci(1, 2, 1);
    Eigen::MatrixXd h = Eigen::MatrixXd::Identity(2, 2);
    Eigen::Tensor<double, 4> eri(2, 2, 2, 2);
    eri.setZero();
    test_support::CaptureStream quiet(std::cout, test_support::StreamFormat::Restore);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { ci.solve(h, eri, h, 0); }),
              "Invalid multiplicity for given n_electrons");
    ci.set_multiplicity(2);
    EXPECT_EQ(ci.n_alpha, 1);
    EXPECT_EQ(ci.n_beta, 0);
    EXPECT_NEAR(ci.solve(h, eri, h, 0).at(0).energy, 1.0, 1e-12);
}

TEST(multiroot_ci, DeterminantEstimate) {
    EXPECT_EQ(MultiRootCI(1, 2, 2).estimate_n_determinants(), 4u);
    EXPECT_EQ(MultiRootCI(1, 6, 6).estimate_n_determinants(), 400u);
}

// (1/√2)(|D1> + |D2>) with D2 = D1 with one alpha electron moved i -> a: the 1-RDM gets
// phase/2 at (a, i) and (i, a).
TEST(multiroot_ci, OneRdmSingleExcitationPhase) {
    MultiRootCI ci(1, 3, 2);
    double const h = 1.0 / std::sqrt(2.0);
    Eigen::VectorXd c(2);
    c << h, h;
    struct Case {
        Determinant d1, d2;
        int i, a;
        double sign;
    };
    // 0 -> 2 over an occupied orbital 1: phase -1; 0 -> 2 with 1 empty: +1.
    std::vector<Case> const cases = {
        {Determinant({0, 1}, {}), Determinant({1, 2}, {}), 0, 2, -1.0},
        {Determinant({0}, {1}), Determinant({2}, {1}), 0, 2, +1.0},
    };
    for (auto const& k : cases) {
        Eigen::MatrixXd const D = ci.compute_rdm1(c, {k.d1, k.d2}, 3);
        EXPECT_NEAR(D(k.a, k.i), 0.5 * k.sign, 1e-15);
        EXPECT_NEAR(D(k.i, k.a), 0.5 * k.sign, 1e-15);
        EXPECT_NEAR(D.trace(), 2.0, 1e-15);
    }
}

TEST(multiroot_ci, ExcitationLevelLooksOnlyInsideTheActiveSpace) {
    MultiRootCI ci(1, 2, 2);
    EXPECT_EQ(ci.excitation_level(Determinant({0, 5}, {1}), Determinant({0, 7}, {1})), 0);
    EXPECT_EQ(ci.excitation_level(Determinant({0}, {1}), Determinant({1}, {1})), 1);
    EXPECT_EQ(ci.excitation_level(Determinant({0}, {0}), Determinant({1}, {1})), 2);
}

TEST(multiroot_ci, RdmsRejectShortVectorsAndOpenSpaces) {
    MultiRootCI ci(1, 2, 2);
    Eigen::VectorXd c = Eigen::VectorXd::Ones(1);
    std::vector<Determinant> dets = {Determinant({0}, {0}), Determinant({1}, {0})};
    EXPECT_THROW(ci.compute_rdm1(c, dets, 2), std::invalid_argument);
    // E_10 on |0,0> gives |1,0> for alpha and |0,1> for beta; the latter is missing.
    Eigen::VectorXd c2 = Eigen::VectorXd::Ones(2);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { ci.compute_rdm2(c2, dets, 2); }),
              "MultiRootCI::compute_rdm2: determinant list not closed under single replacements");
}

// H2/6-31G at 1.4 bohr, all four RHF orbitals active: the roots plus the nuclear
// repulsion are the full-CI singlet energies (psi4 1.3.2 detci with ms0,
// tests/reference/h2_631g_fci_singlets.in). The M_s = 0 space also holds the triplet
// component at -0.757409321178950 (tests/reference/h2_631g_fci_roots.in), which a
// singlet molecule's states must pass over.
TEST(multiroot_ci, H2FullSpaceRootsMatchReference) {
    mcscf_fixtures::System s(test_support::h2_z(), "6-31G");
    auto const& mol = s.mol;
    auto const& engine = s.engine;
    Eigen::MatrixXd const& C = s.rhf.C_alpha;
    Eigen::MatrixXd const h = C.transpose() * engine->compute_core_hamiltonian() * C;
    Eigen::Tensor<double, 4> const eri = mcscf_fixtures::mo_eri(engine->compute_eri(), C);

    MultiRootCI ci(3, 4, 2);
    std::vector<CIStateResult> states;
    {
        test_support::CaptureStream quiet(std::cout, test_support::StreamFormat::Restore);
        states = ci.solve(h, eri, C, 0);
    }
    ASSERT_EQ(states.size(), 3u);
    double const e_nuc = mol.nuclear_repulsion_energy();
    double const ref[3] = {-1.151679031474537, -0.589346651817635, -0.104251483965180};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(states[k].energy + e_nuc, ref[k], 1e-9) << "root " << k;
        EXPECT_NEAR(states[k].s_squared, 0.0, 1e-8) << "root " << k;
    }
}

// Water/6-31G CAS(4,4) over RHF orbitals (inactive orbitals folded into the one-electron
// part, as the SA-CASSCF does): three roots equal ci::FCI on the same active integrals,
// the 1-RDM traces are 4, and the 2-RDM with the integrals gives back each root.
TEST(multiroot_ci, WaterCas44RootsAndDensities) {
    mcscf_fixtures::System sys(test_support::water_c2v_y(), "6-31G");
    auto const& engine = sys.engine;
    Eigen::MatrixXd const& C = sys.rhf.C_alpha;
    int const nmo = static_cast<int>(C.cols());
    Eigen::MatrixXd const hmo = C.transpose() * engine->compute_core_hamiltonian() * C;
    Eigen::Tensor<double, 4> const eri = mcscf_fixtures::mo_eri(engine->compute_eri(), C);
    int const n_inact = 3, n_act = 4;

    // h_eff(t,u) = h(t,u) + Σ_i [2(tu|ii) − (ti|ui)]
    Eigen::MatrixXd heff = hmo;
    for (int t = 0; t < nmo; ++t)
        for (int u = 0; u < nmo; ++u)
            for (int i = 0; i < n_inact; ++i) heff(t, u) += 2.0 * eri(t, u, i, i) - eri(t, i, u, i);

    MultiRootCI ci(3, n_act, 4);
    std::vector<CIStateResult> states;
    {
        test_support::CaptureStream quiet(std::cout, test_support::StreamFormat::Restore);
        states = ci.solve(heff, eri, C, n_inact);
    }

    nivra::ci::CIIntegrals ints;
    ints.h_alpha = heff.block(n_inact, n_inact, n_act, n_act);
    ints.h_beta = ints.h_alpha;
    ints.eri_aa.resize(n_act, n_act, n_act, n_act);
    ints.eri_ab.resize(n_act, n_act, n_act, n_act);
    for (int i = 0; i < n_act; ++i)
        for (int j = 0; j < n_act; ++j)
            for (int k = 0; k < n_act; ++k)
                for (int l = 0; l < n_act; ++l) {
                    double const ikjl = eri(n_inact + i, n_inact + k, n_inact + j, n_inact + l);
                    double const iljk = eri(n_inact + i, n_inact + l, n_inact + j, n_inact + k);
                    ints.eri_ab(i, j, k, l) = ikjl;
                    ints.eri_aa(i, j, k, l) = ikjl - iljk;
                }
    ints.eri_bb = ints.eri_aa;
    nivra::ci::FCIResult fr;
    {
        test_support::CaptureStream quiet(std::cout, test_support::StreamFormat::Restore);
        fr = nivra::ci::FCI(ints, n_act, 2, 2, 8).compute();
    }
    // The singlets among the full-CI roots: with two alpha and two beta electrons,
    // exchanging the alpha and beta strings of every determinant leaves a singlet
    // (and a quintet) unchanged and turns a triplet into minus itself.
    std::vector<double> fci;
    std::vector<Eigen::VectorXd> roots = {fr.ci_vector};
    std::vector<double> energies = {fr.energy_fci};
    for (std::size_t k = 0; k < fr.excited_energies.size(); ++k) {
        roots.push_back(fr.excited_vectors[k]);
        energies.push_back(fr.excited_energies[k]);
    }
    bool triplet_passed_over = false;
    for (std::size_t k = 0; k < roots.size() && fci.size() < 3; ++k) {
        double parity = 0.0;
        for (std::size_t I = 0; I < fr.determinants.size(); ++I) {
            Determinant const sw(fr.determinants[I].beta_occupations(),
                                 fr.determinants[I].alpha_occupations());
            for (std::size_t J = 0; J < fr.determinants.size(); ++J)
                if (fr.determinants[J] == sw) parity += roots[k][I] * roots[k][J];
        }
        ASSERT_NEAR(std::abs(parity), 1.0, 1e-8);
        if (parity > 0)
            fci.push_back(energies[k]);
        else if (fci.size() < 3)
            triplet_passed_over = true;
    }
    ASSERT_EQ(fci.size(), 3u);
    EXPECT_TRUE(triplet_passed_over);

    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("root " + std::to_string(k));
        CIStateResult const& s = states[k];
        EXPECT_NEAR(s.energy, fci[k], 1e-10);
        EXPECT_NEAR(s.s_squared, 0.0, 1e-8);
        EXPECT_NEAR(s.rdm1.trace(), 4.0, 1e-10);
        EXPECT_LT((s.rdm1 - s.rdm1.transpose()).cwiseAbs().maxCoeff(), 1e-12);
        double e = 0.0, pairs = 0.0;
        for (int p = 0; p < n_act; ++p)
            for (int q = 0; q < n_act; ++q) {
                e += ints.h_alpha(p, q) * s.rdm1(p, q);
                pairs += s.rdm2(p * n_act + p, q * n_act + q);
                for (int r = 0; r < n_act; ++r)
                    for (int t = 0; t < n_act; ++t)
                        e += 0.5 * eri(n_inact + p, n_inact + q, n_inact + r, n_inact + t) *
                             s.rdm2(p * n_act + q, r * n_act + t);
            }
        EXPECT_NEAR(e, s.energy, 1e-10);
        EXPECT_NEAR(pairs, 4.0 * 3.0, 1e-10);  // Σ Γ(pp,qq) = N(N−1)
    }
}

TEST(multiroot_ci, SolvePrintsItsBlock) {
    MultiRootCI ci(1, 2, 2);
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(2, 2);
    h(0, 0) = -1.0;
    h(1, 1) = -0.5;
    Eigen::Tensor<double, 4> eri(2, 2, 2, 2);
    eri.setZero();
    test_support::CaptureStream out(std::cout, test_support::StreamFormat::Restore);
    std::vector<CIStateResult> const s = ci.solve(h, eri, Eigen::MatrixXd(), 0);
    std::string const text = out.str();
    EXPECT_EQ(text.rfind("\n=== Multi-Root CI Solver ===\nActive space: (2,2)\nMultiplicity: 1 "
                         "(n_alpha=1, n_beta=1)\nNumber of states: 1\nEstimated determinants: 4\n",
                         0),
              0u);
    EXPECT_NE(text.find("State 0: E = -2.00000000 Ha\n===========================\n\n"),
              std::string::npos);
    EXPECT_NEAR(s[0].energy, -2.0, 1e-12);
}

}  // namespace

TEST(multiroot_ci, TwoParticleDensityOfAListInAnyOrderAndNoRepeats) {
    // Every determinant of 2 alpha and 1 beta electron in 4 orbitals (24), in string
    // order and reversed: the same 2-RDM. A list of that size that repeats one
    // determinant (and so misses another) is not the space.
    MultiRootCI ci(1, 4, 3);
    std::vector<Determinant> dets;
    for (auto const& a : std::vector<std::vector<int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}})
        for (int b = 0; b < 4; ++b) dets.emplace_back(a, std::vector<int>{b});
    Eigen::VectorXd c(24);
    for (int i = 0; i < 24; ++i) c(i) = std::sin(0.9 * i + 0.3);
    c.normalize();
    Eigen::MatrixXd const G = ci.compute_rdm2(c, dets, 4);
    std::vector<Determinant> const rev(dets.rbegin(), dets.rend());
    Eigen::VectorXd const c_rev = c.reverse();
    EXPECT_LT((ci.compute_rdm2(c_rev, rev, 4) - G).cwiseAbs().maxCoeff(), 1e-14);
    // sum_tu Gamma(tt, uu) = <N^2> - <N> = N (N - 1).
    double pairs = 0.0;
    for (int t = 0; t < 4; ++t)
        for (int u = 0; u < 4; ++u) pairs += G(t * 4 + t, u * 4 + u);
    EXPECT_NEAR(pairs, 6.0, 1e-12);

    std::vector<Determinant> repeated = dets;
    repeated[5] = repeated[4];
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { ci.compute_rdm2(c, repeated, 4); }),
              "MultiRootCI::compute_rdm2: determinant 5 repeats determinant 4");
}
