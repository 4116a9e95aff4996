// Calculations set up wrongly, and FCIDUMP files that fail to be written: each fixture
// used to give a "converged" wrong energy, a crash or a damaged file, and must now give
// the right number or a clear refusal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/scf/fcidump.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/rohf.hpp"
#include "nivra/scf/uhf.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "scf/scf_fixtures.hpp"

using namespace nivra;
using scf_fixtures::kWaterCcpvdzDF;
using scf_fixtures::kWaterSto3g;
using scf_fixtures::quiet;
using test_support::thrown_text;
using test_support::water_c2v_y;
using Tensor4 = Eigen::Tensor<double, 4>;

namespace {

// The process id in the name keeps test processes that run side by side from sharing a file, and
// the stem keeps the fixtures of one process apart.
std::string temp_file(std::string const& stem) {
    return testing::TempDir() + "nivra_checks_" + stem + "_" + std::to_string(getpid()) + ".fcidump";
}

// All n^4 elements are equal, so the tensor has every index symmetry a repulsion tensor needs and
// can stand in for one without an integral engine.
Tensor4 constant_tensor(int n, double v) {
    Tensor4 g(n, n, n, n);
    g.setConstant(v);
    return g;
}

// A file with known old content, removed at the end.
struct OldFile {
    // The path is set in the initialiser list because the body already opens it. Mode "w"
    // truncates, so the content is exactly the one line that the tests compare with afterwards.
    explicit OldFile(std::string stem) : path(temp_file(stem)) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("old content\n", f);
        std::fclose(f);
    }
    // Runs on every exit from the test body, including the early return of a failed ASSERT, so no
    // file stays behind in the temp directory.
    ~OldFile() { std::remove(path.c_str()); }
    std::string path;
};

// Looks in the target's own directory for names made of its full file name plus ".tmp-". The pid
// and stem in that name keep files of other fixtures out of the result. Zero after a failed write
// means that no partial file was left beside the target.
int leftovers(std::string const& path) {
    auto const p = std::filesystem::path(path);
    return test_support::files_starting_with(p.parent_path().string(), p.filename().string() + ".tmp-");
}

}  // namespace

// ---------------------------------------------------------------------------
// FCIDUMP files.

struct FcidumpFailure {
    // Serves both as the gtest instance name and as the temp file stem, so it must be unique
    // within the table and hold just letters, digits and underscores.
    const char* label;
    // These replace h(0,0), g(0,0,0,0) and the core energy. Each row makes exactly one of them
    // non-finite, so the expected message can come from one input only.
    double h00, g0000, e_core;
    const char* error;
};

class FcidumpRefusal : public ::testing::TestWithParam<FcidumpFailure> {};

// The refusal has three parts that belong together: the exact error text, an untouched old file
// and no temporary file. Indices in the text count from 1, with zeros for unused ones: g(0,0,0,0)
// is reported as (1 1 1 1), h(0,0) as (1 1 0 0) and the core energy as (0 0 0 0).
TEST_P(FcidumpRefusal, ThrowsAndLeavesTheOldFile) {
    auto const c = GetParam();
    OldFile old(c.label);
    Eigen::MatrixXd h = Eigen::MatrixXd::Identity(2, 2);
    h(0, 0) = c.h00;
    Tensor4 g = constant_tensor(2, 0.25);
    g(0, 0, 0, 0) = c.g0000;
    testing::internal::CaptureStdout();
    std::string const what = thrown_text<std::runtime_error>([&] { write_fcidump(old.path, h, g, c.e_core, 1, 1); });
    // The text is thrown away, but the call is needed: it ends the capture, and gtest allows one
    // stdout capture at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(what, c.error);
    EXPECT_EQ(test_support::file_bytes(old.path), "old content\n");
    EXPECT_EQ(leftovers(old.path), 0);
}

double const kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity exceeds any finite tolerance, so a magnitude test alone would let it into the file,
// where the same test drops a NaN. The table therefore needs both values.
double const kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FcidumpRefusal,
    ::testing::Values(
        // NaN failed the |v| > tol test and vanished from the file.
        FcidumpFailure{"nan_two_electron", 1.0, kNaN, 0.0, "write_fcidump: non-finite two-electron integral (1 1 1 1)"},
        FcidumpFailure{"inf_one_electron", kInf, 0.5, 0.0, "write_fcidump: non-finite one-electron integral (1 1 0 0)"},
        FcidumpFailure{"nan_core_energy", 1.0, 0.5, kNaN, "write_fcidump: non-finite core energy (0 0 0 0)"}),
    [](auto const& info) { return std::string(info.param.label); });

// Makes the write fail partway instead of at the input check: every number is finite, but the text
// is about ten times larger than the file size allowed. The old file must survive, which rules out
// writing straight into the target.
TEST(FcidumpFailedWrite, FullDiskLeavesTheOldFileAndThrows) {
    OldFile old("full_disk");
    Tensor4 const g = constant_tensor(12, 0.125);  // about 170 kB of text
    std::string what, err;
    {
        // The limit of 16384 bytes holds until the closing brace. The old file is written before
        // it starts, and the file checks come after it has ended.
        test_support::FileSizeLimit limit(16 * 1024);
        // Without a working limit the export would succeed and the test would prove nothing. The
        // check stands before the captures start, so its early return leaves no capture open.
        ASSERT_TRUE(limit.active());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        what = thrown_text<std::runtime_error>(
            [&] { write_fcidump(old.path, Eigen::MatrixXd::Identity(12, 12), g, 1.0, 6, 6); });
        err = testing::internal::GetCapturedStderr();
        // The success message must not appear when the write failed. Reading the text here also
        // ends the stdout capture.
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("Ekspor sukses"), std::string::npos);
    }
    // The failure is reported twice, on stderr and through the exception, and both texts are
    // compared in full, path included.
    EXPECT_EQ(err, "[ERROR] Gagal menulis FCIDUMP: " + old.path + "\n");
    EXPECT_EQ(what, "write_fcidump: writing " + old.path + " failed; an existing file was left as it was");
    EXPECT_EQ(test_support::file_bytes(old.path), "old content\n");
    EXPECT_EQ(leftovers(old.path), 0);
}

TEST(FcidumpExport, EngineOfAnotherMoleculeIsRefusedBeforeWriting) {
    OldFile old("other_engine");
    Molecule const water = water_c2v_y();
    Molecule moved = water;
    // Only the copy's oxygen moves. The basis and engine below are both built from that copy, so
    // they agree with each other and the sole contradiction is with the molecule passed to the
    // export.
    moved.atom(0).y += 0.2;
    BasisSet const basis("STO-3G", moved, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(moved, basis);
    SCFResult scf;
    // A hand-made result instead of an SCF run. Water in STO-3G has 7 functions (5 on oxygen, 1 on
    // each hydrogen) and 5 doubly occupied orbitals, so the shapes fit and the refusal cannot be
    // blamed on a size mismatch.
    scf.C_alpha = Eigen::MatrixXd::Identity(7, 7);
    scf.n_occ_alpha = scf.n_occ_beta = 5;
    testing::internal::CaptureStdout();
    EXPECT_THROW(export_fcidump(old.path, water, scf, engine), std::invalid_argument);
    // Empty stdout shows that the engine is checked before the export reports any progress.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(test_support::file_bytes(old.path), "old content\n");
}

// ---------------------------------------------------------------------------
// Calculations set up wrongly.

TEST(ScfSetUp, EngineOfAnotherMoleculeIsRefused) {
    // Same basis size, other geometry: gave -75.254 instead of -75.990 before.
    Molecule const water = water_c2v_y();
    // Both geometries give 7 basis functions, so every matrix dimension matches and a size check
    // could not tell the engines apart; positions have to be compared.
    Molecule other = water;
    other.atom(1).x += 0.3;
    BasisSet const basis("STO-3G", water, "data/basis");
    BasisSet const other_basis("STO-3G", other, "data/basis");
    auto other_engine = std::make_shared<IntegralEngine>(other, other_basis);
    // The RHF object is a temporary and compute() is not called, so the constructor itself must
    // throw.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { RHF(water, basis, other_engine, nullptr, nullptr, quiet("incore")); }),
              "BaseSCF: the integral engine was built for another molecule or basis set "
              "(atoms, positions or shells differ)");
}

TEST(ScfSetUp, AtomMovedAfterTheEngineWasBuiltIsRefused) {
    Molecule water = water_c2v_y();
    BasisSet const basis("STO-3G", water, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(water, basis);
    // The copy must be taken before the move. It keeps the geometry that the basis was built for,
    // which leaves the engine's molecule as the one that changed.
    Molecule const copy = water;
    water.atom(0).y += 0.1;  // the engine's own molecule moves (gave -76.419 before)
    // std::logic_error is the base of std::invalid_argument, so this accepts either type.
    EXPECT_THROW(RHF(copy, basis, engine, nullptr, nullptr, quiet("incore")), std::logic_error);
}

struct SetUpCase {
    const char* label;
    // A plain function pointer, so the lambdas in the table must not capture anything. Each one
    // changes the molecule, the configuration, or both, starting from valid water and a quiet
    // in-core setup.
    void (*edit)(Molecule&, SCFConfig&);
    const char* error;
};

class ScfSetUpRefusal : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(ScfSetUpRefusal, RefusedWithItsText) {
    auto const c = GetParam();
    Molecule mol = water_c2v_y();
    SCFConfig config = quiet("incore");
    // Must run before the basis and engine are built. They then describe the edited molecule, and
    // the engine mismatch check cannot fire in place of the expected refusal.
    c.edit(mol, config);
    BasisSet const basis("STO-3G", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    // Construction and compute() are both inside, so a row may be refused at either stage, and
    // std::exception covers rows whose exception types differ. The basis and engine are built
    // outside, so an edited molecule has to get through those steps first.
    std::string const what = thrown_text<std::exception>([&] {
        RHF rhf(mol, basis, engine, nullptr, nullptr, config);
        rhf.compute();
    });
    EXPECT_EQ(what, c.error);
}

// The texts carry worked values. In the coincident row atom(1) is copied to index 3, which the
// message counts from 1 as atoms 2 and 4. In the parity row water's 10 electrons would need an odd
// multiplicity, so 2 is refused, while 0 and -1 already fail the lower bound.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ScfSetUpRefusal,
    ::testing::Values(
        // Water energies of -125.9 Eh, "converged", without the two-electron part.
        SetUpCase{"cholesky_threshold_1e3",
                  [](Molecule&, SCFConfig& c) {
                      c.eri_method = "cholesky";
                      // Finite and positive, so it passes the range check that stops the infinite
                      // row below. It is refused later, once the factorisation turns out to keep
                      // no vectors.
                      c.cholesky_threshold = 1e3;
                  },
                  "SCF: the Cholesky factorisation kept no vectors, so every two-electron integral would be "
                  "lost; lower cholesky_threshold"},
        SetUpCase{"cholesky_threshold_inf",
                  [](Molecule&, SCFConfig& c) {
                      c.eri_method = "cholesky";
                      c.cholesky_threshold = std::numeric_limits<double>::infinity();
                  },
                  "SCFConfig: cholesky_threshold must be finite and positive, got inf"},
        SetUpCase{"df_threshold_1e3",
                  [](Molecule&, SCFConfig& c) {
                      c.use_df = true;
                      // The density-fitting counterpart of the 1e3 Cholesky row: an acceptable
                      // number that still drops every vector.
                      c.df_threshold = 1e3;
                  },
                  "SCF: the density-fitting factorisation kept no vectors, so every two-electron integral "
                  "would be lost; lower df_threshold"},
        SetUpCase{"df_threshold_nan",
                  [](Molecule&, SCFConfig& c) {
                      c.use_df = true;
                      // Each ordered comparison with NaN is false, so a test such as "threshold >
                      // limit" would let it through. It needs an explicit finiteness check.
                      c.df_threshold = std::numeric_limits<double>::quiet_NaN();
                  },
                  "SCFConfig: df_threshold must be finite, got nan"},
        SetUpCase{"eri_method_df",
                  [](Molecule&, SCFConfig& c) { c.eri_method = "df"; },
                  "SCFConfig: unknown eri_method 'df' (expected \"exact\" or \"cholesky\"; density fitting is "
                  "chosen with use_df = true)"},
        SetUpCase{"eri_method_capitalised",
                  [](Molecule&, SCFConfig& c) { c.eri_method = "Cholesky"; },
                  "SCFConfig: unknown eri_method 'Cholesky' (expected \"exact\" or \"cholesky\"; density "
                  "fitting is chosen with use_df = true)"},
        SetUpCase{"coincident_nuclei",
                  [](Molecule& m, SCFConfig&) { m.add_atom(1, m.atom(1).x, m.atom(1).y, m.atom(1).z); },
                  "Molecule: atoms 2 (H) and 4 (H) coincide (distance 0.000e+00 bohr)"},
        SetUpCase{"multiplicity_zero", [](Molecule& m, SCFConfig&) { m.set_multiplicity(0); },
                  "RHF: multiplicity 0 is below 1"},
        SetUpCase{"multiplicity_minus_one", [](Molecule& m, SCFConfig&) { m.set_multiplicity(-1); },
                  "RHF: multiplicity -1 is below 1"},
        SetUpCase{"multiplicity_parity", [](Molecule& m, SCFConfig&) { m.set_multiplicity(2); },
                  "RHF: multiplicity 2 does not match 10 electrons (an even count needs an odd multiplicity)"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(ScfSetUp, LooseCholeskyThresholdSaysHowMuchIsDiscarded) {
    Molecule const mol = water_c2v_y();
    BasisSet const basis("STO-3G", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    SCFConfig config = quiet("incore");
    config.eri_method = "cholesky";
    // Lies between the working thresholds and the 1e3 row: some vectors are kept, so the "no
    // vectors" refusal does not apply and the size of the discarded part has to trigger this one.
    config.cholesky_threshold = 0.5;
    std::string const what = thrown_text<std::runtime_error>([&] { RHF(mol, basis, engine, nullptr, nullptr, config).compute(); });
    // rfind with position 0 tests for a prefix. The discarded amount that follows it is left open,
    // and the next check picks up the text after the number.
    EXPECT_EQ(what.rfind("SCF: the Cholesky factorisation discards up to ", 0), 0u) << what;
    EXPECT_NE(what.find(" Eh of the diagonal (more than 1e-2); lower cholesky_threshold"), std::string::npos) << what;
}

TEST(ScfSetUp, RohfWithEqualCountsOnAnOddElectronMolecule) {
    Molecule cation = water_c2v_y();
    // Removing one of water's 10 electrons leaves 9, so no equal split can be right: 4 + 4 is one
    // short and 5 + 5 one over.
    cation.set_charge(1);
    BasisSet const basis("STO-3G", cation, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(cation, basis);
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { ROHF(cation, basis, engine, nullptr, nullptr, 4, 4, quiet("incore")); }),
              "ROHF: equal alpha and beta counts (4, 4) on a molecule with 9 electrons; an odd-electron "
              "molecule needs more alpha than beta electrons");
}

TEST(ScfSetUp, GhostAtomOnANucleusGivesTheWaterEnergy) {
    // A ghost (Z = 0) without functions on top of oxygen: NaN before, water's energy now
    // (psi4 1.3.2 reference for water/STO-3G).
    Molecule mol = water_c2v_y();
    // At zero distance the nuclear repulsion term is 0 * 8 / 0, which is NaN in floating point, so
    // a pair with a zero charge has to be left out. Two real nuclei at one point are refused
    // instead, as the coincident_nuclei row shows.
    mol.add_atom(0, mol.atom(0).x, mol.atom(0).y, mol.atom(0).z);
    // Keeps warnings on stderr out of the test log until the end of the test; their text is not
    // checked.
    test_support::CaptureStream quiet_warning(std::cerr);
    BasisSet const basis("STO-3G", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    RHF rhf(mol, basis, engine, nullptr, nullptr, quiet("incore"));
    EXPECT_NEAR(rhf.compute().energy_total, kWaterSto3g, 1e-8);
}

// The fitting set is found beside the primary set, from any working directory.
TEST(ScfSetUp, FittingBasisFromThePrimarySetsDirectory) {
    namespace fs = std::filesystem;
    fs::path const dir = fs::path(testing::TempDir()) / ("nivra_basis_dir_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // "data/basis" is a relative path, so the copies must be made before the working directory
    // changes.
    for (char const* f : {"cc-pvdz.gbs", "cc-pvdz-jkfit.gbs"})
        fs::copy_file(fs::path("data/basis") / f, dir / f, fs::copy_options::overwrite_existing);
    fs::path const home = fs::current_path();
    double energy = 0.0;
    std::string what;
    fs::current_path(dir);  // no data/basis below this directory
    // Any standard exception is held as text so that the clean-up below still runs. If the process
    // stayed in the temporary directory, later tests could not find "data/basis".
    try {
        Molecule const w = water_c2v_y();
        BasisSet const basis("cc-pVDZ", w, dir.string());
        auto engine = std::make_shared<IntegralEngine>(w, basis);
        SCFConfig config = quiet("incore");
        config.use_df = true;
        test_support::CaptureStream quiet_progress(std::cout, test_support::StreamFormat::Restore);
        RHF rhf(w, basis, engine, nullptr, nullptr, config);
        energy = rhf.compute().energy_total;
    } catch (std::exception const& e) {
        what = e.what();
    }
    // Go back first, then delete, so that the process is not standing in the directory being
    // removed.
    fs::current_path(home);
    fs::remove_all(dir);
    // On failure this prints the reason, while the energy below would still be its initial 0.0.
    EXPECT_EQ(what, "");
    EXPECT_NEAR(energy, kWaterCcpvdzDF, 1e-8);  // psi4 1.3.2, cc-pVDZ-JKFIT
}

// ---------------------------------------------------------------------------
// Near-linear dependence: dropped directions must not become occupiable orbitals.

namespace {

// Electrons held by a density: tr(P S).
double electrons(Eigen::MatrixXd const& P, Eigen::MatrixXd const& S) { return (P * S).trace(); }

struct DependentRun {
    SCFResult result;
    // Comes from the same engine as the run, so it has the frame and function order of the
    // densities it is multiplied with.
    Eigen::MatrixXd S;
    int nbf = 0;
};

// Runs H2 or one of its ions with the atoms so close that their basis functions nearly coincide.
// The electron count is 2 - charge: -2 gives 4 electrons and a singlet, -1 gives 3 and a doublet.
DependentRun dependent_h2(double distance, int charge, char const* basis_name, bool symmetric, bool uhf) {
    Molecule m(charge, (2 - charge) % 2 == 0 ? 1 : 2);  // an odd count is a doublet
    m.add_atom(1, 0.0, 0.0, -0.5 * distance);
    m.add_atom(1, 0.0, 0.0, 0.5 * distance);
    std::shared_ptr<PointGroup> group;
    std::shared_ptr<PetiteList> petite;
    Molecule mol = m;
    if (symmetric) {
        group = std::make_shared<PointGroup>(m);
        group->detect();
        // From here on the aligned molecule replaces the input one, so that basis, engine and SCF
        // share the frame in which the group's operations hold. Without symmetry, group and petite
        // stay null.
        mol = group->get_aligned_molecule();
    }
    BasisSet const basis(basis_name, mol, "data/basis");
    if (symmetric) {
        // The petite list needs both the detected group and the basis on the aligned molecule,
        // hence its place after the two.
        petite = std::make_shared<PetiteList>(basis, *group);
        petite->build();
    }
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    SCFConfig config = quiet("incore");
    DependentRun run;
    run.S = engine->compute_overlap();
    run.nbf = static_cast<int>(basis.n_basis_functions());
    int const n = mol.n_electrons();
    if (uhf) {
        // The integer halves put the odd electron in alpha: 3 electrons give 2 alpha and 1 beta, 4
        // give 2 and 2.
        UHF scf(mol, basis, engine, group, petite, (n + 1) / 2, n / 2, config);
        run.result = scf.compute();
    } else {
        RHF scf(mol, basis, engine, group, petite, config);
        run.result = scf.compute();
    }
    return run;
}

}  // namespace

struct DependenceCase {
    const char* label;
    double distance;
    int charge;
    bool symmetric, uhf;
    // A double because it is compared with a trace, not with a stored count.
    double n_electrons;
};

class LinearDependence : public ::testing::TestWithParam<DependenceCase> {};

TEST_P(LinearDependence, KeepsAllElectrons) {
    auto const c = GetParam();
    DependentRun const run = dependent_h2(c.distance, c.charge, "aug-cc-pVDZ", c.symmetric, c.uhf);
    SCFResult const& r = run.result;
    // Before: "converged" at +97.3 Eh with 2 of 4 electrons (UHF: 2 of 3).
    // The C1 dianion creeps at the density threshold; its energy is checked against the
    // converged D2h run below.
    if (c.symmetric || c.uhf) EXPECT_TRUE(r.converged) << r.iterations << " iterations, E = " << r.energy_total;
    // Shows that directions really were dropped; otherwise the checks below would say nothing
    // about dependence.
    EXPECT_LT(r.n_mo, run.nbf);
    // Coefficients and orbital energies must both shrink to the kept count. Padding up to the
    // basis size would offer the dropped directions as orbitals to fill.
    EXPECT_EQ(r.C_alpha.cols(), r.n_mo);
    EXPECT_EQ(r.orbital_energies_alpha.size(), r.n_mo);
    // Filling a zero vector adds nothing to tr(P S), so electrons placed in a dropped direction
    // show up as a lower count.
    EXPECT_NEAR(electrons(r.P_alpha, run.S) + electrons(r.P_beta, run.S), c.n_electrons, 1e-10);
    // The orbitals are orthonormal: none of them is a zero vector.
    Eigen::MatrixXd const O = r.C_alpha.transpose() * run.S * r.C_alpha;
    // A zero column would put 0 instead of 1 on the diagonal of C^T S C, a deviation of 1 against
    // the 1e-8 allowed.
    EXPECT_LT((O - Eigen::MatrixXd::Identity(r.n_mo, r.n_mo)).cwiseAbs().maxCoeff(), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LinearDependence,
    ::testing::Values(DependenceCase{"rhf_dianion_0_01_bohr", 0.01, -2, false, false, 4.0},
                      DependenceCase{"rhf_dianion_0_01_bohr_d2h", 0.01, -2, true, false, 4.0},
                      DependenceCase{"uhf_anion_1e_6_bohr", 1e-6, -1, false, true, 3.0}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(LinearDependenceSymmetry, SameEnergyWithAndWithoutSymmetry) {
    DependentRun const plain = dependent_h2(0.01, -2, "aug-cc-pVDZ", false, false);
    DependentRun const d2h = dependent_h2(0.01, -2, "aug-cc-pVDZ", true, false);
    // Equal counts mean that both routes drop the same number of directions. Otherwise the
    // energies would belong to different orbital spaces and need not agree.
    EXPECT_EQ(plain.result.n_mo, d2h.result.n_mo);
    EXPECT_NEAR(plain.result.energy_total, d2h.result.energy_total, 1e-8);
}

// The table's instances are registered as Fixtures/LinearDependence, so this plain test can share
// the suite name. A filter on LinearDependence.* picks the plain tests alone.
TEST(LinearDependence, TooFewOrbitalsForTheElectronsIsRefused) {
    // STO-3G H2 at 1e-6 bohr: the two 1s functions leave one direction for two electron
    // pairs.
    Molecule m(-2, 1);
    m.add_atom(1, 0.0, 0.0, 0.0);
    // The overlap s of the two functions is almost 1, so the overlap matrix has eigenvalues 1 + s,
    // near 2, and 1 - s, near 0. The second is dropped, leaving 1 orbital where 4 electrons need 2
    // per spin.
    m.add_atom(1, 0.0, 0.0, 1e-6);
    BasisSet const basis("STO-3G", m, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(m, basis);
    RHF rhf(m, basis, engine, nullptr, nullptr, quiet("incore"));
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { rhf.compute(); }),
              "SCF: the basis set is linearly dependent: 1 of 2 directions dropped leave 1 orbitals for 2 "
              "occupied ones per spin");
}

TEST(LinearDependence, NothingDroppedForWellConditionedSets) {
    // Water/aug-cc-pVDZ against psi4 1.3.2, and aug-cc-pVTZ's orthogonaliser keeps every
    // direction.
    Molecule const w = water_c2v_y();
    BasisSet const basis("aug-cc-pVDZ", w, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(w, basis);
    RHF rhf(w, basis, engine, nullptr, nullptr, quiet("incore"));
    SCFResult const r = rhf.compute();
    // The counterpart of the dropped cases: diffuse functions at a normal geometry must not cost a
    // single orbital.
    EXPECT_EQ(r.n_mo, static_cast<int>(basis.n_basis_functions()));
    EXPECT_NEAR(r.energy_total, scf_fixtures::kWaterAugCcpvdz, 1e-8);

    BasisSet const tz("aug-cc-pVTZ", w, "data/basis");
    auto tz_engine = std::make_shared<IntegralEngine>(w, tz);
    SCFConfig one = quiet("direct");
    // One iteration is enough to get the orbital count and coefficients. The run is not meant to
    // converge, so its energy is not checked.
    one.max_iterations = 1;
    RHF tz_rhf(w, tz, tz_engine, nullptr, nullptr, one);
    SCFResult const t = tz_rhf.compute();
    EXPECT_EQ(t.n_mo, static_cast<int>(tz.n_basis_functions()));
    // Rows count basis functions and columns count orbitals, so a square matrix means that no
    // direction was lost.
    EXPECT_EQ(t.C_alpha.cols(), t.C_alpha.rows());
}

// ---------------------------------------------------------------------------
// Electron counts that contradict the molecule: each used to converge to the energy of
// another ion or spin state (neutral OH with 5 + 5 electrons gave OH-).

namespace {

// psi4 1.3.2, tests/reference/oh_sto3g_uhf_rohf.in.
constexpr double kHydroxylUhfSto3g = -74.362496818932;

// Neutral OH (9 electrons, doublet), r = 1.83 bohr along z.
Molecule hydroxyl(int multiplicity) {
    // The multiplicity is left to the caller so that contradictory molecules can be built too. The
    // electron count stays at 8 + 1 = 9.
    Molecule m(0, multiplicity);
    m.add_atom(8, 0.0, 0.0, 0.0);
    m.add_atom(1, 0.0, 0.0, 1.83);
    return m;
}

}  // namespace

struct CountCase {
    const char* label;
    const char* method;  // "RHF", "UHF" or "ROHF"
    int multiplicity;    // of the molecule
    bool water;          // water (10 electrons) instead of OH (9)
    // Passed to UHF and ROHF only. The RHF rows hold 0, 0 because that constructor takes no
    // counts.
    int n_alpha, n_beta;
    const char* error;
};

class ContradictoryCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(ContradictoryCounts, RefusedAtConstruction) {
    auto const c = GetParam();
    Molecule mol = c.water ? water_c2v_y() : hydroxyl(c.multiplicity);
    // Needed for water, whose helper takes no multiplicity; for OH it sets the same value again.
    mol.set_multiplicity(c.multiplicity);
    BasisSet const basis("STO-3G", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    // Turned into a std::string so that == compares the text; on two char pointers it would
    // compare addresses.
    std::string const method = c.method;
    std::string const what = thrown_text<std::invalid_argument>([&] {
        if (method == "RHF") RHF(mol, basis, engine, nullptr, nullptr, quiet("incore"));
        if (method == "UHF") UHF(mol, basis, engine, nullptr, nullptr, c.n_alpha, c.n_beta, quiet("incore"));
        if (method == "ROHF") ROHF(mol, basis, engine, nullptr, nullptr, c.n_alpha, c.n_beta, quiet("incore"));
    });
    EXPECT_EQ(what, c.error);
}

// Counts imply n_alpha + n_beta electrons and multiplicity n_alpha - n_beta + 1, and both must
// match the molecule. 6 + 3 on OH has the right 9 electrons but multiplicity 4 instead of 2. 3 + 3
// on water has the right multiplicity 1 but 6 electrons instead of 10.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ContradictoryCounts,
    ::testing::Values(
        CountCase{"rhf_triplet_water", "RHF", 3, true, 0, 0,
                  "RHF: multiplicity 3 is not a closed-shell singlet; use UHF or ROHF for 10 electrons with "
                  "2 unpaired"},
        CountCase{"rhf_quintet_water", "RHF", 5, true, 0, 0,
                  "RHF: multiplicity 5 is not a closed-shell singlet; use UHF or ROHF for 10 electrons with "
                  "4 unpaired"},
        CountCase{"uhf_anion_counts", "UHF", 2, false, 5, 5,
                  "UHF: 5 alpha and 5 beta electrons (10 electrons, multiplicity 1) contradict the molecule "
                  "(9 electrons, multiplicity 2)"},
        CountCase{"uhf_cation_counts", "UHF", 2, false, 4, 4,
                  "UHF: 4 alpha and 4 beta electrons (8 electrons, multiplicity 1) contradict the molecule "
                  "(9 electrons, multiplicity 2)"},
        CountCase{"uhf_quartet_counts", "UHF", 2, false, 6, 3,
                  "UHF: 6 alpha and 3 beta electrons (9 electrons, multiplicity 4) contradict the molecule "
                  "(9 electrons, multiplicity 2)"},
        CountCase{"uhf_doublet_counts_on_a_quartet", "UHF", 4, false, 5, 4,
                  "UHF: 5 alpha and 4 beta electrons (9 electrons, multiplicity 2) contradict the molecule "
                  "(9 electrons, multiplicity 4)"},
        CountCase{"rohf_quartet_counts", "ROHF", 2, false, 6, 3,
                  "ROHF: 6 alpha and 3 beta electrons (9 electrons, multiplicity 4) contradict the molecule "
                  "(9 electrons, multiplicity 2)"},
        CountCase{"rohf_equal_counts_short", "ROHF", 1, true, 3, 3,
                  "ROHF: 3 alpha and 3 beta electrons (6 electrons, multiplicity 1) contradict the molecule "
                  "(10 electrons, multiplicity 1)"},
        CountCase{"rohf_triplet_counts_on_a_singlet", "ROHF", 1, true, 6, 4,
                  "ROHF: 6 alpha and 4 beta electrons (10 electrons, multiplicity 3) contradict the molecule "
                  "(10 electrons, multiplicity 1)"}),
    [](auto const& info) { return std::string(info.param.label); });

// Counts that describe the molecule still run: OH doublet against psi4 1.3.2
// (tests/reference/oh_sto3g_uhf_rohf.in).
TEST(ContradictoryCounts, MatchingCountsRun) {
    Molecule const mol = hydroxyl(2);
    BasisSet const basis("STO-3G", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    // 5 + 4 gives 9 electrons and multiplicity 2, as the molecule says. The UHF energy lies
    // slightly below the ROHF one that follows, as it should: ROHF is the same problem with the
    // extra constraint of shared spatial orbitals.
    EXPECT_NEAR(UHF(mol, basis, engine, nullptr, nullptr, 5, 4, quiet("incore")).compute().energy_total,
                kHydroxylUhfSto3g, 1e-8);
    // The open shell is one of the degenerate pi pair: a whole electron in one component.
    EXPECT_NEAR(ROHF(mol, basis, engine, nullptr, nullptr, 5, 4, quiet("incore")).compute().energy_total,
                -74.361391945201, 1e-8);
}

// ---------------------------------------------------------------------------
// A run that stops at max_iterations says so on stderr at every print level.

struct UnconvergedCase {
    const char* label;
    const char* method;
    int max_iterations;
    int print_level;
};

class UnconvergedScf : public ::testing::TestWithParam<UnconvergedCase> {};

TEST_P(UnconvergedScf, WarnsOnStderr) {
    auto const c = GetParam();
    std::string const method = c.method;
    // RHF accepts closed shells only, so it gets water; UHF and ROHF get the OH doublet, which
    // fits their 5 and 4 electrons.
    Molecule const mol = method == "RHF" ? water_c2v_y() : hydroxyl(2);
    BasisSet const basis("STO-3G", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    SCFConfig config = quiet("incore");
    config.max_iterations = c.max_iterations;
    // Overrides the level set by quiet(), so that the table can run the same check at -1, 0 and 1.
    config.print_level = c.print_level;
    SCFResult r;
    std::string err;
    {
        // Stdout is captured separately, so the output of the verbose row can neither reach the
        // log nor mix with the stderr text under test.
        test_support::CaptureStream out(std::cout, test_support::StreamFormat::Restore);
        test_support::CaptureStream capture(std::cerr);
        if (method == "RHF") r = RHF(mol, basis, engine, nullptr, nullptr, config).compute();
        if (method == "UHF") r = UHF(mol, basis, engine, nullptr, nullptr, 5, 4, config).compute();
        if (method == "ROHF") r = ROHF(mol, basis, engine, nullptr, nullptr, 5, 4, config).compute();
        // Must be read inside the block, while the capture object still exists.
        err = capture.str();
    }
    // Confirms that the iteration limit really stopped the run. If it had converged in 2 or 3
    // steps, a missing warning would be correct.
    EXPECT_FALSE(r.converged);
    // Full equality: the warning appears once, names the configured limit, and nothing else is
    // written to stderr.
    EXPECT_EQ(err, "WARNING: SCF did not converge in " + std::to_string(c.max_iterations) +
                       " iterations; its energy and orbitals are not self-consistent\n");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, UnconvergedScf,
                         ::testing::Values(UnconvergedCase{"rhf_quiet", "RHF", 2, 0},
                                           UnconvergedCase{"rhf_verbose", "RHF", 3, 1},
                                           UnconvergedCase{"rhf_silent", "RHF", 2, -1},
                                           UnconvergedCase{"uhf_quiet", "UHF", 2, 0},
                                           UnconvergedCase{"rohf_quiet", "ROHF", 2, 0}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST(UnconvergedScf, ConvergedRunWritesNothingOnStderr) {
    Molecule const mol = water_c2v_y();
    BasisSet const basis("STO-3G", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    // Starts after the basis and engine are built, so only what the SCF itself writes counts.
    test_support::CaptureStream capture(std::cerr);
    SCFResult const r = RHF(mol, basis, engine, nullptr, nullptr, quiet("incore")).compute();
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(capture.str(), "");
}
