// The integral-direct runs reach the in-core results: the same energy to
// 1e-8 Eh (the final energy comes from a fresh full build) within at most two
// iterations more, for RHF, UHF and ROHF.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nivra/scf/rhf.hpp"
#include "nivra/scf/rohf.hpp"
#include "nivra/scf/uhf.hpp"
#include "open_shell_fixtures.hpp"

using namespace nivra;
using namespace open_shell;

namespace {

// psi4 1.3.2, tests/reference/benzene_ccpvdz.in (water part).
constexpr double kWaterAugCcpvdz = -76.003354058202;

}  // namespace

// Holding molecule as a function pointer means the geometry is built inside the test body, once
// per case, and not while the suite is being registered.
struct DirectCase {
    char const* label;
    nivra::Molecule (*molecule)();
    char const* basis;
    char const* variant;
    // Read only by the UHF and ROHF branches below; the RHF call takes no spin counts, so the 5, 5
    // of the water row does not influence that run.
    int n_alpha, n_beta;
    double energy;
};

class DirectVsInCore : public ::testing::TestWithParam<DirectCase> {};

TEST_P(DirectVsInCore, SameEnergyWithinTwoIterations) {
    DirectCase const& c = GetParam();
    System sys(c.molecule(), c.basis, false);
    // Both modes run on the same sys, so molecule, basis and engine are shared and the mode string
    // is the sole difference. The nullptr pair stands where symmetry data would go.
    auto run = [&](char const* mode) {
        std::string const v = c.variant;
        if (v == "RHF") return RHF(sys.mol, sys.basis, sys.engine, nullptr, nullptr, quiet(mode)).compute();
        if (v == "UHF")
            return UHF(sys.mol, sys.basis, sys.engine, nullptr, nullptr, c.n_alpha, c.n_beta, quiet(mode))
                .compute();
        return ROHF(sys.mol, sys.basis, sys.engine, nullptr, nullptr, c.n_alpha, c.n_beta, quiet(mode))
            .compute();
    };
    SCFResult const incore = run("incore");
    SCFResult const direct = run("direct");
    // Stops here if a run did not converge, since its energy and iteration count would mean
    // nothing.
    ASSERT_TRUE(incore.converged);
    ASSERT_TRUE(direct.converged);
    EXPECT_NEAR(incore.energy_total, c.energy, 1e-8);
    // The direct run is measured against the in-core one, so it may lie up to 2e-8 from the
    // reference.
    EXPECT_NEAR(direct.energy_total, incore.energy_total, 1e-8);
    // One-sided bound: after 10 in-core iterations, 12 direct ones pass and 13 fail, while fewer
    // are fine.
    EXPECT_LE(direct.iterations, incore.iterations + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DirectVsInCore,
    ::testing::Values(
        DirectCase{"water_augccpvdz_RHF", test_support::water_c2v_y, "aug-cc-pVDZ", "RHF", 5, 5,
                   kWaterAugCcpvdz},
        DirectCase{"W_cation_ccpvdz_UHF", water_cation, "cc-pVDZ", "UHF", 5, 4, kUHFCcpvdz},
        DirectCase{"W_cation_ccpvdz_ROHF", water_cation, "cc-pVDZ", "ROHF", 5, 4, kROHFCcpvdz},
        DirectCase{"NH2_ccpvdz_ROHF", nh2_radical, "cc-pVDZ", "ROHF", 5, 4, kROHFNH2Ccpvdz}),
    [](auto const& info) { return std::string(info.param.label); });
