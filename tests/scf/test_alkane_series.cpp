// Exact-integral RHF of extended molecules: n-alkanes in STO-3G, whose far-apart shell
// pairs have tiny (ij|ij) blocks but still couple to compact pairs at the 1e-7 level.
// Every integral mode must reach psi4 1.3.2 run without screening
// (tests/reference/alkanes_sto3g_rhf.in).

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/scf/rhf.hpp"

using namespace nivra;

namespace {

struct AlkaneCase {
    char const* name;
    char const* xyz;
    double psi4;
    char const* scf_type;
    char const* eri_method;
};

void PrintTo(AlkaneCase const& c, std::ostream* os) { *os << c.name; }

constexpr char kC4[] = "tests/data/xyz/alkane_c4.xyz";
constexpr char kC6[] = "tests/data/xyz/alkane_c6.xyz";
constexpr char kC8[] = "tests/data/xyz/alkane_c8.xyz";
constexpr double kC4H10 = -155.463990253538;
constexpr double kC6H14 = -232.622356718166;
constexpr double kC8H18 = -309.780712387949;

// Butane has no pair below the primitive cut-off and guards the ordinary case; the
// direct build and the tight Cholesky run are the slowest modes and run on hexane only.
AlkaneCase const kCases[] = {
    {"C4H10_incore", kC4, kC4H10, "incore", "exact"},
    {"C6H14_incore", kC6, kC6H14, "incore", "exact"},
    {"C6H14_direct", kC6, kC6H14, "direct", "exact"},
    {"C6H14_cholesky", kC6, kC6H14, "incore", "cholesky"},
    {"C8H18_incore", kC8, kC8H18, "incore", "exact"},
};

}  // namespace

class AlkaneSeries : public ::testing::TestWithParam<AlkaneCase> {};

TEST_P(AlkaneSeries, MatchesUnscreenedReference) {
    AlkaneCase const& a = GetParam();
    Molecule mol;
    ASSERT_TRUE(mol.read_xyz(a.xyz));
    BasisSet basis("sto-3g", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    SCFConfig cfg;
    cfg.print_level = 0;
    cfg.scf_type = a.scf_type;
    cfg.eri_method = a.eri_method;
    cfg.energy_threshold = 1e-12;
    cfg.density_threshold = 1e-10;
    cfg.cholesky_threshold = 1e-12;
    SCFResult r = RHF(mol, basis, engine, nullptr, nullptr, cfg).compute();
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, a.psi4, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(ExactIntegrals, AlkaneSeries, ::testing::ValuesIn(kCases),
                         [](::testing::TestParamInfo<AlkaneCase> const& info) {
                             return std::string(info.param.name);
                         });
