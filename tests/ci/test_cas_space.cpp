// The CAS space type: determinant order and its conversions, roots against psi4 full
// CI, densities against analytic identities, and the refusals of impossible spaces.
// Integrals: tests/data/ci/h2o_sto3g.fcidump; reference roots from psi4 1.3.2
// (tests/reference/h2o_sto3g_singlets.in and h2o_sto3g.in).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ci/fcidump.hpp"
#include "common/test_support.hpp"
#include "nivra/ci/cas_space.hpp"
#include "nivra/ci/determinant.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"

using namespace nivra::ci;
using test_support::thrown_text;

namespace {

constexpr char kWater[] = "tests/data/ci/h2o_sto3g.fcidump";

nivra_test::FcidumpData const& water() {
    static nivra_test::FcidumpData const data = nivra_test::read_fcidump(kWater);
    return data;
}

// A unit vector with every coefficient non-zero, fixed by its seed.
Eigen::VectorXd random_unit(int64_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd v(n);
    for (int64_t k = 0; k < n; ++k) v[k] = u(gen);
    return v.normalized();
}

// (tu|vw) of the record: eri_ab holds the physicists' <tv|uw>.
double chemists(CIIntegrals const& ints, int t, int u, int v, int w) { return ints.eri_ab(t, v, u, w); }

struct SpaceCase {
    const char* name;
    int n_orb;
    int n_alpha;
    int n_beta;
};
void PrintTo(SpaceCase const& c, std::ostream* os) { *os << c.name; }

std::vector<SpaceCase> const kSpaces = {
    {"cas_2_2_singlet", 2, 1, 1},      {"cas_6_6_singlet", 6, 3, 3},
    {"cas_5_6_doublet", 6, 3, 2},      {"cas_6_6_triplet", 6, 4, 2},
    {"cas_3_5_quartet", 5, 3, 0},      {"beta_rich", 5, 1, 3},
    {"closed_shell_full", 4, 4, 4},    {"no_electrons", 3, 0, 0},
};

class CASSpaceOrder : public ::testing::TestWithParam<SpaceCase> {};

// The order is that of full CI's own determinant list (alpha strings outer), and every
// position, list and vector conversion returns what it was given.
TEST_P(CASSpaceOrder, MatchesFullCIAndRoundTrips) {
    SpaceCase const& c = GetParam();
    CASSpace const space(c.n_orb, c.n_alpha, c.n_beta);
    CIIntegrals const none;
    std::vector<Determinant> const fci =
        FCI(none, c.n_orb, c.n_alpha, c.n_beta).generate_all_determinants();
    std::vector<Determinant> const dets = space.determinants();
    ASSERT_EQ(dets, fci);
    ASSERT_EQ(space.dimension(), static_cast<int64_t>(fci.size()));
    EXPECT_EQ(space.dimension(), space.n_alpha_strings() * space.n_beta_strings());
    for (int64_t I = 0; I < space.dimension(); ++I) {
        EXPECT_EQ(space.determinant(I), dets[I]);
        EXPECT_EQ(space.position(dets[I]), I);
    }
    // A list in another order: the vector follows the determinants there and back.
    std::vector<Determinant> shuffled = dets;
    std::mt19937 gen(7);
    std::shuffle(shuffled.begin(), shuffled.end(), gen);
    Eigen::VectorXd const c_space = random_unit(space.dimension(), 3);
    Eigen::VectorXd const c_list = space.to_list(shuffled, c_space);
    for (std::size_t k = 0; k < shuffled.size(); ++k)
        EXPECT_EQ(c_list[k], c_space[space.position(shuffled[k])]);
    std::optional<Eigen::VectorXd> const back = space.from_list(shuffled, c_list);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c_space);
    // Only the list in the space's order is recognised as the space itself.
    std::optional<CASSpace> const same = CASSpace::of_list(dets);
    if (c.n_alpha + c.n_beta > 0) {
        ASSERT_TRUE(same.has_value());
        EXPECT_EQ(same->dimension(), space.dimension());
        EXPECT_EQ(same->n_alpha(), c.n_alpha);
        EXPECT_EQ(same->n_beta(), c.n_beta);
    } else {
        EXPECT_FALSE(same.has_value());
    }
    if (dets.size() > 1) EXPECT_FALSE(CASSpace::of_list(std::vector<Determinant>(dets.rbegin(), dets.rend())));
}

INSTANTIATE_TEST_SUITE_P(CASSpace, CASSpaceOrder, ::testing::ValuesIn(kSpaces),
                         [](auto const& info) { return std::string(info.param.name); });

// Lists that are not the space, and determinants outside it.
TEST(CASSpace, ForeignListsAndDeterminants) {
    CASSpace const space(4, 2, 1);
    std::vector<Determinant> dets = space.determinants();
    Eigen::VectorXd const c = random_unit(space.dimension(), 5);
    std::vector<Determinant> missing(dets.begin(), dets.end() - 1);
    EXPECT_FALSE(space.from_list(missing, c));
    std::vector<Determinant> repeated = dets;
    repeated.back() = repeated.front();
    EXPECT_FALSE(space.from_list(repeated, c));
    std::vector<Determinant> foreign = dets;
    foreign.back() = Determinant({0, 4}, {1});  // orbital 4 lies outside
    EXPECT_FALSE(space.from_list(foreign, c));
    EXPECT_EQ(space.position(Determinant({0, 4}, {1})), -1);
    EXPECT_EQ(space.position(Determinant({0, 1, 2}, {1})), -1);  // one alpha electron too many
    EXPECT_EQ(space.position(Determinant({0}, {1})), -1);
    // A determinant outside the space receives no coefficient on the caller's list.
    Eigen::VectorXd const on_list = space.to_list(foreign, c);
    EXPECT_EQ(on_list[on_list.size() - 1], 0.0);
}

// Full CI of water/STO-3G (7 orbitals, 5 + 5 electrons) by psi4: the four lowest
// singlets, and the lowest triplet (the second M_s = 0 root of the same run without the
// singlet restriction). Dense and Davidson routes, each asked for the states of S = M_s.
struct RootCase {
    const char* name;
    int n_alpha;
    int n_beta;
    int64_t dense_limit;
    std::vector<double> psi4;
    double s_squared;
};
void PrintTo(RootCase const& c, std::ostream* os) { *os << c.name; }

class CASSpaceRoots : public ::testing::TestWithParam<RootCase> {};

TEST_P(CASSpaceRoots, AreThePsi4FullCIStatesOfTheSpin) {
    RootCase const& c = GetParam();
    CIIntegrals const& ints = water().ints;
    CASSpace const space(7, c.n_alpha, c.n_beta);
    CASRootOptions options;
    options.dense_limit = c.dense_limit;
    int const n = static_cast<int>(c.psi4.size());
    CASRoots const roots = space.roots(ints, n, options);
    ASSERT_EQ(roots.energies.size(), c.psi4.size());
    EXPECT_TRUE(roots.converged);
    EXPECT_EQ(roots.iterations == 0, c.dense_limit > 0);
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(roots.energies[k], c.psi4[k], 1e-8) << "root " << k;
        EXPECT_NEAR(roots.s_squared[k], c.s_squared, 1e-8) << "root " << k;
        EXPECT_NEAR(space.s_squared(roots.vectors[k]), c.s_squared, 1e-8) << "root " << k;
        Eigen::VectorXd const& x = roots.vectors[k];
        EXPECT_NEAR(x.norm(), 1.0, 1e-10);
        // An eigenvector of H: its residual through the space's own product.
        EXPECT_LT((space.sigma(ints, x) - roots.energies[k] * x).norm(), 1e-5) << "root " << k;
        // The densities give the energy back: E = sum h gamma + 1/2 sum (tu|vw) Gamma + e_nuc.
        CASDensities const d = space.rdm12({x}, {1.0});
        double e = ints.e_nuc;
        for (int t = 0; t < 7; ++t)
            for (int u = 0; u < 7; ++u) {
                e += ints.h_alpha(t, u) * d.gamma(t, u);
                for (int v = 0; v < 7; ++v)
                    for (int w = 0; w < 7; ++w)
                        e += 0.5 * chemists(ints, t, u, v, w) * d.Gamma(t * 7 + u, v * 7 + w);
            }
        EXPECT_NEAR(e, c.psi4[k], 1e-8) << "root " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    CASSpace, CASSpaceRoots,
    ::testing::Values(
        RootCase{"singlets_dense", 5, 5, 10000,
                 {-75.012980198442449, -74.688674232295156, -74.618560908256327, -74.518748862578022}, 0.0},
        RootCase{"singlets_davidson", 5, 5, 0, {-75.012980198442449, -74.688674232295156}, 0.0},
        RootCase{"triplet_dense", 6, 4, 10000, {-74.736462542171}, 2.0},
        RootCase{"triplet_davidson", 6, 4, 0, {-74.736462542171}, 2.0}),
    [](auto const& info) { return std::string(info.param.name); });

// The space's product against the matrix of the Slater-Condon rules.
TEST(CASSpace, SigmaIsTheHamiltonianProduct) {
    CIIntegrals const& ints = water().ints;
    CASSpace const space(7, 4, 3);
    Eigen::MatrixXd const H = build_hamiltonian(space.determinants(), ints);
    Eigen::VectorXd const c = random_unit(space.dimension(), 11);
    EXPECT_LT((space.sigma(ints, c) - H * c).norm(), 1e-12 * H.norm());
}

// For any unit vector: traces, the partial trace of the 2-RDM, its pair symmetry, and
// a transition density of a vector with itself that is its 1-RDM.
class CASSpaceDensities : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(CASSpaceDensities, SatisfyTheTraceIdentities) {
    SpaceCase const& c = GetParam();
    CASSpace const space(c.n_orb, c.n_alpha, c.n_beta);
    int const n = c.n_orb;
    double const N = c.n_alpha + c.n_beta;
    Eigen::VectorXd const x = random_unit(space.dimension(), 17);
    Eigen::VectorXd const y = random_unit(space.dimension(), 19);

    SpinDensities const s = space.spin_rdm1(x, x);
    EXPECT_NEAR(s.alpha.trace(), c.n_alpha, 1e-12);
    EXPECT_NEAR(s.beta.trace(), c.n_beta, 1e-12);
    Eigen::MatrixXd const gamma = space.rdm1(x);
    EXPECT_LT((gamma - (s.alpha + s.beta)).norm(), 1e-14);
    EXPECT_LT((gamma - gamma.transpose()).norm(), 1e-13);
    EXPECT_LT((space.transition_rdm1(x, x) - gamma).norm(), 1e-14);
    // <y|E_pq|x> = <x|E_qp|y>.
    EXPECT_LT((space.transition_rdm1(y, x) - space.transition_rdm1(x, y).transpose()).norm(), 1e-13);
    // The excitation vectors give the 1-RDM as c.(E_pq c).
    Eigen::MatrixXd g2;
    Eigen::MatrixXd const D = space.excitation_vectors(x, &g2);
    EXPECT_LT((g2 - gamma).norm(), 1e-14);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) EXPECT_NEAR(x.dot(D.col(p * n + q)), gamma(p, q), 1e-13);

    CASDensities const d = space.rdm12({x}, {1.0});
    EXPECT_LT((d.gamma - gamma).norm(), 1e-14);
    double full = 0.0;
    for (int t = 0; t < n; ++t)
        for (int u = 0; u < n; ++u) {
            // sum_v Gamma_tuvv = <E_tu (N - 1)>.
            double partial = 0.0;
            for (int v = 0; v < n; ++v) partial += d.Gamma(t * n + u, v * n + v);
            EXPECT_NEAR(partial, (N - 1.0) * gamma(t, u), 1e-12) << t << u;
            if (t == u) full += partial;
            for (int v = 0; v < n; ++v)
                for (int w = 0; w < n; ++w)
                    EXPECT_NEAR(d.Gamma(t * n + u, v * n + w), d.Gamma(v * n + w, t * n + u), 1e-13);
        }
    EXPECT_NEAR(full, N * (N - 1.0), 1e-11);

    // Weights average: two vectors at 1/4 and 3/4.
    CASDensities const dy = space.rdm12({y}, {1.0});
    CASDensities const avg = space.rdm12({x, y}, {0.25, 0.75});
    EXPECT_LT((avg.gamma - (0.25 * d.gamma + 0.75 * dy.gamma)).norm(), 1e-13);
    EXPECT_LT((avg.Gamma - (0.25 * d.Gamma + 0.75 * dy.Gamma)).norm(), 1e-12);
}

// The determinant-list kernel reaches the same densities from a list in any order.
TEST_P(CASSpaceDensities, ListKernelAgreesOnAShuffledList) {
    SpaceCase const& c = GetParam();
    CASSpace const space(c.n_orb, c.n_alpha, c.n_beta);
    Eigen::VectorXd const x = random_unit(space.dimension(), 23);
    Eigen::VectorXd const y = random_unit(space.dimension(), 29);
    std::vector<Determinant> shuffled = space.determinants();
    std::mt19937 gen(31);
    std::shuffle(shuffled.begin(), shuffled.end(), gen);
    Eigen::VectorXd const xl = space.to_list(shuffled, x), yl = space.to_list(shuffled, y);
    SpinDensities const list = spin_rdm1(shuffled, yl.data(), xl.data(), c.n_orb);
    SpinDensities const own = space.spin_rdm1(y, x);
    EXPECT_LT((list.alpha - own.alpha).norm(), 1e-13);
    EXPECT_LT((list.beta - own.beta).norm(), 1e-13);
}

INSTANTIATE_TEST_SUITE_P(CASSpace, CASSpaceDensities, ::testing::ValuesIn(kSpaces),
                         [](auto const& info) { return std::string(info.param.name); });

// How many states of S = M_s each space holds: C(n,a) C(n,b) - C(n,a+1) C(n,b-1).
TEST(CASSpace, SpinStateCounts) {
    struct Count {
        int n_orb, n_alpha, n_beta;
        int64_t states;
    };
    for (Count const& c : {Count{2, 1, 1, 3}, Count{6, 3, 3, 175}, Count{6, 4, 2, 189},
                           Count{6, 3, 2, 210}, Count{4, 4, 4, 1}, Count{3, 0, 0, 1}}) {
        EXPECT_EQ(CASSpace(c.n_orb, c.n_alpha, c.n_beta).n_spin_states(), c.states)
            << c.n_orb << " " << c.n_alpha << " " << c.n_beta;
    }
    // Spin states are counted from the side of the larger spin.
    EXPECT_EQ(thrown_text<std::invalid_argument>([] { CASSpace(5, 1, 3).n_spin_states(); }),
              "CASSpace: spin states need at least as many alpha as beta electrons");
}

TEST(CASSpace, RefusesImpossibleSpaces) {
    struct Bad {
        int n_orb, n_alpha, n_beta;
        std::string what;
    };
    auto counts = [](int a, int b, int n) {
        return "CASSpace: need 0 <= electrons of each spin <= orbitals <= 64, got " + std::to_string(a) +
               " alpha and " + std::to_string(b) + " beta electrons in " + std::to_string(n) +
               " orbitals";
    };
    for (Bad const& b : {Bad{4, -1, 1, counts(-1, 1, 4)}, Bad{4, 1, -2, counts(1, -2, 4)},
                         Bad{3, 4, 1, counts(4, 1, 3)}, Bad{3, 1, 4, counts(1, 4, 3)},
                         Bad{-1, 0, 0, counts(0, 0, -1)}, Bad{65, 1, 1, counts(1, 1, 65)},
                         Bad{64, 32, 1, "CASSpace: 32 electrons in 64 orbitals give more strings "
                                        "than can be numbered"}}) {
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { CASSpace(b.n_orb, b.n_alpha, b.n_beta); }),
                  b.what);
    }
    CASSpace const space(3, 1, 1);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { space.rdm1(Eigen::VectorXd::Ones(8)); }),
              "CASSpace::spin_rdm1: 8 coefficients for a space of 9 determinants");
    EXPECT_EQ(thrown_text<std::out_of_range>([&] { space.determinant(9); }),
              "CASSpace::determinant: position 9 outside a space of 9 determinants");
}

// The active-space integral record: the opposite-spin block is T, the same-spin blocks
// T antisymmetrised in the last pair.
TEST(CASSpace, IntegralRecord) {
    int const n = 3;
    Eigen::MatrixXd h(n, n);
    h << -1.0, 0.1, 0.2, 0.1, -0.5, 0.3, 0.2, 0.3, 0.4;
    Eigen::Tensor<double, 4> T(n, n, n, n);
    for (int t = 0; t < n; ++t)
        for (int u = 0; u < n; ++u)
            for (int v = 0; v < n; ++v)
                for (int w = 0; w < n; ++w) T(t, u, v, w) = 1.0 + t + 10 * u + 100 * v + 1000 * w;
    CIIntegrals const ints = cas_integrals(h, T, 2.5);
    EXPECT_EQ(ints.e_nuc, 2.5);
    EXPECT_EQ(ints.h_alpha, h);
    EXPECT_EQ(ints.h_beta, h);
    for (int t = 0; t < n; ++t)
        for (int u = 0; u < n; ++u)
            for (int v = 0; v < n; ++v)
                for (int w = 0; w < n; ++w) {
                    EXPECT_EQ(ints.eri_ab(t, u, v, w), T(t, u, v, w));
                    EXPECT_EQ(ints.eri_aa(t, u, v, w), 900.0 * (w - v));
                    EXPECT_EQ(ints.eri_bb(t, u, v, w), ints.eri_aa(t, u, v, w));
                }
    Eigen::Tensor<double, 4> small(n, n, n, n - 1);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { cas_integrals(h, small, 0.0); }),
              "cas_integrals: h and T must cover the same orbitals");
}

}  // namespace
