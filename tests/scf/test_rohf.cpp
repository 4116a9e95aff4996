// Restricted open-shell Hartree-Fock against psi4 reference energies of the
// ground states of the water cation, the NH2 radical, triplet O2 and the
// hydrogen atom in every integral mode, open shells in one component of a
// degenerate level (linear radicals, atoms), the aufbau order and the unshifted
// orbital energies of the result, the effective Fock matrix, the record it
// hands over, the report text, and semicanonicalisation of a converged result.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "nivra/scf/rhf.hpp"
#include "nivra/scf/rohf.hpp"
#include "nivra/scf/uhf.hpp"
#include "nivra/scf/semicanonical.hpp"
#include "open_shell_fixtures.hpp"

using namespace nivra;
using namespace open_shell;

namespace {

struct ROHFProbe : ROHF {
    using ROHF::ROHF;
    using ROHF::C_alpha;
    using ROHF::C_beta;
    using ROHF::effective_fock;
    using ROHF::eps_alpha;
    using ROHF::H_core;
    using ROHF::occ_alpha;
    using ROHF::occ_beta;
    using ROHF::occupy_determinant;
};

Eigen::MatrixXd random_symmetric(int n, unsigned seed) {
    std::srand(seed);
    Eigen::MatrixXd A = Eigen::MatrixXd::Random(n, n);
    return A + A.transpose();
}

}  // namespace

struct ROHFCase {
    char const* label;
    char const* basis;
    char const* mode;
    bool symmetry;
    double energy;
    double tolerance;
};

class ROHFWaterCation : public ::testing::TestWithParam<ROHFCase> {};

TEST_P(ROHFWaterCation, MatchesReference) {
    ROHFCase const& c = GetParam();
    System sys(water_cation(), c.basis, c.symmetry);
    ROHF rohf(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, 5, 4, quiet(c.mode));
    SCFResult const r = rohf.compute();
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, c.energy, c.tolerance);
    EXPECT_NEAR(rohf.energy(), r.energy_total, 1e-12);

    // One set of orbitals; closed shells doubly, open shells singly occupied.
    Eigen::MatrixXd const S = sys.engine->compute_overlap();
    EXPECT_EQ(r.C_alpha, r.C_beta);
    EXPECT_EQ(r.orbital_energies_alpha, r.orbital_energies_beta);
    Eigen::MatrixXd const Ca = r.C_alpha.leftCols(5), Cb = r.C_alpha.leftCols(4);
    EXPECT_LT((r.P_alpha - Ca * Ca.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((r.P_beta - Cb * Cb.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(r.n_occ_alpha, 5);
    EXPECT_EQ(r.n_occ_beta, 4);
    EXPECT_NEAR(r.energy_electronic + r.energy_nuclear, r.energy_total, 1e-12);

    // Labels and factor are handed over as by the common iteration.
    int const n = static_cast<int>(r.C_alpha.rows());
    ASSERT_EQ(r.mo_irreps_alpha.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(r.mo_irreps_alpha, r.mo_irreps_beta);
    int nonzero = 0;
    for (int l : r.mo_irreps_alpha) nonzero += (l != 0);
    if (c.symmetry)
        EXPECT_GT(nonzero, 0);
    else
        EXPECT_EQ(nonzero, 0);
    bool const factorised = std::string(c.mode) == "cholesky" || std::string(c.mode) == "df";
    EXPECT_EQ(r.L_mat.rows(), factorised ? n * n : 0);

    // The 2B1 ground state: the open orbital is the out-of-plane b1 one.
    if (c.symmetry) EXPECT_NE(r.mo_irreps_alpha[4], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Acceptance, ROHFWaterCation,
    ::testing::Values(ROHFCase{"sto3g_incore", "STO-3G", "incore", false, kROHFSto3g, 1e-8},
                      ROHFCase{"sto3g_direct", "STO-3G", "direct", false, kROHFSto3g, 1e-8},
                      ROHFCase{"sto3g_cholesky", "STO-3G", "cholesky", false, kROHFSto3g, 1e-8},
                      ROHFCase{"sto3g_incore_c2v", "STO-3G", "incore", true, kROHFSto3g, 1e-8},
                      ROHFCase{"sto3g_direct_c2v", "STO-3G", "direct", true, kROHFSto3g, 1e-8},
                      ROHFCase{"ccpvdz_incore", "cc-pVDZ", "incore", false, kROHFCcpvdz, 1e-8},
                      ROHFCase{"ccpvdz_direct", "cc-pVDZ", "direct", false, kROHFCcpvdz, 1e-8},
                      ROHFCase{"ccpvdz_cholesky", "cc-pVDZ", "cholesky", false, kROHFCcpvdz, 1e-8},
                      ROHFCase{"ccpvdz_incore_c2v", "cc-pVDZ", "incore", true, kROHFCcpvdz, 1e-8},
                      ROHFCase{"ccpvdz_direct_c2v", "cc-pVDZ", "direct", true, kROHFCcpvdz, 1e-8},
                      ROHFCase{"ccpvdz_cholesky_c2v", "cc-pVDZ", "cholesky", true, kROHFCcpvdz, 1e-8},
                      ROHFCase{"ccpvdz_df", "cc-pVDZ", "df", false, kROHFCcpvdzDF, 1e-7}
                      ),
    [](auto const& info) { return std::string(info.param.label); });

// Ground states of other radicals from the SAD start: NH2 (2B1) and triplet
// O2, in every exact and factorised mode, with and without symmetry. The
// result reports unshifted orbital energies in aufbau order: no open orbital
// below a closed one, no virtual below an open one, each the diagonal of the
// effective Fock matrix of the final spin Fock matrices.
struct RadicalCase {
    char const* label;
    nivra::Molecule (*molecule)();
    char const* basis;
    int n_alpha, n_beta;
    double energy;
};

class ROHFRadical : public ::testing::TestWithParam<RadicalCase> {};

TEST_P(ROHFRadical, GroundStateInAufbauOrder) {
    RadicalCase const& c = GetParam();
    for (bool symmetry : {false, true})
        for (char const* mode : {"incore", "direct", "cholesky"}) {
            std::string const where = std::string(mode) + (symmetry ? " with symmetry" : "");
            System sys(c.molecule(), c.basis, symmetry);
            ROHF rohf(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, c.n_alpha, c.n_beta,
                      quiet(mode));
            SCFResult const r = rohf.compute();
            EXPECT_TRUE(r.converged) << where;
            EXPECT_NEAR(r.energy_total, c.energy, 1e-8) << where;

            int const n = static_cast<int>(r.C_alpha.cols());
            Eigen::VectorXd const& e = r.orbital_energies_alpha;
            EXPECT_EQ(e, r.orbital_energies_beta);
            double const closed_top = e.head(c.n_beta).maxCoeff();
            double const open_bottom = e.segment(c.n_beta, c.n_alpha - c.n_beta).minCoeff();
            double const open_top = e.segment(c.n_beta, c.n_alpha - c.n_beta).maxCoeff();
            double const virtual_bottom = e.tail(n - c.n_alpha).minCoeff();
            EXPECT_LE(closed_top, open_bottom) << where;
            EXPECT_LE(open_top, virtual_bottom) << where;

            // Unshifted: the spin-averaged Fock matrix on every diagonal block,
            // diagonal in the returned orbitals up to convergence.
            Eigen::MatrixXd const Fc =
                0.5 * r.C_alpha.transpose() * (r.F_alpha + r.F_beta) * r.C_alpha;
            for (int i = 0; i < n; ++i) EXPECT_NEAR(e(i), Fc(i, i), 1e-10) << where << " orbital " << i;
            EXPECT_LT((Fc.block(0, 0, c.n_beta, c.n_beta) -
                       Eigen::MatrixXd(e.head(c.n_beta).asDiagonal()))
                          .cwiseAbs()
                          .maxCoeff(),
                      1e-10)
                << where;
        }
}

INSTANTIATE_TEST_SUITE_P(
    GroundStates, ROHFRadical,
    ::testing::Values(RadicalCase{"NH2_631G", nh2_radical, "6-31G", 5, 4, kROHFNH2631g},
                      RadicalCase{"NH2_ccpVDZ", nh2_radical, "cc-pVDZ", 5, 4, kROHFNH2Ccpvdz},
                      RadicalCase{"W_cation_ccpVDZ", water_cation, "cc-pVDZ", 5, 4, kROHFCcpvdz},
                      RadicalCase{"O2_triplet_631G", triplet_o2, "6-31G", 9, 7, kROHFO2631g}),
    [](auto const& info) { return std::string(info.param.label); });

// Open shells that are one component of a degenerate level: the linear
// doublets CH (1pi^1), SH (1pi^3) and O2+ (1pi_g^1), first atom at the
// origin, second on +z, and the B (2p^1), C (2p^2) and O (2p^4) atoms, all in
// STO-3G. The ground state is one determinant with the level split into
// components of different occupation; sharing the electrons equally over the
// components gives a symmetric average far above it. References: psi4 1.3.2
// (tests/reference/degenerate_open_shells_rohf.in), PK or density-fitted
// (cc-pVDZ-JKFIT) integrals.
struct DegenerateCase {
    char const* label;
    std::vector<std::pair<int, double>> atoms;  // atomic number, z in angstrom
    int charge, multiplicity;
    char const* basis;
    int n_alpha, n_beta;
    char const* group;  // the largest subgroup the symmetry code works in
    double rohf, rohf_df, uhf;  // 0: no reference
    int lower, upper;           // two components of the level, split by the occupation
    double eps_lower, eps_upper, eps_lower_df, eps_upper_df;
};

nivra::Molecule degenerate_case_molecule(DegenerateCase const& c) {
    nivra::Molecule m(c.charge, c.multiplicity);
    for (auto const& [z, pos] : c.atoms) m.add_atom(z, 0.0, 0.0, pos * units::angstrom_to_bohr);
    return m;
}

class ROHFDegenerateOpenShell : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(ROHFDegenerateOpenShell, GroundStateDeterminant) {
    DegenerateCase const& c = GetParam();
    std::vector<char const*> modes{"incore", "direct", "cholesky"};
    if (c.rohf_df != 0.0) modes.push_back("df");
    for (bool symmetry : {false, true})
        for (char const* mode : modes) {
            std::string const where = std::string(mode) + (symmetry ? " with symmetry" : "");
            bool const df = std::string(mode) == "df";
            System sys(degenerate_case_molecule(c), c.basis, symmetry);
            if (symmetry) EXPECT_EQ(sys.group->get_symbol(), c.group);
            ROHF rohf(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, c.n_alpha, c.n_beta,
                      quiet(mode));
            SCFResult const r = rohf.compute();
            EXPECT_TRUE(r.converged) << where;
            EXPECT_NEAR(r.energy_total, df ? c.rohf_df : c.rohf, 1e-8) << where;

            // Whole electrons: the densities are the projectors on the first
            // n_alpha and n_beta orbitals.
            Eigen::MatrixXd const Ca = r.C_alpha.leftCols(c.n_alpha), Cb = r.C_alpha.leftCols(c.n_beta);
            EXPECT_LT((r.P_alpha - Ca * Ca.transpose()).cwiseAbs().maxCoeff(), 1e-12) << where;
            EXPECT_LT((r.P_beta - Cb * Cb.transpose()).cwiseAbs().maxCoeff(), 1e-12) << where;

            // Aufbau order, and the level split as in the reference.
            Eigen::VectorXd const& e = r.orbital_energies_alpha;
            int const n = static_cast<int>(e.size());
            if (c.n_beta > 0)
                EXPECT_LE(e.head(c.n_beta).maxCoeff(), e.segment(c.n_beta, c.n_alpha - c.n_beta).minCoeff())
                    << where;
            if (n > c.n_alpha)
                EXPECT_LE(e.segment(c.n_beta, c.n_alpha - c.n_beta).maxCoeff(), e.tail(n - c.n_alpha).minCoeff())
                    << where;
            EXPECT_NEAR(e(c.lower), df ? c.eps_lower_df : c.eps_lower, 1e-6) << where;
            EXPECT_NEAR(e(c.upper), df ? c.eps_upper_df : c.eps_upper, 1e-6) << where;
            EXPECT_GT(e(c.upper) - e(c.lower), 0.1) << where;
            // With symmetry the two components lie in different irreps, neither
            // the totally symmetric one.
            if (symmetry) {
                EXPECT_NE(r.mo_irreps_alpha[c.lower], r.mo_irreps_alpha[c.upper]) << where;
                EXPECT_NE(r.mo_irreps_alpha[c.lower], 0) << where;
                EXPECT_NE(r.mo_irreps_alpha[c.upper], 0) << where;
            }
        }
    if (c.uhf == 0.0) return;
    for (bool symmetry : {false, true}) {
        System sys(degenerate_case_molecule(c), c.basis, symmetry);
        UHF uhf(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, c.n_alpha, c.n_beta,
                quiet("incore"));
        SCFResult const r = uhf.compute();
        EXPECT_TRUE(r.converged) << "UHF" << (symmetry ? " with symmetry" : "");
        EXPECT_NEAR(r.energy_total, c.uhf, 1e-8) << "UHF" << (symmetry ? " with symmetry" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    SplitLevels, ROHFDegenerateOpenShell,
    ::testing::Values(
        DegenerateCase{"CH_STO3G", {{6, 0.0}, {1, 1.12}}, 0, 2, "STO-3G", 4, 3, "C2v",
                       -37.768728284971, -37.768725969068, -37.769875800158,
                       3, 4, -0.0030306253, 0.2427141313, -0.0030328888, 0.2427182199},
        DegenerateCase{"SH_STO3G", {{16, 0.0}, {1, 1.34}}, 0, 2, "STO-3G", 9, 8, "C2v",
                       -393.709520400581, -393.709512023090, -393.710272921875,
                       7, 8, -0.2608763266, -0.0622139165, -0.2608680819, -0.0621967497},
        DegenerateCase{"O2cation_STO3G", {{8, 0.0}, {8, 1.12}}, 1, 2, "STO-3G", 8, 7, "D2h",
                       -147.217672903946, -147.217430034880, -147.218183773486,
                       7, 8, -0.6378753965, -0.3727583057, -0.6379361050, -0.3726745787},
        DegenerateCase{"B_STO3G", {{5, 0.0}}, 0, 2, "STO-3G", 3, 2, "D2h", -24.148988598854, 0.0, 0.0,
                       2, 3, 0.0928681395, 0.3071804334, 0.0, 0.0},
        DegenerateCase{"C_STO3G", {{6, 0.0}}, 0, 3, "STO-3G", 4, 2, "D2h", -37.198392563732, 0.0, 0.0,
                       3, 4, 0.0265236404, 0.2722683971, 0.0, 0.0},
        DegenerateCase{"O_STO3G", {{8, 0.0}}, 0, 3, "STO-3G", 5, 3, "D2h", -73.804150233256, 0.0, 0.0,
                       2, 3, -0.4080107081, -0.0865422742, 0.0, 0.0}),
    [](auto const& info) { return std::string(info.param.label); });

// Where a level of (nearly) equal orbital energies crosses the closed/open or
// the open/virtual boundary, its components are taken in the order of their
// overlap with the previous density of the space below the boundary; they are
// only reordered, never mixed. Orbitals: the core-Hamiltonian ones of W+ in
// STO-3G with a made-up spectrum (5 alpha, 4 beta electrons).
struct LevelCase {
    char const* label;
    std::vector<double> eps;
    std::vector<int> alpha_ref, beta_ref;  // columns spanning the reference densities
    std::vector<int> order;                // expected columns, in order
};

class ROHFLevelOccupation : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ROHFLevelOccupation, FollowsThePreviousDensity) {
    LevelCase const& c = GetParam();
    System sys(water_cation(), "STO-3G", false);
    ROHFProbe rohf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 4, quiet("incore"));
    rohf.init_integrals();
    Eigen::VectorXd eps;
    Eigen::MatrixXd C;
    rohf.solve_fock(rohf.H_core, C, eps);
    int const n = static_cast<int>(C.cols());
    ASSERT_EQ(n, static_cast<int>(c.eps.size()));
    auto projector = [&](std::vector<int> const& cols) {
        if (cols.empty()) return Eigen::MatrixXd();
        Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
        for (int k : cols) P += C.col(k) * C.col(k).transpose();
        return P;
    };
    rohf.C_alpha = C;
    rohf.eps_alpha = Eigen::Map<Eigen::VectorXd const>(c.eps.data(), n);
    rohf.occupy_determinant(projector(c.alpha_ref), projector(c.beta_ref));
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(rohf.C_alpha.col(k), C.col(c.order[k])) << "position " << k;
        EXPECT_EQ(rohf.eps_alpha(k), c.eps[c.order[k]]) << "position " << k;
    }
    EXPECT_EQ(rohf.C_beta, rohf.C_alpha);
    Eigen::VectorXd occ_a = Eigen::VectorXd::Zero(n), occ_b = Eigen::VectorXd::Zero(n);
    occ_a.head(5).setOnes();
    occ_b.head(4).setOnes();
    EXPECT_EQ(rohf.occ_alpha, occ_a);
    EXPECT_EQ(rohf.occ_beta, occ_b);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ROHFLevelOccupation,
    ::testing::Values(
        LevelCase{"open_virtual", {-2, -1, -0.5, -0.4, 0.1, 0.1, 1}, {0, 1, 2, 3, 5}, {0, 1, 2, 3},
                  {0, 1, 2, 3, 5, 4, 6}},
        LevelCase{"closed_open", {-2, -1, -0.5, -0.3, -0.3, 0.5, 1}, {0, 1, 2, 3, 4}, {0, 1, 2, 4},
                  {0, 1, 2, 4, 3, 5, 6}},
        LevelCase{"across_both", {-2, -1, 0.1, 0.1, 0.1, 0.1 + 5e-5, 1}, {0, 1, 2, 4, 5}, {0, 1, 4, 5},
                  {0, 1, 4, 5, 2, 3, 6}},
        LevelCase{"split_level", {-2, -1, -0.5, -0.4, 0.1, 0.1 + 2e-4, 1}, {0, 1, 2, 3, 5}, {0, 1, 2, 3},
                  {0, 1, 2, 3, 4, 5, 6}},
        LevelCase{"no_reference", {-2, -1, -0.5, -0.4, 0.1, 0.1, 1}, {}, {}, {0, 1, 2, 3, 4, 5, 6}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(ROHF, HydrogenAtom) {
    for (char const* mode : {"incore", "direct", "cholesky"}) {
        for (auto const& [basis, reference] : {std::pair<char const*, double>{"STO-3G", kHydrogenSto3g},
                                              std::pair<char const*, double>{"cc-pVDZ", kHydrogenCcpvdz}}) {
            System sys(hydrogen_atom(), basis, false);
            ROHF rohf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 1, 0, quiet(mode));
            SCFResult const r = rohf.compute();
            EXPECT_TRUE(r.converged);
            EXPECT_NEAR(r.energy_total, reference, 1e-8) << basis << " " << mode;
            EXPECT_EQ(r.P_beta.cwiseAbs().maxCoeff(), 0.0);
        }
    }
}

// Equal counts hand the run to RHF on the molecule (counts that do not describe the
// molecule are refused at construction).
TEST(ROHF, EqualCountsRunRHF) {
    System sys(water_c2v_y(), "cc-pVDZ", false);
    SCFConfig config = quiet("incore");
    RHF rhf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, config);
    SCFResult const ref = rhf.compute();
    config.print_level = 1;
    ROHF rohf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 5, config);
    testing::internal::CaptureStdout();
    SCFResult const r = rohf.compute();
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  [RHF] Generating Initial Guess... Using SAD.\n"), std::string::npos);
    EXPECT_NEAR(r.energy_total, ref.energy_total, 1e-9);
    EXPECT_NEAR(r.energy_total, kWaterCcpvdz, 1e-8);
    EXPECT_EQ(r.n_occ_alpha, 5);
    // The object itself did not run: only the nuclear repulsion.
    EXPECT_EQ(rohf.energy(), sys.mol.nuclear_repulsion_energy());
}

TEST(ROHF, RefusesLowSpinAndTooManyElectrons) {
    System sys(water_cation(), "STO-3G", false);
    try {
        ROHF rohf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 4, 5, quiet("incore"));
        FAIL() << "n_alpha < n_beta was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "ROHF Error: Alpha must be >= Beta.");
    }
    Molecule octet = sys.mol;  // 9 electrons, 7 of them unpaired
    octet.set_multiplicity(8);
    ROHF too_many(octet, sys.basis, sys.engine, nullptr, nullptr, 8, 1, quiet("incore"));
    EXPECT_THROW(too_many.compute(), std::invalid_argument);
}

// The block table of the effective Fock matrix: spin average everywhere but
// the closed-open (beta) and open-virtual (alpha) couplings; no shifts.
TEST(ROHF, EffectiveFockBlocks) {
    int const n = 7;
    Eigen::MatrixXd const Fa = random_symmetric(n, 3), Fb = random_symmetric(n, 4);
    Eigen::MatrixXd const Fs = 0.5 * (Fa + Fb);
    struct Layout {
        int nc, no;
    };
    for (Layout L : {Layout{2, 3}, Layout{0, 2}, Layout{4, 3}, Layout{0, 7}}) {
        Eigen::MatrixXd const R = ROHFProbe::effective_fock(Fa, Fb, L.nc, L.no);
        auto space = [&](int i) { return i < L.nc ? 0 : (i < L.nc + L.no ? 1 : 2); };
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                int const a = space(i), b = space(j);
                double expected;
                if ((a == 0 && b == 1) || (a == 1 && b == 0))
                    expected = Fb(i, j);
                else if ((a == 1 && b == 2) || (a == 2 && b == 1))
                    expected = Fa(i, j);
                else
                    expected = Fs(i, j);  // diagonal blocks, closed-virtual
                EXPECT_DOUBLE_EQ(R(i, j), expected) << i << "," << j << " nc " << L.nc << " no " << L.no;
            }
        EXPECT_EQ(R, R.transpose());
    }
}

TEST(ROHF, NoIterations) {
    System sys(water_cation(), "STO-3G", false);
    SCFConfig config = quiet("incore");
    config.max_iterations = 0;
    config.print_level = 1;
    ROHF rohf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 4, config);
    testing::internal::CaptureStdout();
    SCFResult const r = rohf.compute();
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.iterations, 1);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.energy_total, sys.mol.nuclear_repulsion_energy());
    EXPECT_EQ(r.F_alpha.size(), 0);
    EXPECT_EQ(r.F_beta.size(), 0);
    EXPECT_NE(out.find("\n Iter       Energy (Ha)        Delta E    Delta P\n\n=== SCF Final Results"),
              std::string::npos);
}

TEST(ROHF, ReportText) {
    System sys(water_cation(), "STO-3G", false);
    SCFConfig config = quiet("direct");
    config.print_level = 1;
    ROHF rohf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 4, config);
    testing::internal::CaptureStdout();
    SCFResult const r = rohf.compute();
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  [ROHF] Generating Initial Guess... Using SAD.\n\n Iter       Energy (Ha)        Delta E    Delta P\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex("\n    2 +-74\\.[0-9]{10} +[0-9]\\.[0-9]{2}e[+-][0-9]{2} +[0-9]\\.[0-9]{2}e[+-][0-9]{2}\n")));
    EXPECT_NE(out.find("  Total Energy      : -74.6592517637 Ha\n  Iterations        : " +
                       std::to_string(r.iterations) + "\n  Converged         : Yes\n"),
              std::string::npos);

    config.print_level = 0;
    ROHF silent(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 4, config);
    testing::internal::CaptureStdout();
    silent.compute();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Semicanonical orbitals of the converged W+ ROHF: every density and Fock
// matrix is kept, the open-shell and virtual blocks become diagonal.
TEST(ROHF, SemicanonicalOrbitals) {
    System sys(water_cation(), "cc-pVDZ", false);
    ROHF rohf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 4, quiet("incore"));
    SCFResult const r = rohf.compute();
    ASSERT_TRUE(r.converged);

    std::ios_base::fmtflags const flags = std::cout.flags();
    std::streamsize const precision = std::cout.precision();
    testing::internal::CaptureStdout();
    SCFResult const sc = semicanonicalize(r);
    std::string const out = testing::internal::GetCapturedStdout();
    std::cout.flags(flags);
    std::cout.precision(precision);

    // Densities from the rotated orbitals equal the SCF densities.
    Eigen::MatrixXd const Ca = sc.C_alpha.leftCols(5), Cb = sc.C_beta.leftCols(4);
    EXPECT_LT((Ca * Ca.transpose() - r.P_alpha).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((Cb * Cb.transpose() - r.P_beta).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(sc.P_alpha, r.P_alpha);
    EXPECT_EQ(sc.F_alpha, r.F_alpha);
    EXPECT_EQ(sc.F_beta, r.F_beta);

    // The single open shell's energy is its diagonal alpha Fock element, not
    // the spin-averaged ROHF orbital energy; it is the number printed.
    Eigen::MatrixXd const Fa = sc.C_alpha.transpose() * r.F_alpha * sc.C_alpha;
    Eigen::MatrixXd const Fa_in = r.C_alpha.transpose() * r.F_alpha * r.C_alpha;
    EXPECT_NEAR(sc.orbital_energies_alpha(4), Fa(4, 4), 1e-12);
    EXPECT_GT(std::abs(sc.orbital_energies_alpha(4) - r.orbital_energies_alpha(4)), 0.1);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "  ✓ Open-shell α energies: %.6f\n", sc.orbital_energies_alpha(4));
    EXPECT_NE(out.find(buffer), std::string::npos);
    for (int i = 6; i < sc.C_alpha.cols(); ++i)
        EXPECT_LE(sc.orbital_energies_alpha(i - 1), sc.orbital_energies_alpha(i));
    for (int i = 5; i < sc.C_alpha.cols(); ++i)
        EXPECT_LE(sc.orbital_energies_beta(i - 1), sc.orbital_energies_beta(i));
    // Open-virtual coupling: rotated within the blocks, same Frobenius norm
    // (near zero here: the converged effective Fock matrix has no such block).
    int const nv = static_cast<int>(sc.C_alpha.cols()) - 5;
    EXPECT_NEAR(Fa.block(4, 5, 1, nv).norm(), Fa_in.block(4, 5, 1, nv).norm(), 1e-12);
}
