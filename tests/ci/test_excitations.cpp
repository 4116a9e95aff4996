/*
 * Checks the generators of connected determinants, which hand every excitation to a callback,
 * against explicit lists and closed counting formulas. Singles are produced in one pass and
 * doubles in a second, each with its own copy of the callable, so the order of reports and the
 * handling of callback state are both part of what is tested. The last test covers the separate
 * triples functions, which report orbital indices by spin, and the helper that fills the lowest
 * orbitals.
 */
#include <gtest/gtest.h>

#include <set>

#include "nivra/ci/excitations.hpp"

using nivra::ci::Determinant;
using nivra::ci::GeneratedExcitation;

namespace {

// Keeps the reports in the order they arrive, since the tests below index into the result.
std::vector<GeneratedExcitation> collect_all(Determinant const& d, int n) {
    std::vector<GeneratedExcitation> out;
    nivra::ci::generate_connected_excitations(
        d, n, [&out](GeneratedExcitation const& e) { out.push_back(e); });
    return out;
}

}  // namespace

TEST(Excitations, TwoElectronsInTwoOrbitals) {
    auto ex = collect_all(Determinant({0}, {0}), 2);
    // One alpha single, one beta single and one mixed double, in that order. Neither spin has two
    // electrons, so no same-spin double exists.
    ASSERT_EQ(ex.size(), 3u);
    EXPECT_EQ(ex[0].determinant, Determinant({1}, {0}));
    EXPECT_TRUE(ex[0].alpha1);
    // A single has no second move, which is marked by -1 in j and b.
    EXPECT_EQ(ex[0].j, -1);
    EXPECT_EQ(ex[0].b, -1);
    EXPECT_EQ(ex[1].determinant, Determinant({0}, {1}));
    EXPECT_FALSE(ex[1].alpha1);
    EXPECT_EQ(ex[2].determinant, Determinant({1}, {1}));
    EXPECT_EQ(ex[2].level, 2);
    // In a mixed double i goes with a and j with b: alpha 0 -> 1 and beta 0 -> 1. The same orbital
    // may appear in both pairs because the spins differ.
    EXPECT_EQ((std::vector<int>{ex[2].i, ex[2].j, ex[2].a, ex[2].b}), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_TRUE(ex[2].alpha1);
    EXPECT_FALSE(ex[2].alpha2);
    EXPECT_EQ(nivra::ci::count_connected_excitations(Determinant({0}, {0}), 2), 3);
}

TEST(Excitations, SameSpinOrderTable) {
    auto ex = collect_all(Determinant({0, 1}, {}), 4);
    std::vector<std::vector<int>> singles, doubles;
    for (auto const& e : ex) {
        if (e.level == 1)
            singles.push_back({e.i, e.a});
        else
            doubles.push_back({e.i, e.j, e.a, e.b});
    }
    // The occupied orbital is the outer loop and the empty one the inner.
    EXPECT_EQ(singles, (std::vector<std::vector<int>>{{0, 2}, {0, 3}, {1, 2}, {1, 3}}));
    EXPECT_EQ(doubles, (std::vector<std::vector<int>>{{0, 1, 2, 3}}));
}

TEST(Excitations, EveryConnectedDeterminantOnceAndCountMatches) {
    struct Case {
        std::vector<int> a, b;
        int n;
    };
    // The first case has 3 x 3 + 2 x 4 = 17 singles, 9 alpha-alpha, 6 beta-beta and 9 x 8 = 72
    // mixed doubles, 104 in all. The third has no empty orbitals and the last no electrons, so
    // both must report nothing.
    for (Case c : {Case{{0, 1, 2}, {0, 1}, 6}, Case{{0, 2}, {1, 3}, 5}, Case{{0, 1}, {0, 1}, 2},
                   Case{{}, {0}, 3}, Case{{}, {}, 0}}) {
        Determinant d(c.a, c.b);
        auto ex = collect_all(d, c.n);
        EXPECT_EQ(static_cast<int>(ex.size()), nivra::ci::count_connected_excitations(d, c.n));
        std::set<Determinant> seen;
        for (auto const& e : ex) {
            // A repeated determinant makes insert return false. With the size check above, this
            // shows that the count is reached without duplicates.
            EXPECT_TRUE(seen.insert(e.determinant).second) << e.determinant.to_string();
            int const level = e.determinant.count_differences(d);
            EXPECT_EQ(level, e.level);
            EXPECT_EQ(e.determinant.n_alpha(), d.n_alpha());  // counts copied
            // Ordered pairs keep a same-spin double from being reported again with i and j or a
            // and b exchanged. Mixed doubles need no such rule.
            if (e.level == 2 && e.alpha1 == e.alpha2) {
                EXPECT_LT(e.i, e.j);
                EXPECT_LT(e.a, e.b);
            }
        }
    }
}

TEST(Excitations, SeparateCallableCopiesForSinglesAndDoubles) {
    // State held by value is not shared between the two passes; by reference it is.
    int by_ref = 0;
    // total keeps the highest value any copy reaches. A single copy used for both passes would
    // count two singles and one double and leave 3.
    struct Counter {
        int* total;
        int own = 0;
        void operator()(GeneratedExcitation const&) {
            ++own;
            *total = std::max(*total, own);
        }
    };
    nivra::ci::generate_connected_excitations(Determinant({0}, {0}), 2, Counter{&by_ref});
    EXPECT_EQ(by_ref, 2);  // two singles, then a fresh copy counts one double
    // An empty callable fails only when there is something to report.
    EXPECT_NO_THROW(nivra::ci::generate_connected_excitations(Determinant({0, 1}, {0, 1}), 2,
                                                              nivra::ci::ExcitationCallback{}));
    // Here there are singles to report, so the empty std::function is invoked and throws.
    EXPECT_THROW(nivra::ci::generate_connected_excitations(Determinant({0}, {0}), 2,
                                                           nivra::ci::ExcitationCallback{}),
                 std::bad_function_call);
}

TEST(Excitations, TriplesTable) {
    using nivra::integration::count_triple_excitations;
    EXPECT_EQ(count_triple_excitations(3, 3), 1u);
    // C(4,3) x C(5,3) = 4 x 10 = 40; fewer than three orbitals on either side gives zero.
    EXPECT_EQ(count_triple_excitations(4, 5), 40u);
    EXPECT_EQ(count_triple_excitations(2, 10), 0u);
    EXPECT_EQ(count_triple_excitations(10, 2), 0u);

    std::vector<std::vector<int>> got;
    Determinant d({1, 3, 5, 7}, {0, 2, 4});
    // Only the first three of the four occupied alpha orbitals serve as holes. The indices a < b <
    // c run over 0 to 3 whatever d occupies, giving C(4,3) = 4 triples.
    nivra::integration::generate_triples_alpha(d, 3, 4,
                                               [&](nivra::integration::TripleExcitation const& t) {
                                                   EXPECT_TRUE(t.same_spin);
                                                   got.push_back({t.i, t.j, t.k, t.a, t.b, t.c});
                                               });
    EXPECT_EQ(got, (std::vector<std::vector<int>>{{1, 3, 5, 0, 1, 2},
                                                  {1, 3, 5, 0, 1, 3},
                                                  {1, 3, 5, 0, 2, 3},
                                                  {1, 3, 5, 1, 2, 3}}));
    int beta_count = 0;
    // Beta has exactly three electrons, in 0, 2 and 4, so the holes never change and C(5,3) = 10
    // calls are expected.
    nivra::integration::generate_triples_beta(
        d, 3, 5, [&](nivra::integration::TripleExcitation const& t) {
            EXPECT_EQ(t.i, 0);
            EXPECT_EQ(t.k, 4);
            ++beta_count;
        });
    EXPECT_EQ(static_cast<uint64_t>(beta_count), count_triple_excitations(3, 5));

    EXPECT_EQ(nivra::integration::build_hf_determinant(2, 1), Determinant({0, 1}, {0}));
    // A negative count fills nothing, just as zero does.
    auto empty = nivra::integration::build_hf_determinant(0, -1);
    EXPECT_EQ(empty.n_alpha() + empty.n_beta(), 0);
}
