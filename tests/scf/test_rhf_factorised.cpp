// RHF with factorised integrals (Cholesky vectors, density fitting) against
// reference energies of an established code.

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/rhf.hpp"
#include "scf_fixtures.hpp"

using namespace nivra;
using namespace scf_fixtures;

// The molecule is not part of the case: the suite runs water throughout and varies the basis.
struct CholeskyCase {
    char const* label;
    char const* basis;
    double reference;
};

class RHFCholesky : public ::testing::TestWithParam<CholeskyCase> {};

TEST_P(RHFCholesky, WithinTheReference) {
    Molecule w = water_c2v_y();
    BasisSet basis(GetParam().basis, w, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(w, basis);
    // The direct mode is set as well, but eri_method selects the factorised path, as the filled
    // factor in the result shows.
    SCFConfig c = quiet("direct");
    c.eri_method = "cholesky";  // threshold 1e-9
    RHF rhf(w, basis, engine, nullptr, nullptr, c);
    SCFResult r = rhf.compute();
    EXPECT_NEAR(r.energy_total, GetParam().reference, 1e-8);
    std::size_t const n = basis.n_basis_functions();
    // The factor has one row per ordered function pair, 7 * 7 = 49 in STO-3G, and one column per
    // vector. The number of vectors depends on the threshold, so it is merely required to be
    // positive.
    EXPECT_EQ(static_cast<std::size_t>(r.L_mat.rows()), n * n);
    EXPECT_GT(r.L_mat.cols(), 0);
}

INSTANTIATE_TEST_SUITE_P(Acceptance, RHFCholesky,
                         ::testing::Values(CholeskyCase{"sto3g", "STO-3G", kWaterSto3g},
                                           CholeskyCase{"ccpvdz", "cc-pVDZ", kWaterCcpvdz},
                                           CholeskyCase{"augccpvdz", "aug-cc-pVDZ", kWaterAugCcpvdz},
                                           CholeskyCase{"631gs", "6-31G*", kWater631gs}),
                         [](auto const& info) { return std::string(info.param.label); });

// The record takes the run's factor over; the next run on the same object must still have
// one to work with (Cholesky decomposes per run, density fitting keeps its factor).
TEST(RHFFactorised, SecondRunOnTheSameObjectRepeatsTheFirst) {
    Molecule w = water_c2v_y();
    BasisSet basis("cc-pVDZ", w, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(w, basis);
    // The second pass leaves eri_method at "cholesky" and adds use_df, which takes precedence.
    for (bool fitted : {false, true}) {
        SCFConfig c = quiet("direct");
        c.eri_method = "cholesky";
        if (fitted) {
            c.use_df = true;
            c.aux_basis_name = "cc-pVDZ-JKFIT";
        }
        RHF rhf(w, basis, engine, nullptr, nullptr, c);
        // Both records are kept side by side, so the first must still own its factor after the
        // second run.
        SCFResult const first = rhf.compute();
        SCFResult const second = rhf.compute();
        // Density fitting has its own reference energy, since the fitting error shifts the total;
        // the exact-integral constant applies to Cholesky alone.
        if (!fitted) EXPECT_NEAR(first.energy_total, kWaterCcpvdz, 1e-8);
        EXPECT_NEAR(second.energy_total, first.energy_total, 1e-10) << (fitted ? "DF" : "Cholesky");
        // Two empty factors would compare equal, so the factor must be shown to exist before the
        // comparison means anything.
        ASSERT_GT(first.L_mat.cols(), 0);
        // Exact equality: repeating the run must reproduce the factor element by element, not just
        // an equivalent one.
        EXPECT_TRUE(second.L_mat == first.L_mat) << (fitted ? "DF" : "Cholesky");
    }
}

// The symmetric run must reach the energy of the plain one, with the decomposition combined with
// the point group and petite list.
TEST(RHFFactorised, CholeskyWithSymmetry) {
    SymmetricSystem sys(water_c2v_y(), "cc-pVDZ");
    SCFConfig c = quiet("direct");
    c.eri_method = "cholesky";
    SCFResult r = sys.run(c);
    EXPECT_NEAR(r.energy_total, kWaterCcpvdz, 1e-8);
}

TEST(RHFFactorised, DensityFittingWithJkfit) {
    // The last name is not a valid mode; a run with exact integrals refuses such a value at
    // construction.
    for (char const* mode : {"direct", "incore", "whatever"}) {
        // Density fitting wins over the integral mode; any scf_type is accepted.
        Molecule w = water_c2v_y();
        BasisSet basis("cc-pVDZ", w, "data/basis");
        auto engine = std::make_shared<IntegralEngine>(w, basis);
        SCFConfig c = quiet(mode);
        c.use_df = true;
        c.eri_method = "cholesky";
        // The captured text is discarded below; the capture just keeps the run's output out of the
        // test log.
        testing::internal::CaptureStdout();
        RHF rhf(w, basis, engine, nullptr, nullptr, c);
        SCFResult r = rhf.compute();
        std::fflush(stdout);
        testing::internal::GetCapturedStdout();
        EXPECT_NEAR(r.energy_total, kWaterCcpvdzDF, 1e-7) << mode;
        // 24 * 24 = 576 rows, as for Cholesky, but the columns now count auxiliary functions,
        // which fixes their number.
        EXPECT_EQ(r.L_mat.rows(), 24 * 24);
        EXPECT_EQ(r.L_mat.cols(), 116);  // cc-pVDZ-JKFIT functions on water
    }
}

TEST(RHFFactorised, TimingLineNamesTheScfType) {
    struct Case {
        bool df;
        char const* eri;
        char const* type;
        char const* expected;
    } const cases[] = {
        {true, "exact", "incore", "Mode: In-Core ("},
        {false, "cholesky", "direct", "Mode: Direct ("},
        {false, "cholesky", "incore", "Mode: In-Core ("},
    };
    for (auto const& k : cases) {
        Molecule w = water_c2v_y();
        BasisSet basis("STO-3G", w, "data/basis");
        auto engine = std::make_shared<IntegralEngine>(w, basis);
        SCFConfig c = quiet(k.type);
        c.use_df = k.df;
        c.eri_method = k.eri;
        c.print_level = 1;
        // Two iterations are enough because the lines examined are printed during initialisation;
        // convergence is not checked.
        c.max_iterations = 2;
        testing::internal::CaptureStdout();
        RHF rhf(w, basis, engine, nullptr, nullptr, c);
        SCFResult r = rhf.compute();
        std::fflush(stdout);
        std::cout.flush();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(k.expected), std::string::npos) << k.type << " " << k.eri;
        // The rank line belongs to the decomposition, so it is looked for in the Cholesky cases
        // and not with density fitting.
        if (!k.df) {
            // The leading space here and the trailing one in the searched text make two spaces
            // before "Done". The printed rank must equal the column count of the returned factor,
            // even though the run stops early.
            std::string const rank = " Done. Rank: " + std::to_string(r.L_mat.cols()) + "\n";
            EXPECT_NE(out.find("  [SCF] Decomposing Integrals (Cholesky)... " + rank), std::string::npos);
        }
    }
}
