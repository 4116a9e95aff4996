// Closed-shell Hartree-Fock against reference energies of an established code,
// plus the driver's contracts (guesses, refusals, output, restartability).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "scf/detail/incore_store.hpp"
#include "nivra/scf/rhf.hpp"
#include "scf_fixtures.hpp"

using namespace nivra;
using namespace scf_fixtures;

namespace {

// Shared path for the tests that need just the result: basis, engine and driver are built in one
// scope and the record is returned by value, so nothing of the driver outlives the call. The two
// null pointers are the point group and the petite list, so these runs use no symmetry. Tests that
// inspect the driver or run it twice build it themselves.
SCFResult run_rhf(Molecule const& mol, std::string const& basis_name, SCFConfig const& config) {
    BasisSet basis(basis_name, mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    RHF rhf(mol, basis, engine, nullptr, nullptr, config);
    return rhf.compute();
}

// Exposes the driver's internals for white-box checks.
struct RHFProbe : RHF {
    using RHF::RHF;
    using BaseSCF::incore_store;
    using BaseSCF::salc_irreps;
    using BaseSCF::X;
    using BaseSCF::H_core;
    using BaseSCF::S;
};

}  // namespace

// The molecule is held as a function pointer, so it is built inside the test body and not while
// the suite is being registered.
struct EnergyCase {
    char const* label;
    Molecule (*molecule)();
    char const* basis;
    double reference;
};

class RHFEnergy : public ::testing::TestWithParam<std::tuple<EnergyCase, char const*>> {};

TEST_P(RHFEnergy, MatchesReference) {
    EnergyCase const& c = std::get<0>(GetParam());
    std::string const mode = std::get<1>(GetParam());
    SCFResult r = run_rhf(c.molecule(), c.basis, quiet(mode));
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, c.reference, 1e-8);
    EXPECT_NEAR(r.energy_electronic + r.energy_nuclear, r.energy_total, 1e-12);
    // The exact integral modes produce no factor, so the record must leave it empty.
    EXPECT_EQ(r.L_mat.size(), 0);
}

// Combine crosses 6 systems with 2 modes into 12 tests, so both modes must reach the same
// reference for a system.
INSTANTIATE_TEST_SUITE_P(
    Acceptance, RHFEnergy,
    ::testing::Combine(
        ::testing::Values(EnergyCase{"water_sto3g", water_c2v_y, "STO-3G", kWaterSto3g},
                          EnergyCase{"water_ccpvdz", water_c2v_y, "cc-pVDZ", kWaterCcpvdz},
                          EnergyCase{"water_augccpvdz", water_c2v_y, "aug-cc-pVDZ", kWaterAugCcpvdz},
                          EnergyCase{"water_631gs", water_c2v_y, "6-31G*", kWater631gs},
                          // Exchange between the two oxygens is large although
                          // their 1s shells barely overlap.
                          EnergyCase{"co2_sto3g", co2, "STO-3G", kCO2Sto3g},
                          EnergyCase{"h2_sto3g", h2_z, "STO-3G", kH2Sto3g}),
        ::testing::Values("incore", "direct")),
    [](auto const& info) {
        // Gives names such as water_631gs_direct. GoogleTest allows letters, digits and
        // underscores here, which is why the label is used and not a basis name like "6-31G*".
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param);
    });

TEST(RHF, EthyleneCcpvdz) {
    SCFResult r = run_rhf(ethylene(), "cc-pVDZ", quiet("direct"));
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, kEthyleneCcpvdz, 1e-8);
}

// The moved geometries are held to the constants of the unmoved ones. H2 in STO-3G has s functions
// alone, while cc-pVDZ adds p and d shells on oxygen, whose components mix under a rotation.
TEST(RHF, EnergyInvariantUnderRotationAndTranslation) {
    for (char const* mode : {"incore", "direct"}) {
        SCFResult a = run_rhf(moved(h2_z()), "STO-3G", quiet(mode));
        EXPECT_NEAR(a.energy_total, kH2Sto3g, 1e-8) << mode;
        SCFResult b = run_rhf(moved(water_c2v_y()), "cc-pVDZ", quiet(mode));
        EXPECT_NEAR(b.energy_total, kWaterCcpvdz, 1e-8) << mode;
    }
}

TEST(RHF, TwoComputeCallsAgree) {
    Molecule w = water_c2v_y();
    BasisSet basis("cc-pVDZ", w, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(w, basis);
    for (char const* mode : {"incore", "direct"}) {
        // One driver per mode runs twice. State left over from the first run would show as a
        // different energy or, if the second run started from the converged density, as fewer
        // iterations.
        RHF rhf(w, basis, engine, nullptr, nullptr, quiet(mode));
        SCFResult first = rhf.compute();
        SCFResult second = rhf.compute();
        EXPECT_NEAR(first.energy_total, second.energy_total, 1e-10) << mode;
        EXPECT_EQ(first.iterations, second.iterations) << mode;
        EXPECT_NEAR(rhf.energy(), kWaterCcpvdz, 1e-8) << mode;
    }
}

TEST(RHF, ResultRecordIsConsistent) {
    Molecule w = water_c2v_y();
    SCFResult r = run_rhf(w, "cc-pVDZ", quiet("direct"));
    // Oxygen has 3 s, 2 p and 1 d shell, 3 + 6 + 5 = 14 functions; each hydrogen has 2 s and 1 p,
    // 5 functions. 14 + 2 * 5 = 24 holds for five-component d shells.
    int const nbf = 24;
    ASSERT_EQ(r.C_alpha.rows(), nbf);
    EXPECT_EQ(r.n_occ_alpha, 5);
    EXPECT_EQ(r.n_occ_beta, 5);
    // Compared exactly, not within a tolerance: in a closed shell both spins must carry identical
    // matrices.
    EXPECT_EQ(r.C_alpha, r.C_beta);
    EXPECT_EQ(r.P_alpha, r.P_beta);
    EXPECT_EQ(r.F_alpha, r.F_beta);
    EXPECT_EQ(r.mo_irreps_alpha, std::vector<int>(nbf, 0));
    // Orbital energies ascending; the density is the projector on the 5 lowest.
    for (int i = 1; i < nbf; ++i) EXPECT_LE(r.orbital_energies_alpha(i - 1), r.orbital_energies_alpha(i));
    // The density is per spin, so the projector has no factor of 2; that factor enters in the
    // electron count below.
    Eigen::MatrixXd Cocc = r.C_alpha.leftCols(5);
    EXPECT_TRUE(r.P_alpha.isApprox(Cocc * Cocc.transpose(), 1e-12));
    // Converged: F C = S C eps, and the electron count is 2 tr(P S).
    BasisSet basis("cc-pVDZ", w, "data/basis");
    // The overlap is rebuilt from the same molecule and basis, which keeps the check independent
    // of the driver's own matrix.
    IntegralEngine engine(w, basis);
    Eigen::MatrixXd S = engine.compute_overlap();
    EXPECT_NEAR(2.0 * (r.P_alpha * S).trace(), 10.0, 1e-10);
    Eigen::MatrixXd resid = r.F_alpha * r.C_alpha - S * r.C_alpha * r.orbital_energies_alpha.asDiagonal();
    // Checks the 5 occupied columns. The bound is looser than that on the energy because the
    // energy error is of second order in the orbital error.
    EXPECT_LT(resid.leftCols(5).cwiseAbs().maxCoeff(), 1e-5);
    EXPECT_NEAR(r.energy_nuclear, w.nuclear_repulsion_energy(), 1e-14);
}

TEST(RHF, GwhGuessWhenSadIsEmpty) {
    // Shells tagged with an atom index that no atom has: SAD finds no blocks.
    Molecule m = h2_z();
    BasisSet file_basis("STO-3G", m, "data/basis");
    BasisSet basis;
    // Works on copies of the shells. H2 has atoms 0 and 1, so index 7 matches neither. The test
    // still expects the normal H2 energy, so the integrals must not depend on this index.
    for (Shell s : file_basis.shells()) {
        s.center = 7;
        basis.add_shell(s);
    }
    auto engine = std::make_shared<IntegralEngine>(m, basis);
    SCFConfig c = quiet("incore");
    // The choice of guess is visible in the printed report, so printing has to be on.
    c.print_level = 1;
    RHF rhf(m, basis, engine, nullptr, nullptr, c);
    testing::internal::CaptureStdout();
    SCFResult r = rhf.compute();
    // Both the C and the C++ stream are flushed before the capture ends, so text written through
    // either one is in the string.
    std::fflush(stdout);
    std::cout.flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  [RHF] Generating Initial Guess... Using GWH.\n"), std::string::npos);
    EXPECT_NEAR(r.energy_total, kH2Sto3g, 1e-8);
}

TEST(RHF, PrintedReport) {
    SCFConfig c = quiet("incore");
    c.print_level = 1;
    testing::internal::CaptureStdout();
    SCFResult r = run_rhf(water_c2v_y(), "STO-3G", c);
    std::fflush(stdout);
    std::cout.flush();
    std::string out = testing::internal::GetCapturedStdout();

    // rfind with position 0 tests for a prefix, so nothing may be printed earlier. The 28 rows are
    // the function pairs 7 * 8 / 2. The match stops at the bracket because the time after it
    // varies.
    EXPECT_EQ(out.rfind("  [SCF] Computing Orthogonalizer (SALC)... Done.\n"
                        "  [SCF] Building Optimized CRS Integrals... Done. (Mapped Rows: 28)\n"
                        "  [SCF] Initialization Done. Mode: In-Core (",
                        0),
              0u);
    EXPECT_NE(out.find("s)\n  [RHF] Generating Initial Guess... Using SAD.\n"
                       "\n Iter       Energy (Ha)        Delta E    Delta P\n"
                       "    1 "),
              std::string::npos);
    // Matches a late iteration row: the number right-aligned in 5 columns, and the energy with 10
    // decimals of which the last two are free. Both changes need a negative exponent, so early
    // rows with large steps do not fit.
    std::regex line(R"(\n {3}[ 1-9]\d {5}-74\.94207992\d\d   \d\.\d\de-\d\d   \d\.\d\de-\d\d\n)");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    char tail[256];
    std::snprintf(tail, sizeof tail,
                  "\n=== SCF Final Results ===\n  Total Energy      : %.10f Ha\n"
                  "  Iterations        : %d\n  Converged         : Yes\n"
                  "======================================\n",
                  r.energy_total, r.iterations);
    // Without this check a short output would make the unsigned subtraction below wrap around, and
    // substr would throw.
    ASSERT_GE(out.size(), std::string(tail).size());
    EXPECT_EQ(out.substr(out.size() - std::string(tail).size()), tail);
}

TEST(RHF, DirectModeNamedInTimingLine) {
    SCFConfig c = quiet("direct");
    c.print_level = 1;
    // No iteration is needed: the mode line belongs to the initialisation, and the final block is
    // printed for an unconverged run too.
    c.max_iterations = 0;
    testing::internal::CaptureStdout();
    run_rhf(h2_z(), "STO-3G", c);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  [SCF] Initialization Done. Mode: Direct ("), std::string::npos);
    EXPECT_NE(out.find("  Converged         : No\n"), std::string::npos);
}

TEST(RHF, ZeroIterationsReturnsTheGuess) {
    Molecule m = water_c2v_y();
    SCFConfig c = quiet("direct");
    c.max_iterations = 0;
    SCFResult r = run_rhf(m, "STO-3G", c);
    // A run that uses up its limit reports limit + 1, so 0 gives 1.
    EXPECT_EQ(r.iterations, 1);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.F_alpha.size(), 0);
    // No electronic energy has been evaluated, which leaves the nuclear repulsion as the total.
    EXPECT_NEAR(r.energy_total, m.nuclear_repulsion_energy(), 1e-14);
    // SAD guess: half the atomic occupations on the diagonal.
    EXPECT_NEAR(r.P_alpha.trace(), 5.0, 1e-12);
    // The orbital matrix has the size of the basis even though no Fock matrix was built: 5
    // functions on oxygen and 1 on each hydrogen.
    EXPECT_EQ(r.C_alpha.rows(), 7);
}

TEST(RHF, UnconvergedRunCountsOnePastTheLimit) {
    SCFConfig c = quiet("incore");
    // With a limit of 3 the count comes back as 4.
    c.max_iterations = 3;
    SCFResult r = run_rhf(water_c2v_y(), "STO-3G", c);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.iterations, 4);
}

// Records the orbital energies and the Fock matrix at the first density update
// of a run, i.e. right after the first diagonalisation.
struct FirstStepProbe : RHFProbe {
    using RHFProbe::RHFProbe;
    Eigen::VectorXd first_eps;
    Eigen::MatrixXd first_fock;
    void update_densities() override {
        // The first condition keeps later updates from overwriting the record; the second skips an
        // update made before a Fock matrix exists, such as one for the guess.
        if (first_eps.size() == 0 && F_alpha.size() > 0) {
            first_eps = eps_alpha;
            first_fock = F_alpha;
        }
        // The base step must still run, or the densities would stay as they were and the probe
        // would change the run it observes.
        RHF::update_densities();
    }
};

TEST(RHF, FirstIterationDiagonalisesTheDampedFock) {
    Molecule m = water_c2v_y();
    BasisSet basis("STO-3G", m, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(m, basis);
    SCFConfig c = quiet("incore");
    c.max_iterations = 1;
    FirstStepProbe rhf(m, basis, engine, nullptr, nullptr, c);
    SCFResult r = rhf.compute();
    ASSERT_EQ(rhf.first_eps.size(), 7);
    // The stored Fock matrix is the unmixed one, so the damping is redone here: an element of -20
    // with a core element of -30 enters the diagonalisation as -14 - 9 = -23.
    Eigen::MatrixXd Fmix = 0.7 * rhf.first_fock + 0.3 * rhf.H_core;
    // Solves F C = S C eps directly with ascending eigenvalues, so the comparison does not go
    // through the driver's orthogonaliser.
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> ges(Fmix, rhf.S);
    EXPECT_TRUE(rhf.first_eps.isApprox(ges.eigenvalues(), 1e-10));
    // The record holds the canonical orbitals of the Fock matrix it reports,
    // also for a run stopped after one iteration.
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> canon(r.F_alpha, rhf.S);
    EXPECT_TRUE(r.orbital_energies_alpha.isApprox(canon.eigenvalues(), 1e-10));
}

TEST(RHF, Refusals) {
    Molecule cation = water_c2v_y();
    cation.set_charge(1);
    BasisSet basis("STO-3G", cation, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(cation, basis);
    try {
        RHF rhf(cation, basis, engine, nullptr, nullptr, quiet("direct"));
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below does not catch it.
        FAIL() << "odd electron count accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "CRITICAL: RHF requires an even number of electrons.");
    }

    try {
        // The cation still has 9 electrons, yet the error expected is the one for the mode:
        // scf_type must be checked before the electron count. The comparison is case-sensitive.
        RHF rhf(cation, basis, engine, nullptr, nullptr, quiet("InCore"));
        FAIL() << "unknown scf_type accepted";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(),
                     "SCFConfig: unknown scf_type 'InCore' (expected \"incore\" or \"direct\")");
    }

    // Electron counts outside 0..nbf (H2/STO-3G has 2 functions).
    for (int charge : {-4, 4}) {
        Molecule m = h2_z();
        // Charge -4 gives 6 electrons, 3 pairs for 2 functions; charge 4 gives -2 electrons. Both
        // counts are even, so construction succeeds and compute() has to refuse them.
        m.set_charge(charge);
        BasisSet b("STO-3G", m, "data/basis");
        auto e = std::make_shared<IntegralEngine>(m, b);
        RHF rhf(m, b, e, nullptr, nullptr, quiet("incore"));
        EXPECT_THROW(rhf.compute(), std::invalid_argument) << charge;
    }

    Molecule m = h2_z();
    BasisSet empty;
    auto e = std::make_shared<IntegralEngine>(m, empty);
    // One electron pair in zero functions would break the count rule as well, but the empty
    // overlap must be reported first: the handler takes a runtime_error, and invalid_argument is
    // not one.
    RHF rhf(m, empty, e, nullptr, nullptr, quiet("direct"));
    try {
        rhf.compute();
        FAIL() << "empty basis accepted";
    } catch (std::runtime_error const& ex) {
        EXPECT_STREQ(ex.what(), "CRITICAL: Empty Overlap Matrix.");
    }
}

TEST(RHF, AnionCountsElectronsFromCharge) {
    // OH-: nuclear charges 9, charge -1, ten electrons.
    Molecule m;
    // The charge is set before any atom exists, so the electron count must come from the finished
    // molecule.
    m.set_charge(-1);
    m.add_atom(8, 0, 0, 0);
    m.add_atom(1, 0, 0, 1.8);
    BasisSet basis("STO-3G", m, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(m, basis);
    SCFConfig c = quiet("incore");
    c.max_iterations = 0;
    RHF rhf(m, basis, engine, nullptr, nullptr, c);
    SCFResult r = rhf.compute();
    EXPECT_EQ(r.n_occ_alpha, 5);
    EXPECT_EQ(r.n_occ_beta, 5);
}

TEST(RHF, SmearingSharesDegenerateLevels) {
    Molecule m = water_c2v_y();
    BasisSet basis("STO-3G", m, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(m, basis);
    RHF rhf(m, basis, engine, nullptr, nullptr, quiet("direct"));
    // Takes the energies by value because Map needs writable storage that lives through the call.
    // n counts electrons of one spin.
    auto occ = [&](std::vector<double> e, int n) {
        Eigen::VectorXd eps = Eigen::Map<Eigen::VectorXd>(e.data(), e.size());
        Eigen::VectorXd o = rhf.smear_electrons(eps, n);
        return std::vector<double>(o.data(), o.data() + o.size());
    };
    std::vector<double> pair = {-1, 0, 5e-5, 1, 2, 3, 4};
    // The two levels 5e-5 apart form a group, but two electrons remain for it after the lowest
    // level, so both are full.
    EXPECT_EQ(occ(pair, 3), (std::vector<double>{1, 1, 1, 0, 0, 0, 0}));
    // One electron is left for the group of two and is shared as 0.5 each.
    EXPECT_EQ(occ(pair, 2), (std::vector<double>{1, 0.5, 0.5, 0, 0, 0, 0}));
    std::vector<double> apart = {-1, 0, 1e-4, 1, 2, 3, 4};
    // A gap of exactly 1e-4 no longer counts as degenerate, so the lower level takes the whole
    // electron.
    EXPECT_EQ(occ(apart, 2), (std::vector<double>{1, 1, 0, 0, 0, 0, 0}));
    // A triple: groups are measured against their first orbital.
    std::vector<double> chain = {-1, 0, 6e-5, 1.2e-4, 2, 3, 4};
    EXPECT_EQ(occ(chain, 3), (std::vector<double>{1, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(occ(chain, 4), (std::vector<double>{1, 1, 1, 1, 0, 0, 0}));
    // 1.2e-4 is 6e-5 from its neighbour but too far from the group's first level at 0, so it stays
    // out. Linking neighbours instead would spread the electron as 1/3 over three levels.
    EXPECT_EQ(occ(chain, 2), (std::vector<double>{1, 0.5, 0.5, 0, 0, 0, 0}));
    EXPECT_EQ(occ(pair, 0), std::vector<double>(7, 0.0));
    // Nine electrons for seven orbitals fill each to 1 and the excess is dropped; this function
    // does not refuse the count.
    EXPECT_EQ(occ(pair, 9), std::vector<double>(7, 1.0));
}

TEST(RHF, InCoreStoreOfOneShell) {
    // One s function: one stored quartet (00|00), one value.
    Molecule m;
    m.add_atom(2, 0, 0, 0);
    BasisSet basis("STO-3G", m, "data/basis");
    ASSERT_EQ(basis.n_basis_functions(), 1u);
    auto engine = std::make_shared<IntegralEngine>(m, basis);
    RHFProbe rhf(m, basis, engine, nullptr, nullptr, quiet("incore"));
    SCFResult r = rhf.compute();
    double const eri = engine->compute_eri()(0, 0, 0, 0);
    // These assertions stop the test before the first quartet and value are read from a missing or
    // empty store.
    ASSERT_TRUE(rhf.incore_store);
    ASSERT_EQ(rhf.incore_store->n_quartets(), 1u);
    ASSERT_EQ(rhf.incore_store->n_values(), 1u);
    StoredQuartet const& q = rhf.incore_store->quartets()[0];
    EXPECT_EQ((std::array<int, 4>{q.P, q.Q, q.R, q.S}), (std::array<int, 4>{0, 0, 0, 0}));
    // All four indices coincide, so no distinct permutation has to be folded into the weight.
    EXPECT_EQ(q.weight, 1.0);
    EXPECT_EQ(rhf.incore_store->values()[0], eri);
    EXPECT_EQ(q.max_abs, eri);
    EXPECT_EQ(rhf.incore_store->mapped_function_pairs(), 1u);
    // Closed-shell He with one function: E = 2h + (00|00) for a unit-normalised s.
    double const h = rhf.H_core(0, 0);
    // Each electron contributes h and the pair repels once; a single atom adds no nuclear
    // repulsion. With one function the density is fixed, so the tolerance can be tight.
    EXPECT_NEAR(r.energy_total, 2.0 * h + eri, 1e-12);
    EXPECT_EQ(rhf.salc_irreps, std::vector<int>{0});
}
