// Unrestricted Hartree-Fock against psi4 reference energies and <S^2> of the
// water cation and the hydrogen atom, in every integral mode, plus the
// guess, the incremental build logic, the refusals and the report text.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "nivra/scf/fock_builder.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/rohf.hpp"
#include "nivra/scf/sad_guess.hpp"
#include "nivra/scf/uhf.hpp"
#include "open_shell_fixtures.hpp"

using namespace nivra;
using namespace open_shell;

namespace {

// Starts the unrestricted iteration from given orbitals for both spins, so
// that it reaches the unrestricted solution of the state they describe.
struct UHFFromOrbitals : UHF {
    using UHF::UHF;
    Eigen::MatrixXd start;
    void initial_guess() override {
        C_alpha = start;
        C_beta = start;
        update_densities();
        E_electronic = 0.0;
    }
};

// White-box access for the guess and the incremental Fock build.
struct UHFProbe : UHF {
    using UHF::UHF;
    using BaseSCF::C_alpha;
    using BaseSCF::C_beta;
    using BaseSCF::F_alpha;
    using BaseSCF::F_beta;
    using BaseSCF::H_core;
    using BaseSCF::P_alpha;
    using BaseSCF::P_beta;
    using BaseSCF::Q_schwarz;
    using BaseSCF::S;
    using BaseSCF::iteration;
    void make_direct_builder() {
        fock_builder = std::make_unique<FockBuilder>(engine, basis, H_core, Q_schwarz);
    }
};

Eigen::MatrixXd overlap(System const& s) { return s.engine->compute_overlap(); }

// Largest element of the commutator F P S - S P F: zero at a stationary point.
double commutator(Eigen::MatrixXd const& F, Eigen::MatrixXd const& P, Eigen::MatrixXd const& S) {
    Eigen::MatrixXd const M = F * P * S;
    return (M - M.transpose()).cwiseAbs().maxCoeff();
}

// Irrep label that holds one alpha electron more than beta electrons.
int hole_label(SCFResult const& r) {
    std::array<int, 8> n{};
    for (int i = 0; i < r.n_occ_alpha; ++i) ++n[r.mo_irreps_alpha[i]];
    for (int i = 0; i < r.n_occ_beta; ++i) --n[r.mo_irreps_beta[i]];
    for (int l = 0; l < 8; ++l)
        if (n[l] == 1) return l;
    return -1;
}

}  // namespace

struct UHFCase {
    char const* label;
    char const* basis;
    char const* mode;
    bool symmetry;
    double energy;
    double s2;  // negative: no reference value
    double tolerance;
};

class UHFWaterCation : public ::testing::TestWithParam<UHFCase> {};

TEST_P(UHFWaterCation, MatchesReference) {
    UHFCase const& c = GetParam();
    System sys(water_cation(), c.basis, c.symmetry);
    SCFConfig const config = quiet(c.mode);
    UHF uhf(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, 5, 4, config);
    SCFResult const r = uhf.compute();
    double const s2 = uhf.compute_s2(r.C_alpha, r.C_beta, overlap(sys));
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, c.energy, c.tolerance);
    if (c.s2 >= 0.0) EXPECT_NEAR(s2, c.s2, 10 * c.tolerance);
    EXPECT_EQ(r.n_occ_alpha, 5);
    EXPECT_EQ(r.n_occ_beta, 4);
    EXPECT_NEAR(r.energy_electronic + r.energy_nuclear, r.energy_total, 1e-12);
    // The factor of a factorised run is handed over for the MP2 family.
    bool const factorised = std::string(c.mode) == "cholesky" || std::string(c.mode) == "df";
    EXPECT_EQ(r.L_mat.rows(), factorised ? r.C_alpha.rows() * r.C_alpha.rows() : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Acceptance, UHFWaterCation,
    ::testing::Values(
        UHFCase{"sto3g_incore", "STO-3G", "incore", false, kUHFSto3g, kUHFSto3gS2, 1e-8},
        UHFCase{"sto3g_direct", "STO-3G", "direct", false, kUHFSto3g, kUHFSto3gS2, 1e-8},
        UHFCase{"sto3g_cholesky", "STO-3G", "cholesky", false, kUHFSto3g, kUHFSto3gS2, 1e-8},
        UHFCase{"sto3g_incore_c2v", "STO-3G", "incore", true, kUHFSto3g, kUHFSto3gS2, 1e-8},
        UHFCase{"sto3g_direct_c2v", "STO-3G", "direct", true, kUHFSto3g, kUHFSto3gS2, 1e-8},
        UHFCase{"ccpvdz_incore", "cc-pVDZ", "incore", false, kUHFCcpvdz, kUHFCcpvdzS2, 1e-8},
        UHFCase{"ccpvdz_direct", "cc-pVDZ", "direct", false, kUHFCcpvdz, kUHFCcpvdzS2, 1e-8},
        UHFCase{"ccpvdz_cholesky", "cc-pVDZ", "cholesky", false, kUHFCcpvdz, kUHFCcpvdzS2, 1e-8},
        UHFCase{"ccpvdz_incore_c2v", "cc-pVDZ", "incore", true, kUHFCcpvdz, kUHFCcpvdzS2, 1e-8},
        UHFCase{"ccpvdz_direct_c2v", "cc-pVDZ", "direct", true, kUHFCcpvdz, kUHFCcpvdzS2, 1e-8},
        UHFCase{"ccpvdz_cholesky_c2v", "cc-pVDZ", "cholesky", true, kUHFCcpvdz, kUHFCcpvdzS2, 1e-8},
        UHFCase{"ccpvdz_df", "cc-pVDZ", "df", false, kUHFCcpvdzDF, -1.0, 1e-7}
        ),
    [](auto const& info) { return std::string(info.param.label); });

// The SAD start of W+/cc-pVDZ reaches the 2B1 ground state, with the beta
// hole in the out-of-plane 1b1 orbital. Moving the hole into the in-plane 3a1
// orbital of those orbitals on purpose leads to the 2A1 excited state, a
// stationary point of its own far above.
TEST(UHF, WaterCationExcited2A1FromGivenOrbitals) {
    System sym(water_cation(), "cc-pVDZ", true);
    UHF from_sad(sym.mol, sym.basis, sym.engine, sym.group, sym.petite, 5, 4, quiet("incore"));
    SCFResult const ground = from_sad.compute();
    ASSERT_TRUE(ground.converged);
    EXPECT_NEAR(ground.energy_total, kUHFCcpvdz, 1e-8);
    int const ground_hole = hole_label(ground);
    EXPECT_GT(ground_hole, 0);

    // Beta orbitals 0..3 of the ground state hold 1a1 2a1 1b2 3a1; swapping
    // 3a1 with the alpha-only 1b1 puts the hole into 3a1.
    ROHF rohf(sym.mol, sym.basis, sym.engine, sym.group, sym.petite, 5, 4, quiet("incore"));
    SCFResult const rohf_ground = rohf.compute();
    ASSERT_EQ(rohf_ground.mo_irreps_alpha[3], 0);
    ASSERT_EQ(rohf_ground.mo_irreps_alpha[4], ground_hole);
    Eigen::MatrixXd start = rohf_ground.C_alpha;
    start.col(3).swap(start.col(4));

    UHFFromOrbitals excited(sym.mol, sym.basis, sym.engine, sym.group, sym.petite, 5, 4,
                            quiet("incore"));
    excited.start = start;
    SCFResult const a1 = excited.compute();
    ASSERT_TRUE(a1.converged);
    EXPECT_NEAR(a1.energy_total, kUHFCcpvdz2A1, 1e-8);
    EXPECT_NEAR(excited.compute_s2(a1.C_alpha, a1.C_beta, overlap(sym)), kUHFCcpvdz2A1S2, 1e-7);
    EXPECT_EQ(hole_label(a1), 0);
    Eigen::MatrixXd const S = overlap(sym);
    EXPECT_LT(commutator(a1.F_alpha, a1.P_alpha, S), 1e-5);
    EXPECT_LT(commutator(a1.F_beta, a1.P_beta, S), 1e-5);
}

// NH2 radical from the SAD start, every mode and with C2v symmetry.
TEST(UHF, NH2GroundState) {
    struct Case {
        char const* basis;
        double energy;
    };
    for (Case c : {Case{"6-31G", kUHFNH2631g}, Case{"cc-pVDZ", kUHFNH2Ccpvdz}})
        for (bool symmetry : {false, true})
            for (char const* mode : {"incore", "direct", "cholesky"}) {
                System sys(nh2_radical(), c.basis, symmetry);
                UHF uhf(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, 5, 4, quiet(mode));
                SCFResult const r = uhf.compute();
                EXPECT_TRUE(r.converged);
                EXPECT_NEAR(r.energy_total, c.energy, 1e-8)
                    << c.basis << " " << mode << (symmetry ? " C2v" : "");
            }
}

TEST(UHF, HydrogenAtom) {
    for (char const* mode : {"incore", "direct"}) {
        for (auto const& [basis, reference] : {std::pair<char const*, double>{"STO-3G", kHydrogenSto3g},
                                              std::pair<char const*, double>{"cc-pVDZ", kHydrogenCcpvdz}}) {
            System sys(hydrogen_atom(), basis, false);
            UHF uhf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 1, 0, quiet(mode));
            SCFResult const r = uhf.compute();
            EXPECT_TRUE(r.converged);
            EXPECT_NEAR(r.energy_total, reference, 1e-8) << basis << " " << mode;
            // No beta electron: no beta density, no exchange for beta.
            EXPECT_EQ(r.P_beta.cwiseAbs().maxCoeff(), 0.0);
            EXPECT_NEAR(uhf.compute_s2(r.C_alpha, r.C_beta, overlap(sys)), 0.75, 1e-15);
        }
    }
}

// Equal counts run the closed-shell path of the iteration: the restricted
// solution, alpha and beta identical.
TEST(UHF, EqualCountsReproduceRHF) {
    System sys(water_c2v_y(), "cc-pVDZ", false);
    RHF rhf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, quiet("incore"));
    SCFResult const ref = rhf.compute();
    for (char const* mode : {"incore", "direct", "cholesky"}) {
        UHF uhf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 5, quiet(mode));
        SCFResult const r = uhf.compute();
        EXPECT_NEAR(r.energy_total, ref.energy_total, 1e-9) << mode;
        EXPECT_NEAR(r.energy_total, kWaterCcpvdz, 1e-8) << mode;
        EXPECT_EQ(r.C_alpha, r.C_beta);
        EXPECT_EQ(r.P_alpha, r.P_beta);
        EXPECT_NEAR(uhf.compute_s2(r.C_alpha, r.C_beta, overlap(sys)), 0.0, 1e-10);
    }
    // With symmetry as well, where the beta Fock matrix must be the symmetrised one.
    System sym(water_c2v_y(), "cc-pVDZ", true);
    UHF uhf(sym.mol, sym.basis, sym.engine, sym.group, sym.petite, 5, 5, quiet("direct"));
    SCFResult const r = uhf.compute();
    EXPECT_NEAR(r.energy_total, kWaterCcpvdz, 1e-8);
    EXPECT_EQ(r.F_alpha, r.F_beta);
    EXPECT_EQ(r.mo_irreps_alpha, r.mo_irreps_beta);
}

TEST(UHF, RefusesLowSpinAndTooManyElectrons) {
    System sys(water_cation(), "STO-3G", false);
    try {
        UHF uhf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 4, 5, quiet("incore"));
        FAIL() << "n_alpha < n_beta was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "UHF Error: High spin assumption violated.");
    }
    // 7 basis functions hold at most 7 electrons of one spin (an octet of 9 electrons).
    Molecule octet = sys.mol;
    octet.set_multiplicity(8);
    UHF too_many(octet, sys.basis, sys.engine, nullptr, nullptr, 8, 1, quiet("incore"));
    EXPECT_THROW(too_many.compute(), std::invalid_argument);
}

// The documented <S^2> cases, with orbitals that are orthonormal in a non-trivial metric.
TEST(UHF, SpinExpectationValue) {
    System sys(water_c2v_y(), "STO-3G", false);
    Eigen::MatrixXd const S = overlap(sys);
    int const n = static_cast<int>(S.rows());
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(S);
    Eigen::MatrixXd const C = es.operatorInverseSqrt();  // C^T S C = 1
    auto s2 = [&](int na, int nb, Eigen::MatrixXd const& Ca, Eigen::MatrixXd const& Cb) {
        // The counts must describe the molecule: water ionised down to na + nb electrons.
        Molecule mol = sys.mol;
        mol.set_charge(mol.n_electrons() - na - nb);
        mol.set_multiplicity(na - nb + 1);
        UHF uhf(mol, sys.basis, sys.engine, nullptr, nullptr, na, nb, quiet("incore"));
        return uhf.compute_s2(Ca, Cb, S);
    };
    Eigen::MatrixXd const empty;
    EXPECT_EQ(s2(2, 0, empty, empty), 2.0);  // Sz = 1, matrices not read
    EXPECT_EQ(s2(0, 0, empty, empty), 0.0);
    EXPECT_NEAR(s2(3, 1, C, C), 2.0, 1e-12);  // same orbitals: pure Sz(Sz+1)
    EXPECT_NEAR(s2(3, 3, C, C), 0.0, 1e-12);
    // Beta orbitals taken from the alpha virtual space: no overlap at all.
    Eigen::MatrixXd Cb(n, n);
    Cb << C.rightCols(n - 3), C.leftCols(3);
    EXPECT_NEAR(s2(3, 2, C, Cb), 0.5 * 1.5 + 2.0, 1e-12);
    // A beta orbital rotated by theta out of the alpha space loses cos^2 theta.
    double const t = 0.3;
    Eigen::MatrixXd Cr = C;
    Cr.col(0) = std::cos(t) * C.col(0) + std::sin(t) * C.col(4);
    EXPECT_NEAR(s2(2, 1, C, Cr), 0.5 * 1.5 + 1.0 - std::cos(t) * std::cos(t), 1e-12);
    EXPECT_THROW(s2(3, 1, C.leftCols(2), C), std::invalid_argument);
}

// The alpha density of the SAD start is tilted at every even diagonal index
// when the counts differ, so that the two spins can separate.
TEST(UHF, GuessTiltsAlphaDiagonal) {
    System sys(water_cation(), "cc-pVDZ", false);
    Eigen::MatrixXd const P_sad = SADGuess::build(sys.mol, sys.basis);
    int const n = static_cast<int>(P_sad.rows());
    for (int nb : {4, 5}) {
        // Equal counts describe the neutral molecule; the SAD start does not see the charge.
        Molecule mol = sys.mol;
        if (nb == 5) {
            mol.set_charge(0);
            mol.set_multiplicity(1);
        }
        UHFProbe uhf(mol, sys.basis, sys.engine, nullptr, nullptr, 5, nb, quiet("incore"));
        uhf.init_integrals();
        uhf.initial_guess();
        Eigen::MatrixXd expected = 0.5 * P_sad;
        if (nb != 5)
            for (int d = 0; d < n; d += 2) expected(d, d) *= 1.1;
        EXPECT_EQ(uhf.P_alpha, expected);
        EXPECT_EQ(uhf.P_beta, 0.5 * P_sad);
    }
}

// A pure spin flip of the densities (dP_alpha = -dP_beta) leaves the total
// density unchanged but not the exchange: the next build must see it.
TEST(UHF, SpinFlipChangeRebuildsFock) {
    System sys(water_cation(), "STO-3G", false);
    for (char const* mode : {"incore", "cholesky", "direct"}) {
        UHFProbe uhf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 4, quiet(mode));
        uhf.init_integrals();
        uhf.initial_guess();
        if (std::string(mode) == "direct") uhf.make_direct_builder();
        // Orbitals of no size: the factorised build contracts densities, not orbitals.
        uhf.C_alpha.resize(0, 0);
        uhf.C_beta.resize(0, 0);
        uhf.iteration = 1;
        uhf.build_fock_matrix();
        Eigen::MatrixXd const Fa_old = uhf.F_alpha, Fb_old = uhf.F_beta;

        int const n = static_cast<int>(uhf.P_alpha.rows());
        Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
        D(0, 1) = D(1, 0) = 0.02;
        D(2, 2) = 0.05;
        uhf.P_alpha += D;
        uhf.P_beta -= D;
        uhf.iteration = 2;
        uhf.build_fock_matrix();

        // A fresh full build of the new densities.
        UHFProbe fresh(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 4, quiet(mode));
        fresh.init_integrals();
        if (std::string(mode) == "direct") fresh.make_direct_builder();
        fresh.P_alpha = uhf.P_alpha;
        fresh.P_beta = uhf.P_beta;
        fresh.iteration = 1;
        fresh.build_fock_matrix();

        EXPECT_GT((uhf.F_alpha - Fa_old).cwiseAbs().maxCoeff(), 1e-3) << mode;
        EXPECT_LT((uhf.F_alpha - fresh.F_alpha).cwiseAbs().maxCoeff(), 1e-10) << mode;
        EXPECT_LT((uhf.F_beta - fresh.F_beta).cwiseAbs().maxCoeff(), 1e-10) << mode;
        EXPECT_GT((uhf.F_beta - Fb_old).cwiseAbs().maxCoeff(), 1e-3) << mode;
    }
}

TEST(UHF, ReportText) {
    System sys(water_cation(), "STO-3G", false);
    SCFConfig config = quiet("incore");
    config.print_level = 1;
    UHF uhf(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 4, config);
    testing::internal::CaptureStdout();
    SCFResult const r = uhf.compute();
    std::string const out = testing::internal::GetCapturedStdout();
    // The SAD branch adds nothing to the guess line; the table header follows.
    EXPECT_NE(out.find("  [UHF] Generating Initial Guess... \n Iter       Energy (Ha)        Delta E    Delta P\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex("\n    1 +-[0-9]+\\.[0-9]{10} +[0-9]\\.[0-9]{2}e[+-][0-9]{2} +[0-9]\\.[0-9]{2}e[+-][0-9]{2}\n")));
    EXPECT_NE(out.find("\n=== SCF Final Results ===\n  Total Energy      : -74.66178436"), std::string::npos);
    EXPECT_NE(out.find("  Converged         : Yes\n======================================\n"),
              std::string::npos);
    EXPECT_EQ(out.find("Using SAD"), std::string::npos);
    EXPECT_TRUE(r.converged);

    config.print_level = 0;
    UHF silent(sys.mol, sys.basis, sys.engine, nullptr, nullptr, 5, 4, config);
    testing::internal::CaptureStdout();
    silent.compute();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
