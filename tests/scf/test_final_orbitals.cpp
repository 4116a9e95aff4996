// The orbitals and orbital energies a finished SCF run hands over are those of
// the Fock matrix of its final density, in every variant and integral mode.
// H2/STO-3G is the sharp case: its orbitals are fixed by symmetry, so DIIS
// error vectors vanish and an extrapolated Fock matrix has arbitrary weights;
// its eigenvalues (and MP2 on them) would be wrong while the energy is right.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/rohf.hpp"
#include "nivra/scf/uhf.hpp"
#include "open_shell_fixtures.hpp"

using namespace nivra;
using namespace open_shell;

namespace {

// psi4 1.3.2, tests/reference/h2_sto3g_0p7414.in: RHF orbital energies and the
// RMP2 correlation energy of H2/STO-3G at 0.7414 angstrom.
constexpr double kH2Eps0 = -0.5779748071;
constexpr double kH2Eps1 = 0.6696986691;
constexpr double kH2Mp2Corr = -0.013170766478;

Molecule h2_07414() { return test_support::h2_z(0.7414 * units::angstrom_to_bohr); }

SCFResult run(std::string const& variant, System const& sys, SCFConfig const& config, int na,
              int nb) {
    if (variant == "RHF") return RHF(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, config).compute();
    if (variant == "UHF")
        return UHF(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, na, nb, config).compute();
    return ROHF(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, na, nb, config).compute();
}

// Largest element of F C - S C diag(eps): zero for eigenvectors of F.
double eigen_residual(Eigen::MatrixXd const& F, Eigen::MatrixXd const& C, Eigen::VectorXd const& eps,
                      Eigen::MatrixXd const& S) {
    return (F * C - S * C * eps.asDiagonal()).cwiseAbs().maxCoeff();
}

}  // namespace

struct FinalOrbitalCase {
    char const* label;
    char const* variant;
    char const* mode;
    bool symmetry;
};

class H2FinalOrbitals : public ::testing::TestWithParam<FinalOrbitalCase> {};

TEST_P(H2FinalOrbitals, OrbitalEnergiesOfTheFinalFockMatrix) {
    FinalOrbitalCase const& c = GetParam();
    System sys(h2_07414(), "STO-3G", c.symmetry);
    SCFResult const r = run(c.variant, sys, quiet(c.mode), 1, 1);
    ASSERT_TRUE(r.converged);
    ASSERT_EQ(r.orbital_energies_alpha.size(), 2);
    EXPECT_NEAR(r.orbital_energies_alpha(0), kH2Eps0, 1e-6);
    EXPECT_NEAR(r.orbital_energies_alpha(1), kH2Eps1, 1e-6);
    EXPECT_EQ(r.orbital_energies_beta, r.orbital_energies_alpha);
    Eigen::MatrixXd const S = sys.engine->compute_overlap();
    EXPECT_LT(eigen_residual(r.F_alpha, r.C_alpha, r.orbital_energies_alpha, S), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(
    EveryVariant, H2FinalOrbitals,
    ::testing::Values(FinalOrbitalCase{"RHF_incore", "RHF", "incore", false},
                      FinalOrbitalCase{"RHF_direct", "RHF", "direct", false},
                      FinalOrbitalCase{"RHF_cholesky", "RHF", "cholesky", false},
                      FinalOrbitalCase{"RHF_incore_D2h", "RHF", "incore", true},
                      FinalOrbitalCase{"RHF_direct_D2h", "RHF", "direct", true},
                      FinalOrbitalCase{"UHF_incore", "UHF", "incore", false},
                      FinalOrbitalCase{"UHF_direct_D2h", "UHF", "direct", true},
                      FinalOrbitalCase{"ROHF_incore", "ROHF", "incore", false},
                      FinalOrbitalCase{"ROHF_direct_D2h", "ROHF", "direct", true}),
    [](auto const& info) { return std::string(info.param.label); });

// RMP2 on those orbitals: one occupied and one virtual orbital, so the
// correlation energy is (ia|ia)^2 / (2 (eps_i - eps_a)), evaluated here from
// the AO repulsion tensor and the returned orbitals.
TEST(H2FinalOrbitals, RMP2EqualsTheTwoOrbitalFormula) {
    System sys(h2_07414(), "STO-3G", false);
    SCFResult const r = run("RHF", sys, quiet("incore"), 1, 1);
    ASSERT_TRUE(r.converged);

    Eigen::Tensor<double, 4> const& T = sys.engine->compute_eri();
    Eigen::VectorXd const ci = r.C_alpha.col(0), ca = r.C_alpha.col(1);
    double iaia = 0.0;
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q)
            for (int s = 0; s < 2; ++s)
                for (int t = 0; t < 2; ++t) iaia += ci(p) * ca(q) * ci(s) * ca(t) * T(p, q, s, t);
    double const eps_i = r.orbital_energies_alpha(0), eps_a = r.orbital_energies_alpha(1);
    double const by_hand = iaia * iaia / (2.0 * (eps_i - eps_a));

    MP2Config config;
    config.print_level = 0;
    foundation::RMP2 rmp2(sys.mol, sys.basis, sys.engine, r, config);
    MP2Result const mp2 = rmp2.compute();
    EXPECT_NEAR(mp2.energy_mp2_corr, by_hand, 1e-12);
    EXPECT_NEAR(mp2.energy_mp2_corr, kH2Mp2Corr, 1e-8);
}

// Open-shell runs: each spin's orbitals diagonalise that spin's returned Fock
// matrix (UHF), in every mode and with symmetry; the density is that of the
// returned occupied orbitals.
TEST(FinalOrbitals, UHFOrbitalsDiagonaliseTheReturnedFockMatrices) {
    for (bool symmetry : {false, true})
        for (char const* mode : {"incore", "direct", "cholesky"}) {
            System sys(water_cation(), "STO-3G", symmetry);
            SCFResult const r = run("UHF", sys, quiet(mode), 5, 4);
            ASSERT_TRUE(r.converged) << mode;
            Eigen::MatrixXd const S = sys.engine->compute_overlap();
            EXPECT_LT(eigen_residual(r.F_alpha, r.C_alpha, r.orbital_energies_alpha, S), 1e-10) << mode;
            EXPECT_LT(eigen_residual(r.F_beta, r.C_beta, r.orbital_energies_beta, S), 1e-10) << mode;
            Eigen::MatrixXd const Ca = r.C_alpha.leftCols(5), Cb = r.C_beta.leftCols(4);
            EXPECT_LT((r.P_alpha - Ca * Ca.transpose()).cwiseAbs().maxCoeff(), 1e-12) << mode;
            EXPECT_LT((r.P_beta - Cb * Cb.transpose()).cwiseAbs().maxCoeff(), 1e-12) << mode;
            EXPECT_NEAR(r.energy_total, kUHFSto3g, 1e-8) << mode;
        }
}
