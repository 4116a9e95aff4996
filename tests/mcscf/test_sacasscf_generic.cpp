// The generic state-averaged CASSCF driver: reports, a real orbital optimisation and
// transition properties of its states.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <iomanip>
#include <sstream>
#include <vector>

#include "mcscf/mcscf_fixtures.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"
#include "nivra/ci/slater_condon.hpp"
#include "nivra/integrals/multipole_integrals.hpp"
#include "nivra/mcscf/generic_sacasscf.hpp"

using namespace mcscf_fixtures;
using nivra::mcscf::SACASConfig1;
using nivra::mcscf::SACASResult1;
using nivra::mcscf::SACASSCF;
using nivra::mcscf::TransitionProperties;
using test_support::CaptureStream;
using test_support::StreamFormat;
using test_support::thrown_text;

namespace {

SACASConfig1 config(int n_states, int n_elec, int n_orb) {
    SACASConfig1 c;
    c.n_states = n_states;
    c.n_active_elec = n_elec;
    c.n_active_orb = n_orb;
    c.e_conv = 1e-10;
    c.g_conv = 1e-8;
    c.max_iter = 100;
    c.print_level = 1;
    return c;
}

struct DriverRun {
    SACASResult1 result;
    std::string out;
};

DriverRun run(System& s, SACASConfig1 const& c) {
    CaptureStream out(std::cout, StreamFormat::Restore);
    CaptureStream err(std::cerr, StreamFormat::Restore);
    SACASSCF driver(s.mol, *s.basis, s.engine, c);
    DriverRun r;
    r.result = driver.compute();
    r.out = out.str();
    return r;
}

System& water_631g() {
    static System s(water_yz(), "6-31G");
    return s;
}

TEST(sacasscf_generic, ConstructorChecks) {
    System& s = water_631g();
    SACASConfig1 c = config(0, 8, 6);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { SACASSCF(s.mol, *s.basis, s.engine, c); }),
              "n_states must be >= 1");
    c = config(2, 8, 6);
    c.weights = {0.2, 0.3, 0.5};
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { SACASSCF(s.mol, *s.basis, s.engine, c); }),
              "Number of weights must match n_states");
    SACASSCF four(s.mol, *s.basis, s.engine, config(4, 8, 6));
    EXPECT_EQ(four.config.weights, std::vector<double>(4, 0.25));
}

// max_iter 0: banner and start orbitals only.
TEST(sacasscf_generic, NoIterationsKeepsTheStartOrbitals) {
    SACASConfig1 c = config(4, 8, 6);
    c.max_iter = 0;
    DriverRun const r = run(water_631g(), c);
    EXPECT_EQ(r.out.rfind("\n========================================\n  State-Averaged CASSCF\n"
                          "========================================\nActive space: CAS(8,6)\n"
                          "Number of states: 4\nState weights: [0.250, 0.250, 0.250, 0.250]\n"
                          "========================================\n\n"
                          "Initializing orbitals from RHF...\nRHF energy: ",
                          0),
              0u);
    EXPECT_EQ(r.out.find("Multi-Root"), std::string::npos);
    EXPECT_FALSE(r.result.converged);
    EXPECT_EQ(r.result.iterations, 0);
    EXPECT_EQ(r.result.e_avg, 0.0);
    EXPECT_EQ(r.result.energies, std::vector<double>(4, 0.0));
    // Same occupied space as an RHF run of its own (orbital signs are arbitrary).
    auto occ = [](Eigen::MatrixXd const& C) { return C.leftCols(5) * C.leftCols(5).transpose(); };
    EXPECT_LT((occ(r.result.C) - occ(water_631g().rhf.C_alpha)).cwiseAbs().maxCoeff(), 1e-6);
}

// SA-2 CAS(8,6) of water/6-31G: the orbitals really move, and the states land on the
// references of psi4 1.3.2 (tests/reference/h2o_631g_casscf.in) — the same numbers the
// exact-integral SA-CASSCF class reaches.
TEST(sacasscf_generic, WaterTwoStateAverageMatchesReference) {
    DriverRun const r = run(water_631g(), config(2, 8, 6));
    SACASResult1 const& res = r.result;
    EXPECT_TRUE(res.converged);
    EXPECT_GT(res.iterations, 2);
    ASSERT_EQ(res.energies.size(), 2u);
    EXPECT_NEAR(res.energies[0], kWaterSa2State0, 1e-8);
    EXPECT_NEAR(res.energies[1], kWaterSa2State1, 1e-8);
    EXPECT_NEAR(res.e_avg, kWaterSa2Avg, 1e-8);
    EXPECT_NEAR(res.rdm1_avg.trace(), 8.0, 1e-10);
    // The first iteration is the SA-CAS-CI on the RHF orbitals.
    std::ostringstream first;
    first << "   0  " << std::fixed << std::setprecision(8) << std::setw(15) << kWaterSa2CasciAvg;
    EXPECT_NE(r.out.find(first.str()), std::string::npos);
    EXPECT_NE(r.out.find("Iter    E(avg) [Ha]      E(0) [Ha]      E(1) [Ha]      ΔE\n" +
                         std::string(90, '-') + "\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Status: CONVERGED ✓\n"), std::string::npos);
    EXPECT_NE(r.out.find("  State 1 (w=0.500): "), std::string::npos);
    EXPECT_NE(r.out.find(" eV)\n"), std::string::npos);
}

TEST(sacasscf_generic, RejectsImpossibleSplits) {
    System& s = water_631g();
    // 7 active electrons leave 3 for a closed-shell core; 20 orbitals exceed 13.
    for (auto const& c : {config(1, 7, 6), config(1, 2, 20)}) {
        CaptureStream quiet(std::cout, StreamFormat::Restore);
        SACASSCF d(s.mol, *s.basis, s.engine, c);
        EXPECT_THROW(d.compute(), std::invalid_argument);
    }
    nivra::Molecule odd = water_yz();
    odd.set_charge(1);  // 9 electrons as a "singlet": refused, not run with 8
    nivra::BasisSet const b("6-31G", odd);
    auto e = std::make_shared<nivra::IntegralEngine>(odd, b);
    CaptureStream quiet(std::cout, StreamFormat::Restore);
    SACASSCF d(odd, b, e, config(1, 7, 6));
    EXPECT_THROW(d.compute(), std::invalid_argument);
}

TEST(sacasscf_generic, NaturalOrbitalsOrder) {
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(3, 3);
    D.diagonal() << 0.5, 2.0, 1.0;
    auto const [U, occ] = nivra::mcscf::compute_natural_orbitals(D);
    EXPECT_EQ(occ, Eigen::Vector3d(2.0, 1.0, 0.5));
    EXPECT_NEAR(std::abs(U(1, 0)), 1.0, 1e-15);
    EXPECT_NEAR(std::abs(U(2, 1)), 1.0, 1e-15);
    EXPECT_NEAR(std::abs(U(0, 2)), 1.0, 1e-15);
}

TEST(sacasscf_generic, ResultReportWithoutGapForOneState) {
    System& s = water_631g();
    SACASSCF d(s.mol, *s.basis, s.engine, config(1, 8, 6));
    SACASResult1 r;
    r.converged = false;
    r.iterations = 7;
    r.e_avg = -1.5;
    r.energies = {-1.5};
    CaptureStream out(std::cout, StreamFormat::Restore);
    d.print_results(r);
    EXPECT_EQ(out.str(),
              "\n========================================\n  SA-CASSCF Results\n"
              "========================================\nStatus: NOT CONVERGED ✗\nIterations: 7\n\n"
              "State-averaged energy: -1.5000000000 Ha\n\nIndividual state energies:\n"
              "  State 0 (w=1.000): -1.5000000000 Ha\n========================================\n\n");
}

// Two electrons in one active orbital: the state is the closed-shell determinant, so its
// energy, dipole and Cartesian quadrupole about the origin are the RHF ones of psi4 1.3.2
// (tests/reference/h2o_631g_rhf_quadrupole.in; D and D·Å, 2.541746451895026 D per e a0,
// 0.52917721067 Å per a0).
TEST(sacasscf_generic, SingleDeterminantStateMomentsMatchScfReference) {
    System& s = water_631g();
    DriverRun const r = run(s, config(1, 2, 1));
    ASSERT_TRUE(r.result.converged);
    EXPECT_NEAR(r.result.energies[0], -75.95252907544845, 1e-8);
    SACASSCF d(s.mol, *s.basis, s.engine, config(1, 2, 1));
    nivra::mcscf::StateProperties const p = d.compute_state_properties(r.result, 0);
    double const debye = 2.541746451895026, debye_angstrom = debye * 0.52917721067;
    EXPECT_NEAR(p.dipole_moment.z(), 2.6632441165449863 / debye, 1e-6);
    Eigen::Matrix3d want = Eigen::Matrix3d::Zero();
    want.diagonal() << -7.512606273204963, -3.988579055796746, -5.842601189716455;
    want /= debye_angstrom;
    EXPECT_LT((p.quadrupole_moment - want).cwiseAbs().maxCoeff(), 1e-6) << p.quadrupole_moment;
}

// H2/6-31G** with all ten orbitals active: the CAS is the full CI, so its states are
// the singlets of psi4 1.3.2's full CI (tests/reference/h2_631gss_fci_singlets.in,
// dipoles printed in debye). The lowest triplet lies between the first two singlets
// (root 1 of the M_s = 0 space, tests/reference/h2_631gss_fci_transition_dipoles.in)
// and is passed over: the second state is the bright singlet, the third a dark one.
System& h2_631gss() {
    static System s(test_support::h2_z(), "6-31G**");
    return s;
}

std::vector<nivra::ci::Determinant> two_electron_dets(int n_orb) {
    nivra::ci::CIIntegrals none;
    return nivra::ci::FCI(none, n_orb, 1, 1, 1).generate_all_determinants();
}

// <v| swap |v> for a two-electron M_s = 0 vector: +1 singlet, -1 triplet.
double exchange_parity(Eigen::VectorXd const& v, std::vector<nivra::ci::Determinant> const& dets) {
    double sym = 0.0;
    for (std::size_t I = 0; I < dets.size(); ++I) {
        nivra::ci::Determinant const sw(dets[I].beta_occupations(), dets[I].alpha_occupations());
        for (std::size_t J = 0; J < dets.size(); ++J)
            if (dets[J] == sw) sym += v[static_cast<Eigen::Index>(I)] * v[static_cast<Eigen::Index>(J)];
    }
    return sym;
}

TEST(sacasscf_generic, H2TransitionDipolesMatchFullCIReference) {
    System& s = h2_631gss();
    DriverRun const r = run(s, config(3, 2, 10));
    SACASResult1 const& res = r.result;
    ASSERT_TRUE(res.converged);
    double const ref_e[3] = {-1.16515343922962, -0.6131942078466696, -0.11324039980600065};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(res.energies[k], ref_e[k], 1e-8);
    std::vector<nivra::ci::Determinant> const dets = two_electron_dets(10);
    ASSERT_EQ(res.s_squared.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(exchange_parity(res.ci_vectors[k], dets), 1.0, 1e-8);
        EXPECT_NEAR(res.s_squared[k], 0.0, 1e-8);
    }

    SACASSCF d(s.mol, *s.basis, s.engine, config(3, 2, 10));
    std::vector<std::vector<TransitionProperties>> table;
    {
        CaptureStream quiet(std::cout, StreamFormat::Restore);
        table = d.compute_all_transitions(res);
    }
    double const mu01 = 3.300834795906061 / 2.541746451895026;
    TransitionProperties const& t = table[0][1];
    EXPECT_NEAR(t.oscillator_strength, 2.0 / 3.0 * (ref_e[1] - ref_e[0]) * mu01 * mu01, 1e-5);
    EXPECT_NEAR(t.transition_dipole.head<2>().norm(), 0.0, 1e-10);  // along the bond
    EXPECT_LT(table[0][2].oscillator_strength, 1e-10);
    EXPECT_NEAR(table[1][0].oscillator_strength, t.oscillator_strength, 1e-12);
    EXPECT_EQ(table[1][0].einstein_A, 0.0);  // downward rows emit nothing here
    EXPECT_EQ(table[0][0].oscillator_strength, 0.0);

    // Independent route: the dipole operator as a one-electron "Hamiltonian" in the
    // determinant basis (Slater-Condon rules), sandwiched between the CI vectors.
    nivra::ci::CIIntegrals ints;
    ints.eri_aa = Eigen::Tensor<double, 4>(10, 10, 10, 10).setZero();
    ints.eri_bb = ints.eri_aa;
    ints.eri_ab = ints.eri_aa;
    auto const D = nivra::integrals::dipole_integrals(*s.engine);
    for (int c = 0; c < 3; ++c) {
        ints.h_alpha = res.C.transpose() * D[c] * res.C;
        ints.h_beta = ints.h_alpha;
        Eigen::MatrixXd const M = nivra::ci::build_hamiltonian(dets, ints);
        for (int j = 1; j < 3; ++j) {
            double const mu = -res.ci_vectors[j].dot(M * res.ci_vectors[0]);
            EXPECT_NEAR(table[0][j].transition_dipole(c), mu, 1e-10) << "component " << c;
        }
    }
}

// Rotating and translating the molecule leaves |μ| and f unchanged.
TEST(sacasscf_generic, TransitionDipoleInvariantUnderRigidMotion) {
    nivra::Molecule moved;
    double const a = 0.7;  // rotation about x by a, then a shift
    nivra::Molecule const h2 = test_support::h2_z();
    for (auto const& at : h2.atoms()) {
        double const y = std::cos(a) * at.y - std::sin(a) * at.z;
        double const z = std::sin(a) * at.y + std::cos(a) * at.z;
        moved.add_atom(at.atomic_number, at.x + 0.3, y - 1.1, z + 0.4);
    }
    System s(moved, "6-31G**");
    DriverRun const r = run(s, config(3, 2, 10));
    SACASSCF d(s.mol, *s.basis, s.engine, config(3, 2, 10));
    CaptureStream quiet(std::cout, StreamFormat::Restore);
    TransitionProperties const t = d.compute_transition_properties(r.result, 0, 1);
    SACASResult1 const ref = run(h2_631gss(), config(3, 2, 10)).result;
    SACASSCF d0(h2_631gss().mol, *h2_631gss().basis, h2_631gss().engine, config(3, 2, 10));
    TransitionProperties const t0 = d0.compute_transition_properties(ref, 0, 1);
    EXPECT_GT(t0.oscillator_strength, 0.1);
    EXPECT_NEAR(t.transition_dipole.norm(), t0.transition_dipole.norm(), 1e-8);
    EXPECT_NEAR(t.oscillator_strength, t0.oscillator_strength, 1e-8);
    EXPECT_THROW(d.compute_transition_properties(r.result, 0, 3), std::out_of_range);
    EXPECT_THROW(d.compute_state_properties(r.result, -1), std::out_of_range);
}

// Two electrons in M_s = 0: singlet vectors are symmetric under exchanging the alpha
// and beta strings, triplet ones antisymmetric. The four lowest M_s = 0 roots of LiH
// CAS(2,4) include triplet components; the states of the singlet molecule are four
// singlets all the same, and its report shows their <S^2>.
TEST(sacasscf_generic, SingletMoleculeAveragesSingletsOnly) {
    nivra::Molecule lih;
    lih.add_atom(3, 0.0, 0.0, 0.0);
    lih.add_atom(1, 0.0, 0.0, 3.015);
    System s(lih, "6-31G");
    SACASConfig1 c = config(4, 2, 4);
    c.e_conv = 1e-9;
    c.g_conv = 1e-6;
    DriverRun const r = run(s, c);
    ASSERT_TRUE(r.result.converged);
    std::vector<nivra::ci::Determinant> const dets = two_electron_dets(4);
    ASSERT_EQ(r.result.s_squared.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(exchange_parity(r.result.ci_vectors[k], dets), 1.0, 1e-8) << "state " << k;
        EXPECT_NEAR(r.result.s_squared[k], 0.0, 1e-8) << "state " << k;
    }
    for (int k = 1; k < 4; ++k) EXPECT_LE(r.result.energies[k - 1], r.result.energies[k]);
    EXPECT_NE(r.out.find("  <S^2>: 0.0000 0.0000 0.0000 0.0000\n"), std::string::npos);
}

}  // namespace
