/*
 * Checks the bit-string determinant class through small hand-worked tables: how orbital lists
 * become 64-bit words, then phases, excitation levels, ordering, text and hash. Each spin has its
 * own word vector and its own electron count, and the two are not tied together: excitations copy
 * the counts, and words once added stay. Several tests therefore build one occupation with and
 * without a trailing zero word by moving an electron from orbital 70 to 1. Equality and ordering
 * see the difference, while the hash and the excitation level do not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "nivra/ci/determinant.hpp"

using nivra::ci::Determinant;

namespace {

using Words = std::vector<uint64_t>;

struct LayoutCase {
    const char* name;
    std::vector<int> alpha;
    std::vector<int> beta;
    Words alpha_words;
    Words beta_words;
    // The counts are listed apart from the words because they can disagree: {2, 2} sets one bit
    // (word 4) but counts two electrons.
    int n_alpha;
    int n_beta;
};

}  // namespace

TEST(Determinant, WordLayoutTable) {
    // Orbital p is bit p % 64 of word p / 64, so 70 becomes bit 6 of word 1. The list {5, 1} gives
    // 32 + 2 = 0x22. An empty list still stores one zero word.
    std::vector<LayoutCase> cases = {
        {"two alpha one beta", {0, 1}, {0}, {3}, {1}, 2, 1},
        {"orbital 70 adds a word", {70}, {}, {0, uint64_t(1) << 6}, {0}, 1, 0},
        {"orbital 63 stays in word 0", {63}, {}, {uint64_t(1) << 63}, {0}, 1, 0},
        {"orbital 64 is bit 0 of word 1", {}, {64}, {0}, {0, 1}, 0, 1},
        {"repeated index counts twice", {2, 2}, {}, {4}, {0}, 2, 0},
        {"order of the list is irrelevant", {5, 1}, {3, 0}, {0x22}, {0x9}, 2, 2},
        {"empty", {}, {}, {0}, {0}, 0, 0},
    };
    for (auto const& c : cases) {
        Determinant d(c.alpha, c.beta);
        EXPECT_EQ(d.alpha_bits(), c.alpha_words) << c.name;
        EXPECT_EQ(d.beta_bits(), c.beta_words) << c.name;
        EXPECT_EQ(d.n_alpha(), c.n_alpha) << c.name;
        EXPECT_EQ(d.n_beta(), c.n_beta) << c.name;
    }
    Determinant def;
    EXPECT_EQ(def.alpha_bits(), Words{0});
    EXPECT_EQ(def.beta_bits(), Words{0});
    EXPECT_EQ(def.n_alpha(), 0);
}

TEST(Determinant, FromWordsCountsPopulation) {
    // Words are taken as they stand, so the empty beta vector stays empty instead of gaining a
    // zero word. The alpha count comes from the bits: three in 0b1011 plus orbital 64.
    Determinant d(Words{0b1011, 1}, Words{});
    EXPECT_EQ(d.n_alpha(), 4);
    EXPECT_EQ(d.n_beta(), 0);
    EXPECT_TRUE(d.beta_bits().empty());
    EXPECT_EQ(d.alpha_occupations(), (std::vector<int>{0, 1, 3, 64}));

    Determinant e(Words{}, Words{});
    EXPECT_EQ(e.n_alpha(), 0);
    for (int p : {0, 1, 63, 64, 200}) {
        EXPECT_FALSE(e.is_occupied(p, true));
        EXPECT_FALSE(e.is_occupied(p, false));
    }
}

TEST(Determinant, BitOperationsBeyondStoredWords) {
    Determinant d({1}, {});
    Words w = d.alpha_bits();
    // Bit 130 lies in word 2, which is not stored. Clearing it must leave the length alone, while
    // setting it grows the vector to three words.
    d.clear_bit(w, 130);
    EXPECT_EQ(w, Words{2});
    EXPECT_FALSE(d.check_bit(w, 130));
    d.set_bit(w, 130);
    EXPECT_EQ(w.size(), 3u);
    EXPECT_TRUE(d.check_bit(w, 130));
    d.clear_bit(w, 130);
    EXPECT_EQ(w.size(), 3u);  // words are never removed
    EXPECT_EQ(Determinant::popcount(0xF0F0ULL), 8);
}

TEST(Determinant, PhaseTable) {
    struct Case {
        std::vector<int> alpha;
        int i, a;
        int expected;
    };
    // The phase is -1 to the number of occupied orbitals strictly between i and a. For {0, 65} and
    // 0 -> 130 only 65 lies between, giving -1; with {0, 65, 100} there are two, giving +1.
    std::vector<Case> cases = {
        {{0, 1, 2, 5}, 3, 3, 1},  // equal indices
        {{0, 1, 2, 5}, 2, 3, 1},  // adjacent
        {{0, 1, 2, 5}, 0, 5, 1},  // orbitals 1 and 2 between
        {{0, 1, 5}, 0, 5, -1},    // only orbital 1 between
        {{0, 1, 5}, 5, 0, -1},    // symmetric in its arguments
        {{0, 1, 2}, 0, 3, 1},     // the end points are never counted
        {{0, 1}, 0, 3, -1},
        {{0, 65, 100}, 0, 130, 1},  // across words
        {{0, 65}, 0, 130, -1},
        {{0}, 0, 500, 1},  // beyond the stored words everything is empty
    };
    for (auto const& c : cases) {
        Determinant d(c.alpha, {});
        EXPECT_EQ(d.phase(c.i, c.a, true), c.expected) << c.i << "->" << c.a;
        // The beta string is empty: every beta phase is +1.
        EXPECT_EQ(d.phase(c.i, c.a, false), 1);
    }
}

TEST(Determinant, ExtraZeroWordIsVisibleToEquality) {
    // Emptying orbital 70 leaves its word behind, so the alpha words are {3, 0} against {3} for
    // the plain determinant.
    Determinant moved = Determinant({0, 70}, {}).single_excite(70, 1, true);
    Determinant plain({0, 1}, {});
    EXPECT_EQ(moved.alpha_bits().size(), 2u);
    EXPECT_EQ(moved.alpha_occupations(), plain.alpha_occupations());
    EXPECT_NE(moved, plain);
    // Canonical words drop trailing zeros but keep at least one word, so code that must match by
    // occupation can compare these.
    EXPECT_EQ(nivra::ci::canonical_words(moved.alpha_bits()), plain.alpha_bits());
    EXPECT_EQ(nivra::ci::canonical_words(Words{}), Words{0});
}

TEST(Determinant, ExcitationLevelsAndCounts) {
    Determinant ref({0, 1}, {0, 1});
    Determinant s = ref.single_excite(1, 3, true);
    // The arguments run i, j, a, b: alpha moves 0 -> 2 and beta 1 -> 3.
    Determinant d = ref.double_excite(0, 1, 2, 3, true, false);
    EXPECT_EQ(s.excitation_level(ref), std::make_pair(1, 0));
    EXPECT_EQ(s.count_differences(ref), 1);
    EXPECT_EQ(d.excitation_level(ref), std::make_pair(1, 1));
    EXPECT_EQ(d.count_differences(ref), 2);
    EXPECT_EQ(d.n_alpha(), 2);  // counts copied, not recomputed
    EXPECT_EQ(d.alpha_occupations(), (std::vector<int>{1, 2}));
    EXPECT_EQ(d.beta_occupations(), (std::vector<int>{0, 3}));
    // One extra alpha electron: odd XOR population halves downward.
    Determinant extra({0, 1, 2}, {0, 1});
    // Level (0, 0) therefore does not prove two determinants equal when their electron counts
    // differ.
    EXPECT_EQ(extra.excitation_level(ref), std::make_pair(0, 0));
    // Missing words count as zero.
    Determinant far({0, 70}, {0, 1});
    EXPECT_EQ(far.excitation_level(ref), std::make_pair(1, 0));
}

TEST(Determinant, OrderingTable) {
    EXPECT_TRUE(Determinant({0}, {}) < Determinant({1}, {}));
    // Words compare as numbers: {0, 1} is 3 and {2} is 4.
    EXPECT_TRUE(Determinant({0, 1}, {}) < Determinant({2}, {}));
    EXPECT_FALSE(Determinant({2}, {}) < Determinant({0, 1}, {}));
    EXPECT_TRUE(Determinant({0}, {0}) < Determinant({0}, {1}));  // beta decides
    // A determinant is not less than itself, as std::sort and std::set require.
    EXPECT_FALSE(Determinant({0}, {1}) < Determinant({0}, {1}));
    // A proper prefix is smaller: {1} < {1, 0} in words.
    Determinant longer = Determinant({0, 70}, {}).single_excite(70, 1, true);
    EXPECT_TRUE(Determinant({0, 1}, {}) < longer);
    // Unsigned comparison: bit 63 is the largest word.
    EXPECT_TRUE(Determinant({62}, {}) < Determinant({63}, {}));
    std::vector<Determinant> v = {Determinant({2}, {}), Determinant({0}, {1}),
                                  Determinant({0}, {0}), Determinant({1}, {})};
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v[0], Determinant({0}, {0}));
    EXPECT_EQ(v[1], Determinant({0}, {1}));
    EXPECT_EQ(v[3], Determinant({2}, {}));
}

TEST(Determinant, TextForm) {
    EXPECT_EQ(Determinant({0, 1}, {0}).to_string(), "|A:0 1  B:0 >");
    EXPECT_EQ(Determinant({}, {}).to_string(), "|A: B:>");
    EXPECT_EQ(Determinant({64}, {}).to_string(), "|A:64  B:>");
}

TEST(Determinant, HashValues) {
    std::hash<Determinant> h;
    // The value is pinned, so a change to the hash formula fails here. The next check is the same
    // number in hexadecimal.
    EXPECT_EQ(h(Determinant({0}, {0})), 175247758542ULL);
    EXPECT_EQ(h(Determinant({0}, {0})), 0x28CD9494CEULL);
    EXPECT_EQ(h(Determinant({}, {})), 0u);
    // Depends on occupations only, not on the word count or the counts.
    Determinant longer = Determinant({0, 70}, {0}).single_excite(70, 1, true);
    EXPECT_EQ(h(longer), h(Determinant({0, 1}, {0})));
    // Alpha and beta are told apart.
    EXPECT_NE(h(Determinant({1}, {})), h(Determinant({}, {1})));

    std::unordered_map<Determinant, int> index;
    index[Determinant({0, 1}, {0})] = 7;
    EXPECT_EQ(index.count(Determinant({1, 0}, {0})), 1u);
    // The equal hash only leads to the same bucket; the final comparison with == rejects the key.
    // Canonicalise the words before lookup if occupation alone should match.
    EXPECT_EQ(index.count(longer), 0u);  // equality sees the extra word
}
