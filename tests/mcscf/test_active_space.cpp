/*
 * Checks the bookkeeping that comes before a multiconfigurational calculation: how orbitals and
 * electrons are split into inactive, active and virtual blocks, the default settings and empty
 * result, and the enumeration of orbital subsets. Valid spaces are compared count by count, and
 * refused ones by their exact error text through a table of callables. The subset lists are
 * checked against a small table and then by general properties on a larger case. The tests share
 * no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "nivra/mcscf/active_space.hpp"
#include "nivra/mcscf/combinations.hpp"
#include "nivra/mcscf/sacas_records.hpp"

using nivra::mcscf::ActiveSpace;
using nivra::mcscf::enumerate_combinations;
using test_support::thrown_text;

namespace {

// Same order as the arguments of the ActiveSpace constructor: inactive, active, virtual, active
// electrons.
struct Counts {
    int inactive, active, virt, elec;
};

void expect_counts(ActiveSpace const& s, Counts c) {
    EXPECT_EQ(s.n_inactive(), c.inactive);
    EXPECT_EQ(s.n_active(), c.active);
    EXPECT_EQ(s.n_virtual(), c.virt);
    EXPECT_EQ(s.n_elec_active(), c.elec);
}

}  // namespace

TEST(ActiveSpace, CasMakerFillsTheBlocksAroundTheActiveOrbitals) {
    // Two of ten electrons are active, so (10 - 2) / 2 = 4 orbitals are inactive and 10 - 4 - 2 =
    // 4 are virtual. The index blocks follow each other without gaps.
    ActiveSpace s = ActiveSpace::CAS(2, 2, 10, 10);
    expect_counts(s, {4, 2, 4, 2});
    EXPECT_EQ(s.to_string(), "CAS(2,2)");
    EXPECT_EQ(s.inactive_indices(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(s.active_indices(), (std::vector<int>{4, 5}));
    EXPECT_EQ(s.virtual_indices(), (std::vector<int>{6, 7, 8, 9}));
}

TEST(ActiveSpace, FrozenMakerMakesEveryOtherElectronActive) {
    // Here the first argument counts frozen orbitals, not active electrons: 8 - 2 * 2 = 4
    // electrons stay active and 10 - 2 - 4 = 4 orbitals are virtual.
    expect_counts(ActiveSpace::CAS_Frozen(2, 4, 10, 8), {2, 4, 4, 4});
}

// The callable delays the construction, so the exception is raised inside the test body and not
// while the table is built.
struct RejectCase {
    std::string name;
    std::function<void()> make;
    std::string text;
};

class ActiveSpaceRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ActiveSpaceRejects, WithTheFixedText) {
    EXPECT_EQ(thrown_text<std::runtime_error>(GetParam().make), GetParam().text);
}

// Each case breaks one rule. CAS(3, 2, 10, 10) leaves 7 core electrons, an odd number; CAS(2, 8,
// 10, 10) needs 4 + 8 = 12 of 10 orbitals; CAS(6, 2, 10, 10) passes the room check but puts 6
// electrons where 2 orbitals hold 4. CAS_Frozen(5, 2, 10, 8) would freeze 10 of 8 electrons.
INSTANTIATE_TEST_SUITE_P(
    Makers, ActiveSpaceRejects,
    ::testing::Values(
        RejectCase{"OddCore", [] { ActiveSpace::CAS(3, 2, 10, 10); },
                   "CAS: core electrons must be even (closed-shell core)"},
        RejectCase{"TooManyElectrons", [] { ActiveSpace::CAS(12, 2, 10, 10); },
                   "CAS electrons > total electrons"},
        RejectCase{"TooManyOrbitals", [] { ActiveSpace::CAS(2, 12, 10, 10); },
                   "CAS orbitals > total orbitals"},
        RejectCase{"NoRoomForVirtuals", [] { ActiveSpace::CAS(2, 8, 10, 10); },
                   "CAS: not enough orbitals for requested active space"},
        RejectCase{"CasOverfilled", [] { ActiveSpace::CAS(6, 2, 10, 10); },
                   "Invalid active space: CAS(6,2) (n_inact=2, n_virt=6)"},
        RejectCase{"ConstructorOverfilled", [] { ActiveSpace(0, 1, 0, 3); },
                   "Invalid active space: CAS(3,1) (n_inact=0, n_virt=0)"},
        RejectCase{"NegativeCount", [] { ActiveSpace(0, 2, -1, 2); },
                   "Invalid active space: CAS(2,2) (n_inact=0, n_virt=-1)"},
        RejectCase{"FrozenTooMany", [] { ActiveSpace::CAS_Frozen(5, 2, 10, 8); },
                   "CAS_Frozen: Frozen electrons exceed total electrons"},
        RejectCase{"FrozenNoRoom", [] { ActiveSpace::CAS_Frozen(2, 9, 10, 8); },
                   "CAS_Frozen: Not enough orbitals for requested active space"}),
    [](auto const& info) { return info.param.name; });

TEST(ActiveSpace, DefaultIsTheValidEmptySpace) {
    ActiveSpace s;
    EXPECT_TRUE(s.is_valid());
    EXPECT_EQ(s.to_string(), "CAS(0,0)");
    EXPECT_TRUE(s.inactive_indices().empty());
    EXPECT_TRUE(s.active_indices().empty());
    EXPECT_TRUE(s.virtual_indices().empty());
}

TEST(ActiveSpace, FullyOccupiedActiveSpaceIsValid) {
    // Four electrons in two orbitals is the upper limit, and the limit itself is allowed.
    EXPECT_NO_THROW(ActiveSpace(1, 2, 3, 4));
}

TEST(ActiveSpace, SetActiveIndicesMovesTheActiveBlock) {
    ActiveSpace s(1, 2, 7, 2);
    s.set_active_indices({3, 4, 5}, 4);
    // The lowest index, 3, becomes the inactive count. The virtual count stays at 7, so the total
    // grows from 10 to 13 orbitals.
    expect_counts(s, {3, 3, 7, 4});

    EXPECT_EQ(thrown_text<std::runtime_error>([&] { s.set_active_indices({}, 2); }),
              "Active indices cannot be empty");
    // An empty list is refused before anything is assigned, so the earlier counts survive.
    expect_counts(s, {3, 3, 7, 4});

    // A negative index is caught only by the validity check after the assignment, so the object
    // keeps the refused values; a caller that catches this must not go on using it.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { s.set_active_indices({-1}, 0); }),
              "Invalid active space: CAS(0,1) (n_inact=-1, n_virt=7)");
    EXPECT_EQ(s.n_inactive(), -1);  // assigned before the check
}

TEST(SACASConfig, Defaults) {
    nivra::mcscf::SACASConfig c;
    EXPECT_EQ(c.n_states, 1);
    EXPECT_TRUE(c.weights.empty());
    EXPECT_EQ(c.max_iter, 100);
    EXPECT_EQ(c.e_thresh, 1e-8);
    EXPECT_EQ(c.grad_thresh, 1e-5);
    EXPECT_EQ(c.cholesky_thresh, 1e-6);
    EXPECT_EQ(c.print_level, 1);
    EXPECT_EQ(c.rotation_damping, 0.5);
    EXPECT_EQ(c.shift, 0.0);
}

TEST(SACASConfig, SetEqualWeightsReplacesTheList) {
    nivra::mcscf::SACASConfig c;
    c.set_equal_weights(3);
    EXPECT_EQ(c.n_states, 3);
    EXPECT_EQ(c.weights, (std::vector<double>{1.0 / 3, 1.0 / 3, 1.0 / 3}));
    c.set_equal_weights(2);
    EXPECT_EQ(c.weights, (std::vector<double>{0.5, 0.5}));
    // Zero states must give an empty list, with no leftover weights from the call before.
    c.set_equal_weights(0);
    EXPECT_EQ(c.n_states, 0);
    EXPECT_TRUE(c.weights.empty());
}

TEST(SACASResult, DefaultIsEmpty) {
    nivra::mcscf::SACASResult r;
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.n_iterations, 0);
    EXPECT_EQ(r.e_avg, 0.0);
    EXPECT_TRUE(r.state_energies.empty());
    EXPECT_EQ(r.C_mo.size(), 0);
    EXPECT_TRUE(r.ci_vectors.empty());
    EXPECT_TRUE(r.rdm1_states.empty());
    EXPECT_TRUE(r.reserved_matrices.empty());
    EXPECT_TRUE(r.orbital_energies.empty());
}

using Lists = std::vector<std::vector<int>>;

struct CombinationCase {
    std::string name;
    int n, k;
    Lists expected;
};

class EnumerateCombinations : public ::testing::TestWithParam<CombinationCase> {};

TEST_P(EnumerateCombinations, ListsSubsetsInLexicographicOrder) {
    EXPECT_EQ(enumerate_combinations(GetParam().n, GetParam().k), GetParam().expected);
}

// Asking for more elements than exist yields one list with all of them: (2, 4) gives {0, 1}, and
// (0, 2) gives a single empty list, not an empty result. A caller can therefore receive lists
// shorter than k.
INSTANTIATE_TEST_SUITE_P(
    Table, EnumerateCombinations,
    ::testing::Values(
        CombinationCase{"FourChooseTwo", 4, 2, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
        CombinationCase{"ThreeChooseOne", 3, 1, {{0}, {1}, {2}}},
        CombinationCase{"ChooseNone", 5, 0, {{}}},
        CombinationCase{"NoneOfNone", 0, 0, {{}}},
        CombinationCase{"ChooseAll", 3, 3, {{0, 1, 2}}},
        CombinationCase{"MoreThanThereAre", 2, 4, {{0, 1}}},
        CombinationCase{"FromNothing", 0, 2, {{}}}),
    [](auto const& info) { return info.param.name; });

TEST(EnumerateCombinations, CountsAreBinomialAndListsDistinctAndAscending) {
    Lists const lists = enumerate_combinations(8, 3);
    // 8 * 7 * 6 / 6 = 56.
    ASSERT_EQ(lists.size(), 56u);
    for (std::size_t a = 0; a < lists.size(); ++a) {
        ASSERT_EQ(lists[a].size(), 3u);
        EXPECT_TRUE(std::is_sorted(lists[a].begin(), lists[a].end()));
        // Sorted with no equal neighbours means strictly ascending, so no index occurs twice in a
        // list.
        EXPECT_TRUE(std::adjacent_find(lists[a].begin(), lists[a].end()) == lists[a].end());
        if (a > 0) {
            // Strict order between neighbouring lists also rules out duplicates among them.
            EXPECT_LT(lists[a - 1], lists[a]);
        }
    }
}

// The exception type is part of the check: these calls raise std::length_error, not
// std::invalid_argument as the solver does for its bad input.
TEST(EnumerateCombinations, NegativeCountsThrowLengthError) {
    EXPECT_THROW(enumerate_combinations(3, -1), std::length_error);
    EXPECT_THROW(enumerate_combinations(-2, 1), std::length_error);
}
