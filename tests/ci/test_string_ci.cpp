#include <gtest/gtest.h>

#include <omp.h>

#include <limits>
#include <random>
#include <stdexcept>

#include "ci/fcidump.hpp"
#include "common/test_support.hpp"
#include "nivra/ci/davidson.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"
#include "ci/detail/string_ci.hpp"

using namespace nivra::ci;
using test_support::CaptureStream;
using test_support::thrown_text;

namespace {

// Integrals with no symmetry at all: every element an independent random number.
// The string product reads the elements from the row side exactly as the
// Slater-Condon rules do, so it must reproduce the determinant product even here;
// a swapped index or a wrong sign shows at once.
CIIntegrals random_integrals(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    CIIntegrals ints;
    ints.h_alpha.resize(n, n);
    ints.h_beta.resize(n, n);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) {
            ints.h_alpha(p, q) = u(gen);
            ints.h_beta(p, q) = u(gen);
        }
    for (auto* t : {&ints.eri_aa, &ints.eri_bb, &ints.eri_ab}) {
        t->resize(n, n, n, n);
        for (Eigen::Index k = 0; k < t->size(); ++k) t->data()[k] = u(gen);
    }
    ints.e_nuc = 0.37;
    return ints;
}

std::unordered_map<Determinant, int> index_of(std::vector<Determinant> const& dets) {
    std::unordered_map<Determinant, int> m;
    for (int i = 0; i < static_cast<int>(dets.size()); ++i) m.emplace(dets[i], i);
    return m;
}

struct SpaceCase {
    const char* name;
    int n_orb, n_alpha, n_beta;
};
std::ostream& operator<<(std::ostream& os, SpaceCase const& c) { return os << c.name; }

class StringSigmaRandom : public ::testing::TestWithParam<SpaceCase> {};

}  // namespace

TEST_P(StringSigmaRandom, EqualsPairSigmaElementByElement) {
    SpaceCase const p = GetParam();
    CIIntegrals const ints = random_integrals(p.n_orb, 17u + p.n_orb * 7u + p.n_alpha);
    StringCISpace const space(p.n_orb, p.n_alpha, p.n_beta);
    std::vector<Determinant> const dets = space.determinants();
    ASSERT_EQ(dets, FCI(ints, p.n_orb, p.n_alpha, p.n_beta).generate_all_determinants());
    StringSigma const op(space, ints);
    Eigen::VectorXd const c = Eigen::VectorXd::Random(static_cast<Eigen::Index>(dets.size()));
    Eigen::VectorXd const fast = op.apply(c);
    Eigen::VectorXd const ref = sigma_vector(dets, c, ints);
    for (Eigen::Index k = 0; k < c.size(); ++k)
        ASSERT_NEAR(fast[k], ref[k], 1e-12) << "element " << k << " " << dets[k].to_string();
    Eigen::VectorXd const D = op.diagonal();
    Eigen::VectorXd const Dref = hamiltonian_diagonal(dets, ints);
    for (Eigen::Index k = 0; k < c.size(); ++k) ASSERT_NEAR(D[k], Dref[k], 1e-12) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Spaces, StringSigmaRandom,
    ::testing::Values(SpaceCase{"six_orbitals_3a2b", 6, 3, 2}, SpaceCase{"five_orbitals_2a3b", 5, 2, 3},
                      SpaceCase{"seven_orbitals_3a3b", 7, 3, 3}, SpaceCase{"four_orbitals_4a1b", 4, 4, 1},
                      SpaceCase{"four_orbitals_0a2b", 4, 0, 2}, SpaceCase{"three_orbitals_1a1b", 3, 1, 1}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(StringSigma, MidSizeWaterEqualsDeterminantProduct) {
    // Water 6-31G, O 1s frozen: 6 electrons in 11 orbitals (27,225 determinants).
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_631g_fc.fcidump", 1);
    ASSERT_EQ(data.norb, 11);
    StringCISpace const space(11, 3, 3);
    std::vector<Determinant> const dets = space.determinants();
    ASSERT_EQ(dets.size(), 27225u);
    auto const map = index_of(dets);
    DavidsonSolver det_product(DavidsonOptions{1, 20, 1e-10, 1e-8, false});
    det_product.set_onthefly_mode(true, 11, &map);
    Eigen::VectorXd const c = Eigen::VectorXd::Random(27225);
    Eigen::VectorXd const ref = det_product.compute_sigma(dets, c, data.ints);
    StringSigma const op(space, data.ints);
    Eigen::VectorXd const fast = op.apply(c);
    for (Eigen::Index k = 0; k < c.size(); ++k)
        ASSERT_NEAR(fast[k], ref[k], 1e-12) << "element " << k << " " << dets[k].to_string();
}

TEST(StringSigma, ThreadCountDoesNotChangeTheNumbers) {
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_631g_fc.fcidump", 1);
    StringCISpace const space(11, 3, 3);
    StringSigma const op(space, data.ints);
    Eigen::VectorXd const c = Eigen::VectorXd::Random(space.dimension());
    int const threads = omp_get_max_threads();
    omp_set_num_threads(1);
    Eigen::VectorXd const one = op.apply(c);
    auto const e1 = solve_string_ci(data.ints, space, 2, DavidsonOptions{150, 8, 1e-10, 1e-8, false});
    omp_set_num_threads(std::max(threads, 4));
    Eigen::VectorXd const many = op.apply(c);
    auto const en = solve_string_ci(data.ints, space, 2, DavidsonOptions{150, 8, 1e-10, 1e-8, false});
    omp_set_num_threads(threads);
    EXPECT_LT((one - many).cwiseAbs().maxCoeff(), 1e-12);
    ASSERT_EQ(e1.size(), 2u);
    ASSERT_EQ(en.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(e1[k].energy, en[k].energy, 1e-12);
        EXPECT_EQ(e1[k].iterations, en[k].iterations);
    }
}

TEST(StringCI, SeveralRootsMatchTheDenseSpectrum) {
    // Water STO-3G, all 441 Ms = 0 determinants: psi4 1.3.2 FCI roots
    // (tests/reference/h2o_sto3g.in), the same numbers the dense full CI test uses.
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    StringCISpace const space(7, 5, 5);
    auto const roots = solve_string_ci(data.ints, space, 4, DavidsonOptions{200, 8, 1e-12, 1e-9, false});
    ASSERT_EQ(roots.size(), 4u);
    double const psi4[] = {-75.012980198443, -74.736462542171, -74.688674232298,
                           -74.653187715085};
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(roots[k].converged) << k;
        EXPECT_NEAR(roots[k].energy, psi4[k], 1e-8) << k;
        EXPECT_NEAR(roots[k].eigenvector.norm(), 1.0, 1e-10) << k;
        // Eigenvector check against the determinant-based product.
        std::vector<Determinant> const dets = space.determinants();
        Eigen::VectorXd const Hx = sigma_vector(dets, roots[k].eigenvector, data.ints);
        EXPECT_LT((Hx - roots[k].energy * roots[k].eigenvector).norm(), 1e-7) << k;
        for (int l = 0; l < k; ++l)
            EXPECT_LT(std::abs(roots[k].eigenvector.dot(roots[l].eigenvector)), 1e-8) << k << l;
    }
}

TEST(StringCI, SpaceAndIntegralChecks) {
    struct Bad {
        const char* what;
        int n_orb, n_alpha, n_beta;
    };
    for (Bad const& b : {Bad{"negative electrons", 4, -1, 1}, Bad{"too many electrons", 3, 4, 1},
                         Bad{"beyond one word", 65, 1, 1}, Bad{"negative orbitals", -2, 0, 0}})
        EXPECT_THROW(StringCISpace(b.n_orb, b.n_alpha, b.n_beta), std::invalid_argument) << b.what;
    EXPECT_EQ(thrown_text<std::invalid_argument>([] { StringCISpace(3, 4, 1); }),
              "SpinStrings: need 0 <= electrons <= orbitals <= 64, got 4 electrons in 3 orbitals");
    CIIntegrals const small = random_integrals(3, 5u);
    StringCISpace const space(4, 2, 2);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { StringSigma(space, small); }),
              "StringSigma: integrals do not cover 4 orbitals");
    // Integrals over more orbitals than the space: the first n_orb are used, as by
    // the determinant rules.
    CIIntegrals const big = random_integrals(5, 9u);
    StringSigma const op(space, big);
    std::vector<Determinant> const dets = space.determinants();
    Eigen::VectorXd const c = Eigen::VectorXd::Random(space.dimension());
    EXPECT_LT((op.apply(c) - sigma_vector(dets, c, big)).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(StringCI, StringsAndReplacementLists) {
    SpinStrings const s(5, 2);
    ASSERT_EQ(s.size(), 10);
    EXPECT_EQ(s.bits(0), 0b00011u);
    EXPECT_EQ(s.bits(1), 0b00101u);
    EXPECT_EQ(s.bits(9), 0b11000u);
    EXPECT_EQ(s.index(0b10100u), 8);  // {2, 4}
    EXPECT_EQ(s.index(0b00111u), -1);
    // String {0, 2}: the two diagonal entries, then 0 -> 1 (no orbital between:
    // +1), 0 -> 3 (orbital 2 between: -1), 0 -> 4, then 2 -> 1, 2 -> 3, 2 -> 4.
    std::vector<StringReplacement> const list(s.singles_begin(1), s.singles_end(1));
    ASSERT_EQ(list.size(), 2u + 2u * 3u);
    EXPECT_EQ(list[0].i, 0);
    EXPECT_EQ(list[0].a, 0);
    EXPECT_EQ(list[1].i, 2);
    EXPECT_EQ(list[1].a, 2);
    EXPECT_EQ(list[2].a, 1);
    EXPECT_EQ(list[2].sign, 1);
    EXPECT_EQ(list[2].target, s.index(0b00110u));
    EXPECT_EQ(list[3].a, 3);
    EXPECT_EQ(list[3].sign, -1);
    EXPECT_EQ(list[3].target, s.index(0b01100u));
    EXPECT_EQ(s.max_singles(), 2 + 2 * 3);
    // Zero electrons: one empty string with no replacements.
    SpinStrings const e(4, 0);
    ASSERT_EQ(e.size(), 1);
    EXPECT_EQ(e.singles_begin(0), e.singles_end(0));
}

// ---------------------------------------------------------------------------
// Total spin over the string space

namespace {

// The dense eigensolvers of these small matrices run on one thread: a threaded
// BLAS only waits on its team at this size, badly so on a busy machine.
class OneThread {
public:
    OneThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneThread() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

// Position of a determinant in a space's order.
Eigen::Index position(StringCISpace const& space, Determinant const& d) {
    std::vector<Determinant> const dets = space.determinants();
    for (std::size_t k = 0; k < dets.size(); ++k)
        if (dets[k] == d) return static_cast<Eigen::Index>(k);
    return -1;
}

struct SpinCountCase {
    const char* name;
    int n_orb, n_alpha, n_beta;
    std::vector<std::pair<int, int64_t>> counts;  // (2S, number of states)
};
std::ostream& operator<<(std::ostream& os, SpinCountCase const& c) { return os << c.name; }
class StringSpinCounts : public ::testing::TestWithParam<SpinCountCase> {};

}  // namespace

TEST_P(StringSpinCounts, StatesOfEachSpinFillTheSpace) {
    SpinCountCase const& c = GetParam();
    StringCISpace const space(c.n_orb, c.n_alpha, c.n_beta);
    StringSpin const spin(space);
    int64_t total = 0;
    for (int two_s = 0; two_s <= 2 * c.n_orb + 2; ++two_s) total += spin.n_states(two_s);
    EXPECT_EQ(total, space.dimension());
    for (auto const& [two_s, n] : c.counts) EXPECT_EQ(spin.n_states(two_s), n) << "2S = " << two_s;
}

// Counts of spin eigenfunctions (the branching diagram summed over the orbital
// occupations): 6 electrons in 6 orbitals hold 175 singlets, 189 triplets, 35
// quintets and one septet.
INSTANTIATE_TEST_SUITE_P(
    Spaces, StringSpinCounts,
    ::testing::Values(
        SpinCountCase{"two_in_two_ms0", 2, 1, 1, {{0, 3}, {2, 1}, {4, 0}}},
        SpinCountCase{"six_in_six_ms0", 6, 3, 3, {{0, 175}, {2, 189}, {4, 35}, {6, 1}}},
        SpinCountCase{"six_in_six_ms1", 6, 4, 2, {{0, 0}, {2, 189}, {4, 35}, {6, 1}}},
        SpinCountCase{"one_electron", 4, 1, 0, {{1, 4}, {3, 0}}},
        SpinCountCase{"high_spin_only", 4, 4, 1, {{3, 4}, {5, 0}}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(StringSpin, ExpectationOfSimpleFunctions) {
    StringCISpace const ms0(3, 2, 2);
    StringSpin const s0(ms0);
    Eigen::Index const n = ms0.dimension();
    auto unit = [&](Determinant const& d) {
        Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
        v[position(ms0, d)] = 1.0;
        return v;
    };
    // A closed shell is a singlet; one alpha and one beta open shell give 1.
    EXPECT_NEAR(s0.expectation(unit(Determinant({0, 1}, {0, 1}))), 0.0, 1e-14);
    EXPECT_NEAR(s0.expectation(unit(Determinant({0, 1}, {0, 2}))), 1.0, 1e-14);
    // Two open shells, alpha and beta exchanged: the two combinations are the
    // singlet and the Ms = 0 triplet, in some order fixed by the phase convention.
    Eigen::VectorXd const a = unit(Determinant({0, 1}, {0, 2}));
    Eigen::VectorXd const b = unit(Determinant({0, 2}, {0, 1}));
    double const plus = s0.expectation(a + b), minus = s0.expectation(a - b);
    EXPECT_NEAR(std::min(plus, minus), 0.0, 1e-14);
    EXPECT_NEAR(std::max(plus, minus), 2.0, 1e-14);
    // Two alpha open shells in the Ms = 1 space: a pure triplet. Scaling the vector
    // changes nothing.
    StringCISpace const ms1(3, 3, 1);
    StringSpin const s1(ms1);
    Eigen::VectorXd v = Eigen::VectorXd::Zero(ms1.dimension());
    v[position(ms1, Determinant({0, 1, 2}, {0}))] = 3.0;
    EXPECT_NEAR(s1.expectation(v), 2.0, 1e-14);
    // More beta than alpha electrons is not a space of this kind.
    EXPECT_THROW(StringSpin(StringCISpace(3, 1, 2)), std::invalid_argument);
}

TEST(StringSpin, ProjectorsResolveTheIdentity) {
    StringCISpace const space(6, 3, 3);
    StringSpin const spin(space);
    std::mt19937 gen(11u);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd c(space.dimension());
    for (Eigen::Index k = 0; k < c.size(); ++k) c[k] = u(gen);
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(c.size());
    for (int two_s = 0; two_s <= 6; two_s += 2) {
        Eigen::VectorXd const p = spin.project(c, two_s);
        double const s = 0.5 * two_s;
        EXPECT_LT((spin.apply_s2(p) - s * (s + 1.0) * p).norm(), 1e-10 * c.norm()) << two_s;
        EXPECT_LT((spin.project(p, two_s) - p).norm(), 1e-10 * c.norm()) << two_s;
        sum += p;
    }
    EXPECT_LT((sum - c).norm(), 1e-10 * c.norm());
    // A spin the space cannot hold projects to nothing.
    EXPECT_EQ(spin.project(c, 8).norm(), 0.0);
}

TEST(StringCI, SpinPureRootsAreTheSingletsOfWater) {
    // Water STO-3G, 441 Ms = 0 determinants: the four lowest singlets of psi4 1.3.2
    // (tests/reference/h2o_sto3g_singlets.in). The lowest Ms = 0 roots include a
    // triplet component at -74.736462542171 (tests/reference/h2o_sto3g.in), which
    // neither solver may return.
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    StringCISpace const space(7, 5, 5);
    StringSpin const spin(space);
    double const psi4[] = {-75.012980198442, -74.688674232295, -74.618560908256, -74.518748862578};
    OneThread one;

    Eigen::MatrixXd H = build_hamiltonian(space.determinants(), data.ints);
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
    lowest_spin_pure_eigenpairs(spin, H, 4, values, vectors);
    ASSERT_EQ(values.size(), 4);
    auto const roots =
        solve_string_ci_spin_pure(data.ints, space, 4, DavidsonOptions{300, 12, 1e-12, 1e-8, false});
    ASSERT_EQ(roots.size(), 4u);
    std::vector<Determinant> const dets = space.determinants();
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE("root " + std::to_string(k));
        EXPECT_NEAR(values[k], psi4[k], 1e-8);
        EXPECT_NEAR(spin.expectation(vectors.col(k)), 0.0, 1e-10);
        EXPECT_NEAR(roots[k].energy, psi4[k], 1e-8);
        EXPECT_NEAR(spin.expectation(roots[k].eigenvector), 0.0, 1e-10);
        EXPECT_NEAR(roots[k].eigenvector.norm(), 1.0, 1e-12);
        // An eigenvector of the Hamiltonian itself, not of a shifted operator.
        Eigen::VectorXd const Hx = sigma_vector(dets, roots[k].eigenvector, data.ints);
        EXPECT_LT((Hx - roots[k].energy * roots[k].eigenvector).norm(), 1e-6);
    }
}

TEST(StringCI, SpinPureTripletsAreTheSpectrumLessTheQuintets) {
    // Water STO-3G with Ms = 1 (6 alpha, 4 beta electrons in 7 orbitals): its
    // spectrum holds one component of every triplet, quintet and septet; the
    // quintets and septets recur in the Ms = 2 space. What the Ms = 2 spectrum does
    // not explain are the triplets.
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    OneThread one;
    auto spectrum = [&](int na, int nb) {
        StringCISpace const s(7, na, nb);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(build_hamiltonian(s.determinants(), data.ints));
        return Eigen::VectorXd(es.eigenvalues());
    };
    Eigen::VectorXd const ms1 = spectrum(6, 4), ms2 = spectrum(7, 3);
    std::vector<double> triplets;
    std::size_t j = 0;
    for (Eigen::Index i = 0; i < ms1.size() && triplets.size() < 3; ++i) {
        while (j < static_cast<std::size_t>(ms2.size()) && ms2[static_cast<Eigen::Index>(j)] < ms1[i] - 1e-8) ++j;
        if (j < static_cast<std::size_t>(ms2.size()) && std::abs(ms2[static_cast<Eigen::Index>(j)] - ms1[i]) < 1e-8)
            ++j;  // a quintet (or higher): matched once
        else
            triplets.push_back(ms1[i]);
    }
    ASSERT_EQ(triplets.size(), 3u);

    StringCISpace const space(7, 6, 4);
    StringSpin const spin(space);
    Eigen::MatrixXd H = build_hamiltonian(space.determinants(), data.ints);
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
    lowest_spin_pure_eigenpairs(spin, H, 3, values, vectors);
    auto const roots =
        solve_string_ci_spin_pure(data.ints, space, 3, DavidsonOptions{300, 12, 1e-12, 1e-8, false});
    ASSERT_EQ(values.size(), 3);
    ASSERT_EQ(roots.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(values[k], triplets[k], 1e-9) << k;
        EXPECT_NEAR(roots[k].energy, triplets[k], 1e-9) << k;
        EXPECT_NEAR(spin.expectation(roots[k].eigenvector), 2.0, 1e-10) << k;
        EXPECT_NEAR(spin.expectation(vectors.col(k)), 2.0, 1e-10) << k;
    }
}

TEST(StringCI, SpinPureRootsStopAtTheStatesTheSpaceHolds) {
    // Two electrons in two orbitals: three singlets among four determinants. The
    // integrals are those of real orbitals (spin-free, (pr|qs) with its eight-fold
    // symmetry), so that S^2 commutes with H.
    auto chem = [](int p, int r, int q, int s) {
        int const a = p + r, b = q + s;  // symmetric in p <-> r, q <-> s and the pairs
        return 0.1 * (1 + a + b) + 0.05 * (p == r) * (q == s) + 0.02 * a * b;
    };
    CIIntegrals ints;
    ints.h_alpha.resize(2, 2);
    ints.h_alpha << -1.2, 0.1, 0.1, -0.4;
    ints.h_beta = ints.h_alpha;
    ints.eri_ab.resize(2, 2, 2, 2);
    ints.eri_aa.resize(2, 2, 2, 2);
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q)
            for (int r = 0; r < 2; ++r)
                for (int s = 0; s < 2; ++s) {
                    ints.eri_ab(p, q, r, s) = chem(p, r, q, s);  // <pq|rs> = (pr|qs)
                    ints.eri_aa(p, q, r, s) = chem(p, r, q, s) - chem(p, s, q, r);
                }
    ints.eri_bb = ints.eri_aa;
    ints.e_nuc = 0.0;
    StringCISpace const space(2, 1, 1);
    StringSpin const spin(space);
    OneThread one;
    Eigen::MatrixXd H = build_hamiltonian(space.determinants(), ints);
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
    lowest_spin_pure_eigenpairs(spin, H, 5, values, vectors);
    ASSERT_EQ(values.size(), 3);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(spin.expectation(vectors.col(k)), 0.0, 1e-12) << k;
    auto const roots = solve_string_ci_spin_pure(ints, space, 5, DavidsonOptions{100, 8, 1e-12, 1e-9, false});
    ASSERT_EQ(roots.size(), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(roots[k].energy, values[k], 1e-9) << k;
}

TEST(StringCI, NonFiniteHamiltonianIsNamedNotAnEigensolverFailure) {
    StringCISpace const space(4, 2, 2);
    StringSpin const spin(space);
    Eigen::MatrixXd H = Eigen::MatrixXd::Identity(space.dimension(), space.dimension());
    H(1, 0) = H(0, 1) = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
    try {
        lowest_spin_pure_eigenpairs(spin, H, 2, values, vectors);
        FAIL() << "a NaN Hamiltonian was diagonalised";
    } catch (std::invalid_argument const& e) {
        EXPECT_NE(std::string(e.what()).find("non-finite"), std::string::npos) << e.what();
    }
}
