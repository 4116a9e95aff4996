// One-particle densities and transition densities of CI vectors from the string
// replacement lists (whole CAS/FCI spaces in string order) and from occupation lookups
// (any other determinant list), through every entry point that takes a determinant
// list, against a plain loop over all determinant pairs; 2-RDMs of string spaces
// against products of excitation-operator matrices; thread-count independence.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ci/analysis_fixtures.hpp"
#include "ci/density_reference.hpp"
#include "ci/detail/density_kernels.hpp"
#include "nivra/ci/natural_orbitals.hpp"
#include "nivra/ci/transition_density.hpp"
#include "nivra/mcscf/multi_root_ci.hpp"
#include "mcscf/detail/sacasscf_core.hpp"
#include "nivra/properties/opdm.hpp"

namespace {

using nivra::ci::Determinant;
using nivra::ci::SpinDensities;

double max_diff(Eigen::MatrixXd const& a, Eigen::MatrixXd const& b) {
    EXPECT_EQ(a.rows(), b.rows());
    EXPECT_EQ(a.cols(), b.cols());
    if (a.rows() != b.rows() || a.cols() != b.cols()) return 1e300;
    return a.size() == 0 ? 0.0 : (a - b).cwiseAbs().maxCoeff();
}

std::vector<double> as_list(Eigen::VectorXd const& v) {
    return std::vector<double>(v.data(), v.data() + v.size());
}

// Two different vectors over n determinants, normalised, with entries of both signs.
Eigen::VectorXd bra_vector(std::size_t n) {
    Eigen::VectorXd c(n);
    for (std::size_t i = 0; i < n; ++i) c(i) = std::sin(1.3 * i + 0.2) + 0.05;
    return c.normalized();
}
Eigen::VectorXd ket_vector(std::size_t n) {
    Eigen::VectorXd c(n);
    for (std::size_t i = 0; i < n; ++i) c(i) = std::cos(0.7 * i * i + 0.4);
    return c.normalized();
}

// Every determinant of full_space within a double replacement of |0..na-1, 0..nb-1>.
std::vector<Determinant> singles_and_doubles(int n, int na, int nb) {
    std::vector<int> a0(na), b0(nb);
    for (int i = 0; i < na; ++i) a0[i] = i;
    for (int i = 0; i < nb; ++i) b0[i] = i;
    Determinant const ref(a0, b0);
    std::vector<Determinant> out;
    for (auto const& d : cia_test::full_space(n, na, nb))
        if (d.count_differences(ref) <= 2) out.push_back(d);
    return out;
}

// The full space in a scrambled order (a fixed stride through the list).
std::vector<Determinant> scrambled(std::vector<Determinant> const& d) {
    std::vector<Determinant> out;
    std::size_t const N = d.size();
    std::size_t stride = 7;
    while (std::__gcd(stride, N) != 1) ++stride;
    for (std::size_t k = 0; k < N; ++k) out.push_back(d[(k * stride + 3) % N]);
    return out;
}

// Determinants whose orbitals straddle the first word boundary: every choice of two
// alpha and one beta electron among orbitals {0, 1, 63, 64, 66}.
std::vector<Determinant> two_word_space() {
    std::vector<int> const orb = {0, 1, 63, 64, 66};
    std::vector<Determinant> out;
    for (auto const& a : cia_test::subsets(5, 2))
        for (int b = 0; b < 5; ++b) out.emplace_back(std::vector<int>{orb[a[0]], orb[a[1]]},
                                                     std::vector<int>{orb[b]});
    return out;
}

struct DensityCase {
    std::string name;
    std::function<std::vector<Determinant>()> dets;
    int n;                        // orbitals of the densities
    int n_electrons;
    bool string_space;            // the list is a whole space in string order
    std::vector<int> orbitals{};  // orbitals in use, when not all of 0 .. n-1
};

std::vector<DensityCase> const kCases = {
    {"closed_shell_5o_2a2b", [] { return cia_test::full_space(5, 2, 2); }, 5, 4, true},
    {"open_shell_6o_3a1b", [] { return cia_test::full_space(6, 3, 1); }, 6, 4, true},
    {"more_beta_5o_1a3b", [] { return cia_test::full_space(5, 1, 3); }, 5, 4, true},
    {"scrambled_5o_2a2b", [] { return scrambled(cia_test::full_space(5, 2, 2)); }, 5, 4, false},
    {"scrambled_open_shell_5o_3a2b", [] { return scrambled(cia_test::full_space(5, 3, 2)); }, 5,
     5, false},
    {"singles_doubles_6o_2a2b", [] { return singles_and_doubles(6, 2, 2); }, 6, 4, false},
    {"orbitals_past_64", two_word_space, 67, 3, false, {0, 1, 63, 64, 66}},
};

class DensityEntryPoints : public ::testing::TestWithParam<DensityCase> {};

TEST_P(DensityEntryPoints, EqualThePairLoop) {
    DensityCase const& k = GetParam();
    std::vector<Determinant> const dets = k.dets();
    int const n = k.n;
    Eigen::VectorXd const b = bra_vector(dets.size());
    Eigen::VectorXd const c = ket_vector(dets.size());
    ASSERT_EQ(nivra::ci::as_string_space(dets).has_value(), k.string_space);

    auto const ref = dens_test::pair_loop_densities(dets, b, c, n, 0.0, k.orbitals);
    auto const ref_bb = dens_test::pair_loop_densities(dets, b, b, n, 0.0, k.orbitals);
    auto const ref_cut = dens_test::pair_loop_densities(dets, b, c, n, 1e-12, k.orbitals);
    auto const ref_bb_cut = dens_test::pair_loop_densities(dets, b, b, n, 1e-12, k.orbitals);
    // Orders of magnitude of the elements are 1: anything above rounding is a fault.
    double const tol = 1e-12;

    // The kernels themselves.
    SpinDensities const d = nivra::ci::spin_rdm1(dets, b.data(), c.data(), n);
    EXPECT_LT(max_diff(d.alpha, ref.alpha), tol);
    EXPECT_LT(max_diff(d.beta, ref.beta), tol);
    SpinDensities const l = nivra::ci::listed_spin_rdm1(dets, b.data(), c.data(), n);
    EXPECT_LT(max_diff(l.alpha, ref.alpha), tol);
    EXPECT_LT(max_diff(l.beta, ref.beta), tol);

    // Transition density: bra rows, ket columns, spin summed.
    Eigen::MatrixXd const T =
        nivra::ci::TransitionDensity::compute_1tdm(as_list(b), as_list(c), dets, n);
    EXPECT_LT(max_diff(T, ref_cut.alpha + ref_cut.beta), tol);

    // Natural-orbital 1-RDMs are indexed (from, to): the transpose.
    nivra::ci::NaturalOrbitalAnalysis const noa(dets, b);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(n, A, B);
    EXPECT_LT(max_diff(A, ref_bb_cut.alpha.transpose()), tol);
    EXPECT_LT(max_diff(B, ref_bb_cut.beta.transpose()), tol);

    // OPDM: both spins, no cut.
    nivra::foundation::OPDM const opdm(as_list(b), dets, n);
    EXPECT_LT(max_diff(opdm.gamma_alpha, ref_bb.alpha), tol);
    EXPECT_LT(max_diff(opdm.gamma_beta, ref_bb.beta), tol);
    EXPECT_EQ(opdm.gamma_alpha, opdm.gamma_alpha.transpose());

    // Multi-root CI: spin summed, D(a, i) for the move i -> a.
    nivra::mcscf::MultiRootCI const mr(1, n, k.n_electrons);
    Eigen::MatrixXd const D = mr.compute_rdm1(b, dets, n);
    EXPECT_LT(max_diff(D, (ref_bb.alpha + ref_bb.beta).transpose()), tol);
}

TEST_P(DensityEntryPoints, KeepOnlyTheOrbitalsAsked) {
    // Fewer orbitals than the determinants use: the densities are the leading block;
    // more: zero rows and columns are added.
    DensityCase const& k = GetParam();
    std::vector<Determinant> const dets = k.dets();
    Eigen::VectorXd const b = bra_vector(dets.size());
    auto const ref = dens_test::pair_loop_densities(dets, b, b, k.n, 1e-12, k.orbitals);
    nivra::ci::NaturalOrbitalAnalysis const noa(dets, b);
    for (int m : {k.n - 2, k.n + 1}) {
        Eigen::MatrixXd A, B;
        noa.build_1rdm(m, A, B);
        Eigen::MatrixXd RA = Eigen::MatrixXd::Zero(m, m), RB = Eigen::MatrixXd::Zero(m, m);
        int const s = std::min(m, k.n);
        RA.topLeftCorner(s, s) = ref.alpha.topLeftCorner(s, s).transpose();
        RB.topLeftCorner(s, s) = ref.beta.topLeftCorner(s, s).transpose();
        EXPECT_LT(max_diff(A, RA), 1e-12) << "n = " << m;
        EXPECT_LT(max_diff(B, RB), 1e-12) << "n = " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Spaces, DensityEntryPoints, ::testing::ValuesIn(kCases),
                         [](auto const& info) { return info.param.name; });

// A pair whose weight lies just under the cut: the natural-orbital density and the
// transition density leave it out on both routes, the OPDM and the multi-root CI
// (which have no cut) keep it.
TEST(DensityKernels, PairCutOnBothRoutes) {
    for (bool in_string_order : {true, false}) {
        std::vector<Determinant> dets = cia_test::full_space(4, 2, 1);
        if (!in_string_order) std::reverse(dets.begin(), dets.end());
        ASSERT_EQ(nivra::ci::as_string_space(dets).has_value(), in_string_order);
        // |0 1, 0> and |0 2, 0> (alpha 1 -> 2, no orbital between: sign +1).
        auto pos = [&dets](Determinant const& d) {
            return std::find(dets.begin(), dets.end(), d) - dets.begin();
        };
        Eigen::VectorXd c = Eigen::VectorXd::Zero(dets.size());
        c(pos(Determinant({0, 1}, {0}))) = 1.0;
        c(pos(Determinant({0, 2}, {0}))) = 9e-13;
        nivra::ci::NaturalOrbitalAnalysis const noa(dets, c);
        Eigen::MatrixXd A, B;
        noa.build_1rdm(4, A, B);
        EXPECT_EQ(A(1, 2), 0.0);
        EXPECT_EQ(A(2, 1), 0.0);
        Eigen::MatrixXd const T =
            nivra::ci::TransitionDensity::compute_1tdm(as_list(c), as_list(c), dets, 4);
        EXPECT_EQ(T(1, 2), 0.0);
        nivra::foundation::OPDM const opdm(as_list(c), dets, 4);
        EXPECT_EQ(opdm.gamma_alpha(1, 2), 9e-13);
        EXPECT_EQ(opdm.gamma_alpha(2, 1), 9e-13);
        nivra::mcscf::MultiRootCI const mr(1, 4, 3);
        EXPECT_EQ(mr.compute_rdm1(c, dets, 4)(2, 1), 9e-13);
    }
}

// A single determinant in rotated orbitals, expanded over an open-shell string space:
// its spin densities are the projectors onto the occupied rotated orbitals.
TEST(DensityKernels, RotatedDeterminantGivesProjectors) {
    int const n = 7, na = 3, nb = 2;
    std::vector<Determinant> const dets = cia_test::full_space(n, na, nb);
    Eigen::MatrixXd const Ua = cia_test::orthogonal(n, 0.41);
    Eigen::MatrixXd const Ub = cia_test::orthogonal(n, 1.17);
    Eigen::VectorXd const c = cia_test::rotated_determinant(dets, Ua, Ub);
    ASSERT_NEAR(c.norm(), 1.0, 1e-12);
    Eigen::MatrixXd const Pa = Ua.leftCols(na) * Ua.leftCols(na).transpose();
    Eigen::MatrixXd const Pb = Ub.leftCols(nb) * Ub.leftCols(nb).transpose();
    std::vector<Determinant> const shuffled = scrambled(dets);
    Eigen::VectorXd cs(c.size());
    for (std::size_t k = 0; k < dets.size(); ++k)
        cs(k) = c(std::find(dets.begin(), dets.end(), shuffled[k]) - dets.begin());
    using Route = std::pair<std::vector<Determinant> const*, Eigen::VectorXd const*>;
    for (auto const& [list, v] : {Route{&dets, &c}, Route{&shuffled, &cs}}) {
        SpinDensities const d = nivra::ci::spin_rdm1(*list, v->data(), v->data(), n);
        EXPECT_LT(max_diff(d.alpha, Pa), 1e-12);
        EXPECT_LT(max_diff(d.beta, Pb), 1e-12);
    }
    nivra::mcscf::CASDeterminantSpace const space(n, na + nb, na - nb + 1, "test");
    EXPECT_LT(max_diff(space.rdm1(c), Pa + Pb), 1e-12);
}

TEST(DensityKernels, RecognisesWholeStringSpacesOnly) {
    std::vector<Determinant> const full = cia_test::full_space(6, 3, 2);
    auto space = nivra::ci::as_string_space(full);
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ(space->n_orb(), 6);
    EXPECT_EQ(space->alpha().n_elec(), 3);
    EXPECT_EQ(space->beta().n_elec(), 2);

    // Equal occupations stored with an extra zero word are the same determinants.
    std::vector<Determinant> padded;
    for (auto const& d : full) {
        auto a = d.alpha_bits(), b = d.beta_bits();
        a.push_back(0);
        padded.emplace_back(a, b);
    }
    EXPECT_TRUE(nivra::ci::as_string_space(padded).has_value());

    struct Miss {
        std::string what;
        std::vector<Determinant> dets;
    };
    std::vector<Determinant> swapped = full;
    std::swap(swapped[4], swapped[5]);
    std::vector<Determinant> repeated = full;
    repeated[7] = repeated[6];
    std::vector<Determinant> truncated(full.begin(), full.end() - 1);
    std::vector<Determinant> other_counts = full;
    other_counts[3] = Determinant({0, 1}, {0, 1});
    std::vector<Miss> const misses = {
        {"two neighbours swapped", swapped},
        {"one determinant repeated", repeated},
        {"last one missing", truncated},
        {"one with other electron counts", other_counts},
        {"no electrons", {Determinant({}, {})}},
        {"empty list", {}},
    };
    for (auto const& m : misses)
        EXPECT_FALSE(nivra::ci::as_string_space(m.dets).has_value()) << m.what;
}

TEST(DensityKernels, EmptyListsAndNoElectrons) {
    double const one = 1.0;
    for (auto const& dets : {std::vector<Determinant>{}, std::vector<Determinant>{Determinant({}, {})}}) {
        SpinDensities const d = nivra::ci::spin_rdm1(dets, &one, &one, 3);
        EXPECT_EQ(d.alpha, Eigen::MatrixXd::Zero(3, 3));
        EXPECT_EQ(d.beta, Eigen::MatrixXd::Zero(3, 3));
    }
    nivra::ci::DeterminantIndex const empty(std::vector<Determinant>{});
    uint64_t const none = 0;
    EXPECT_EQ(empty.string_id(true, &none), -1);
    EXPECT_EQ(empty.find(0, 0), -1);
}

TEST(DensityKernels, DuplicatesAndMixedElectronCountsInAList) {
    // A determinant listed twice pairs with itself and its copy; determinants with
    // other electron counts pair with nothing.
    std::vector<Determinant> dets = cia_test::full_space(4, 2, 2);
    dets.push_back(dets[5]);
    dets.push_back(Determinant({0, 1, 2}, {0}));
    dets.push_back(Determinant({0}, {0, 1}));
    Eigen::VectorXd const b = bra_vector(dets.size());
    Eigen::VectorXd const c = ket_vector(dets.size());
    auto const ref = dens_test::pair_loop_densities(dets, b, c, 4);
    SpinDensities const d = nivra::ci::spin_rdm1(dets, b.data(), c.data(), 4);
    EXPECT_LT(max_diff(d.alpha, ref.alpha), 1e-12);
    EXPECT_LT(max_diff(d.beta, ref.beta), 1e-12);
}

// 2-RDM of a string space, Gamma(tu, vw) = <E_tu E_vw> - delta_uv <E_tw>, weighted
// over two vectors, against products of the excitation-operator matrices.
TEST(DensityKernels, WeightedTwoParticleDensity) {
    int const n = 4, na = 2, nb = 1;
    std::vector<Determinant> const dets = cia_test::full_space(n, na, nb);
    auto space = nivra::ci::as_string_space(dets);
    ASSERT_TRUE(space.has_value());
    std::vector<Eigen::VectorXd> const v = {bra_vector(dets.size()), ket_vector(dets.size())};
    std::vector<double> const w = {0.3, 0.7};
    Eigen::MatrixXd gamma, Gamma;
    nivra::ci::string_weighted_rdm12(*space, v, w, gamma, Gamma);
    std::vector<Eigen::MatrixXd> E(n * n);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) E[p * n + q] = dens_test::excitation_operator(dets, p, q);
    auto average = [&](auto const& f) { return w[0] * f(v[0]) + w[1] * f(v[1]); };
    for (int t = 0; t < n; ++t)
        for (int u = 0; u < n; ++u) {
            EXPECT_NEAR(gamma(t, u),
                        average([&](Eigen::VectorXd const& x) { return x.dot(E[t * n + u] * x); }),
                        1e-12);
            for (int x = 0; x < n; ++x)
                for (int y = 0; y < n; ++y) {
                    double expect = average([&](Eigen::VectorXd const& z) {
                        return z.dot(E[t * n + u] * (E[x * n + y] * z));
                    });
                    if (u == x)
                        expect -= average(
                            [&](Eigen::VectorXd const& z) { return z.dot(E[t * n + y] * z); });
                    EXPECT_NEAR(Gamma(t * n + u, x * n + y), expect, 1e-12);
                }
        }
}

// A sparse list (closed shells and the single replacements of one spin on them: 210
// alpha and 210 beta strings, 5250 determinants, so most string pairs are absent) has
// the densities of the whole space with zeros at the missing determinants.
TEST(DensityKernels, SparseListsHaveTheirWholeSpaceDensities) {
    int const n = 10, k = 4;
    std::vector<Determinant> const full = cia_test::full_space(n, k, k);
    std::vector<Determinant> sparse;
    for (auto const& d : full) {
        auto const [la, lb] = d.excitation_level(Determinant(d.alpha_occupations(), d.alpha_occupations()));
        if (la == 0 && lb <= 1) sparse.push_back(d);
    }
    sparse = scrambled(sparse);
    ASSERT_EQ(sparse.size(), 5250u);
    Eigen::VectorXd const b = bra_vector(sparse.size());
    Eigen::VectorXd const c = ket_vector(sparse.size());
    std::unordered_map<Determinant, Eigen::Index> position;
    for (std::size_t i = 0; i < full.size(); ++i) position.emplace(full[i], i);
    Eigen::VectorXd bf = Eigen::VectorXd::Zero(full.size()), cf = bf;
    for (std::size_t i = 0; i < sparse.size(); ++i) {
        Eigen::Index const at = position.at(sparse[i]);
        bf(at) = b(i);
        cf(at) = c(i);
    }
    auto const space = nivra::ci::as_string_space(full);
    ASSERT_TRUE(space.has_value());
    SpinDensities const ref = nivra::ci::string_spin_rdm1(*space, bf.data(), cf.data());
    SpinDensities const d = nivra::ci::spin_rdm1(sparse, b.data(), c.data(), n);
    EXPECT_LT(max_diff(d.alpha, ref.alpha), 1e-12);
    EXPECT_LT(max_diff(d.beta, ref.beta), 1e-12);
    EXPECT_GT(d.beta.cwiseAbs().maxCoeff(), 1e-3);
}

// Results do not depend on the thread count, on either route, and the two routes agree
// on a 63,504-determinant space.
TEST(DensityKernels, ThreadCountIndependent) {
    std::vector<Determinant> const dets = cia_test::full_space(10, 5, 5);
    std::vector<Determinant> const shuffled = scrambled(dets);
    Eigen::VectorXd const b = bra_vector(dets.size());
    Eigen::VectorXd const c = ket_vector(dets.size());
    int const saved = omp_get_max_threads();
    auto run = [&](int threads, std::vector<Determinant> const& list) {
        omp_set_num_threads(threads);
        return nivra::ci::spin_rdm1(list, b.data(), c.data(), 10);
    };
    SpinDensities const s1 = run(1, dets), s4 = run(4, dets);
    SpinDensities const l1 = run(1, shuffled), l4 = run(4, shuffled);
    omp_set_num_threads(saved);
    EXPECT_EQ(s1.alpha, s4.alpha);
    EXPECT_EQ(s1.beta, s4.beta);
    EXPECT_EQ(l1.alpha, l4.alpha);
    EXPECT_EQ(l1.beta, l4.beta);
    SpinDensities const l = nivra::ci::listed_spin_rdm1(dets, b.data(), c.data(), 10);
    EXPECT_LT(max_diff(l.alpha, s1.alpha), 1e-12);
    EXPECT_LT(max_diff(l.beta, s1.beta), 1e-12);
}

}  // namespace
