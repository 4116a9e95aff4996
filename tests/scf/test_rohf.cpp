// Restricted open-shell Hartree-Fock against psi4 reference energies of the
// ground states of the water cation, the NH2 radical, triplet O2 and the
// hydrogen atom in every integral mode, the aufbau order and the unshifted
// orbital energies of the result, the effective Fock matrix, the record it
// hands over, the report text, and semicanonicalisation of a converged result.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "nivra/scf/rhf.hpp"
#include "nivra/scf/rohf.hpp"
#include "nivra/scf/semicanonical.hpp"
#include "open_shell_fixtures.hpp"

using namespace nivra;
using namespace open_shell;

namespace {

struct ROHFProbe : ROHF {
    using ROHF::ROHF;
    using ROHF::effective_fock;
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
