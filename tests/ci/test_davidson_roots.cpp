// Several Davidson roots must be the lowest eigenpairs, also when the low states are of
// kinds (point-group symmetry, alpha/beta-exchange parity) that the determinants of the
// lowest diagonal elements do not all show. Ethylene cc-pVDZ at RHF orbitals is such a
// case: its third M_s = 0 state has no component on the three lowest determinants.
// Integrals and CAS-CI roots from psi4 1.3.2 (tests/reference/ethylene_ccpvdz_casci.in);
// the smaller active spaces are checked against dense diagonalisation.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "ci/fcidump.hpp"
#include "common/test_support.hpp"
#include "nivra/ci/davidson.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"
#include "ci/detail/string_ci.hpp"

using namespace nivra::ci;
using test_support::CaptureStream;

namespace {

constexpr char kEthylene[] = "tests/data/ci/ethylene_ccpvdz.fcidump";

// n_core orbitals of the 13 in the file folded in as a closed core, the next n_orb
// orbitals active, the remaining electrons in them.
struct ActiveCase {
    const char* name;
    int n_core;
    int n_orb;
    int n_roots;
};
void PrintTo(ActiveCase const& c, std::ostream* os) { *os << c.name; }

// Same settings as full CI above its dense limit (a subspace of at most six vectors).
DavidsonOptions fci_like() { return DavidsonOptions{150, 6, 1e-10, 1e-8, false}; }

void expect_lowest_roots(std::vector<DavidsonResult> const& roots, Eigen::VectorXd const& dense,
                         Eigen::MatrixXd const& H, int n_roots, char const* path) {
    ASSERT_EQ(roots.size(), static_cast<std::size_t>(n_roots)) << path;
    for (int k = 0; k < n_roots; ++k) {
        EXPECT_TRUE(roots[k].converged) << path << " root " << k;
        EXPECT_NEAR(roots[k].energy, dense[k], 1e-8) << path << " root " << k;
        Eigen::VectorXd const& x = roots[k].eigenvector;
        EXPECT_NEAR(x.norm(), 1.0, 1e-10) << path << " root " << k;
        EXPECT_LT((H * x - roots[k].energy * x).norm(), 1e-6)
            << path << " root " << k;
        for (int l = 0; l < k; ++l)
            EXPECT_LT(std::abs(x.dot(roots[l].eigenvector)), 1e-6) << path << " roots " << k << l;
    }
}

class DavidsonLowestRoots : public ::testing::TestWithParam<ActiveCase> {};

}  // namespace

TEST_P(DavidsonLowestRoots, MatchDenseDiagonalisation) {
    ActiveCase const& c = GetParam();
    auto data = nivra_test::read_fcidump(kEthylene, c.n_core);
    int const n_el = data.nelec / 2;
    StringCISpace const space(c.n_orb, n_el, n_el);
    std::vector<Determinant> const dets = space.determinants();
    Eigen::MatrixXd const H = build_hamiltonian(dets, data.ints);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(H, Eigen::EigenvaluesOnly);
    Eigen::VectorXd const dense = es.eigenvalues();

    // The string product, as full CI and SA-CASSCF run it.
    expect_lowest_roots(solve_string_ci(data.ints, space, c.n_roots, fci_like()), dense, H,
                        c.n_roots, "strings");
    // The determinant product over connected excitations.
    std::unordered_map<Determinant, int> index;
    for (int i = 0; i < static_cast<int>(dets.size()); ++i) index.emplace(dets[i], i);
    DavidsonSolver solver(DavidsonOptions{150, 20, 1e-10, 1e-8, false});
    solver.set_onthefly_mode(true, c.n_orb, &index);
    expect_lowest_roots(solver.solve_multiple(dets, data.ints, c.n_roots), dense, H, c.n_roots,
                        "determinants");
}

// 400 determinants: the guess block is the whole space, its eigenvectors are the roots.
INSTANTIATE_TEST_SUITE_P(
    Ethylene, DavidsonLowestRoots,
    ::testing::Values(ActiveCase{"CAS6_6_three_roots_block_is_whole_space", 5, 6, 3},
                      ActiveCase{"CAS6_7_three_roots", 5, 7, 3},
                      ActiveCase{"CAS8_7_five_roots", 4, 7, 5},
                      ActiveCase{"CAS6_7_five_roots", 5, 7, 5}),
    [](::testing::TestParamInfo<ActiveCase> const& info) { return std::string(info.param.name); });

// The case of the report: CAS(10,10), 63,504 determinants, three roots through full CI.
TEST(DavidsonLowestRoots, EthyleneCas1010ThreeRootsMatchPsi4) {
    auto data = nivra_test::read_fcidump(kEthylene, 3);
    ASSERT_EQ(data.norb, 10);
    ASSERT_EQ(data.nelec, 10);
    FCIResult r;
    {
        CaptureStream quiet(std::cout);
        r = FCI(data.ints, 10, 5, 5, 3).compute();
    }
    ASSERT_EQ(r.n_determinants, 63504);
    ASSERT_EQ(r.excited_energies.size(), 2u);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_fci, -78.070406172809697, 1e-8);
    EXPECT_NEAR(r.excited_energies[0], -77.897989457356005, 1e-8);
    EXPECT_NEAR(r.excited_energies[1], -77.738817208681439, 1e-8);
    EXPECT_NEAR(r.energy_hf, -78.0397317929181042, 1e-8);  // psi4's SCF energy
}

// Without a way to form H over a block, only unit vectors at the lowest diagonal elements
// can seed the roots; where every low kind shows among them (water STO-3G) the roots are
// still the lowest ones (psi4 1.3.2, tests/reference/h2o_sto3g.in).
TEST(DavidsonLowestRoots, OperatorWithoutBlockSeedsFromTheDiagonal) {
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    StringCISpace const space(7, 5, 5);
    StringSigma const op(space, data.ints);
    DavidsonSolver solver(DavidsonOptions{200, 8, 1e-12, 1e-9, false});
    DavidsonSolver::Product const product = [&op](Eigen::VectorXd const& in, Eigen::VectorXd& out) {
        op.apply(in.data(), out.data());
    };
    auto const roots = solver.solve_operator_multiple(op.diagonal(), product, 4);
    ASSERT_EQ(roots.size(), 4u);
    double const psi4[] = {-75.012980198443, -74.736462542171, -74.688674232298, -74.653187715085};
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(roots[k].converged) << k;
        EXPECT_NEAR(roots[k].energy, psi4[k], 1e-8) << k;
    }
}
