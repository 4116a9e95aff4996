// Determinants one electron away from CAS references: the three replacement classes,
// deduplication and counts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "nivra/mcscf/external_space.hpp"

using nivra::ci::Determinant;
using nivra::mcscf::ActiveSpace;
using nivra::mcscf::ExternalSpaceGenerator;
using nivra::mcscf::ExternalSpaceStatistics;
using test_support::CaptureStream;
using test_support::StreamFormat;
using test_support::thrown_text;

namespace {

// Orbitals 0 | 1 2 | 3, reference with 0 and 1 doubly occupied.
ActiveSpace const kSmall(1, 2, 1, 2);
// Alpha occupations come first, beta second. Active orbital 1 is full and active orbital 2 empty,
// so each class has exactly one possible move per spin.
Determinant const kRef({0, 1}, {0, 1});

// Keeps the determinants of one generate call together with the text it printed.
struct Generated {
    std::vector<Determinant> list;
    std::string report;
};

// The capture has to exist before generate runs, since the report is printed during that call.
Generated run_generate(ExternalSpaceGenerator const& g, std::vector<Determinant> const& refs) {
    CaptureStream out(std::cout, StreamFormat::Restore);
    Generated r;
    r.list = g.generate(refs);
    r.report = out.str();
    return r;
}

// Rebuilds the printed report exactly, padding included. The numbers must satisfy before - removed
// = final.
std::string report(int before, int removed, int final_count) {
    return "External space generated:\n  Before deduplication: " + std::to_string(before) +
           "\n  Duplicates removed:   " + std::to_string(removed) +
           "\n  Final count:          " + std::to_string(final_count) + "\n";
}

// The three class counts include repeats, while total is the number left after removing dup of
// them.
void expect_stats(ExternalSpaceStatistics const& s, int si, int se, int de, int total, int dup) {
    EXPECT_EQ(s.n_semi_internal, si);
    EXPECT_EQ(s.n_semi_external, se);
    EXPECT_EQ(s.n_doubly_external, de);
    EXPECT_EQ(s.n_total, total);
    EXPECT_EQ(s.n_duplicates, dup);
}

TEST(external_space, InconsistentOrbitalCountRefused) {
    // The space holds 1 + 2 + 1 = 4 orbitals, so a stated count of 5 contradicts it and the
    // constructor throws.
    EXPECT_EQ(thrown_text<std::runtime_error>([] { ExternalSpaceGenerator(kSmall, 5); }),
              "Inconsistent orbital count in ExternalSpaceGenerator");
}

TEST(external_space, SmallSpaceClassesAndReport) {
    ExternalSpaceGenerator const g(kSmall, 4);
    std::vector<Determinant> si, se, de;
    g.generate_semi_internal(kRef, si);
    g.generate_semi_external(kRef, se);
    g.generate_doubly_external(kRef, de);
    // Semi-internal moves an active electron to a virtual orbital, here 1 to 3. The alpha move
    // comes before the beta one, and the comparison depends on that order.
    EXPECT_EQ(si, (std::vector<Determinant>{Determinant({0, 3}, {0, 1}), Determinant({0, 1}, {0, 3})}));
    // Semi-external fills an active orbital from an inactive one. Orbital 1 is full, so only 0 to
    // 2 remains.
    EXPECT_EQ(se, (std::vector<Determinant>{Determinant({1, 2}, {0, 1}), Determinant({0, 1}, {1, 2})}));
    // Doubly external goes from inactive to virtual, 0 to 3, and leaves the active occupation
    // alone.
    EXPECT_EQ(de, (std::vector<Determinant>{Determinant({1, 3}, {0, 1}), Determinant({0, 1}, {1, 3})}));

    Generated const r = run_generate(g, {kRef});
    EXPECT_EQ(r.report, report(6, 0, 6));
    ASSERT_EQ(r.list.size(), 6u);
    // Strictly ascending neighbours prove two things at once: the list is sorted and holds no
    // determinant twice.
    for (std::size_t k = 1; k < r.list.size(); ++k) EXPECT_TRUE(r.list[k - 1] < r.list[k]);
    expect_stats(g.get_statistics({kRef}), 2, 2, 2, 6, 0);
}

TEST(external_space, EmptyReferenceList) {
    ExternalSpaceGenerator const g(kSmall, 4);
    // Without references the report is still printed, with zeros.
    Generated const r = run_generate(g, {});
    EXPECT_TRUE(r.list.empty());
    EXPECT_EQ(r.report, report(0, 0, 0));
    expect_stats(g.get_statistics({}), 0, 0, 0, 0, 0);
}

TEST(external_space, NoActiveOrbitalsLeavesTheDoublyExternalClass) {
    ActiveSpace const space(2, 0, 3, 0);
    ExternalSpaceGenerator const g(space, 5);
    Generated const r = run_generate(g, {Determinant({0, 1}, {0, 1})});
    // Two spins, two inactive sources and three virtual targets give 12 determinants; the other
    // classes need an active orbital.
    EXPECT_EQ(r.list.size(), 2u * 2u * 3u);
    EXPECT_EQ(std::set<Determinant>(r.list.begin(), r.list.end()).size(), r.list.size());
}

// Two references that differ inside the active space share some excitations.
TEST(external_space, RepeatsBetweenReferencesAreCounted) {
    ExternalSpaceGenerator const g(kSmall, 4);
    // The moves 1 to 3 of kRef and 2 to 3 of ref2 meet as well, both giving alpha {0, 3} with beta
    // {0, 1}.
    Determinant const ref2({0, 2}, {0, 1});  // 0->2 of kRef and 0->1 of ref2 meet
    Generated const r = run_generate(g, {kRef, ref2});
    ExternalSpaceStatistics const s = g.get_statistics({kRef, ref2});
    // Each generated determinant is either kept or counted as a duplicate, so the class counts
    // must add up to both together.
    EXPECT_EQ(s.n_semi_internal + s.n_semi_external + s.n_doubly_external,
              s.n_total + s.n_duplicates);
    EXPECT_GT(s.n_duplicates, 0);
    EXPECT_EQ(r.report, report(s.n_total + s.n_duplicates, s.n_duplicates, s.n_total));
    EXPECT_EQ(static_cast<int>(r.list.size()), s.n_total);
}

TEST(external_space, GeneratorsAppendWithoutClearing) {
    ExternalSpaceGenerator const g(kSmall, 4);
    std::vector<Determinant> out;
    g.generate_semi_internal(kRef, out);
    g.generate_semi_internal(kRef, out);
    // Each call adds two determinants, and the second call keeps those of the first. A caller that
    // reuses a vector must clear it.
    EXPECT_EQ(out.size(), 4u);
}

// Only real replacements: an empty source or a filled target in that spin is skipped
// (a single_excite there would give a determinant with a lost or doubled electron).
TEST(external_space, ImpossibleReplacementsSkipped) {
    ExternalSpaceGenerator const g(kSmall, 4);
    std::vector<Determinant> se, de, si;
    // Inactive orbital 0 empty in beta: nothing leaves it in that spin.
    Determinant const hole({0, 1}, {1});
    g.generate_semi_external(hole, se);
    g.generate_doubly_external(hole, de);
    // Only the alpha move survives, since beta has no electron in orbital 0 to give.
    EXPECT_EQ(se, (std::vector<Determinant>{Determinant({1, 2}, {1})}));
    EXPECT_EQ(de, (std::vector<Determinant>{Determinant({1, 3}, {1})}));
    // Virtual orbital 3 already filled in alpha: no active electron moves there in alpha.
    Determinant const filled({0, 1, 3}, {0, 1});
    g.generate_semi_internal(filled, si);
    // Beta orbital 3 is still free, so the beta move from 1 to 3 remains.
    EXPECT_EQ(si, (std::vector<Determinant>{Determinant({0, 1, 3}, {0, 3})}));
    // The hole reference has two alpha and one beta electron, and a replacement must keep all
    // three.
    for (auto const& d : se) EXPECT_EQ(d.alpha_occupations().size() + d.beta_occupations().size(), 3u);
}

TEST(external_space, OccupiedAndEmptyActiveOrbitals) {
    ExternalSpaceGenerator const g(kSmall, 4);
    // Orbital 2 holds just an alpha electron and still counts as occupied. Orbital 0 is inactive
    // and is not listed.
    EXPECT_EQ(g.get_occupied_active(Determinant({0, 2}, {0})), (std::vector<int>{2}));
    EXPECT_EQ(g.get_unoccupied_active(Determinant({0, 2}, {0})), (std::vector<int>{1}));
    EXPECT_EQ(g.get_occupied_active(kRef), (std::vector<int>{1}));
}

TEST(external_space, ClassifyExcitation) {
    ExternalSpaceGenerator const g(kSmall, 4);
    // Identical determinants differ by no excitation, and the next case differs by two; both are
    // refused.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { g.classify_excitation(kRef, kRef); }),
              "classify_excitation: not a single excitation");
    EXPECT_THROW(g.classify_excitation(kRef, Determinant({2, 3}, {0, 1})), std::runtime_error);
    struct Case {
        Determinant to;
        int code;
    };
    // All start from kRef: 1 to 2 stays inside the active space, 1 to 3 leaves it, 0 to 2 enters
    // it in beta, and 0 to 3 bypasses it.
    std::vector<Case> const cases = {
        {Determinant({0, 2}, {0, 1}), ExternalSpaceGenerator::kInternal},
        {Determinant({0, 3}, {0, 1}), ExternalSpaceGenerator::kSemiInternal},
        {Determinant({0, 1}, {1, 2}), ExternalSpaceGenerator::kSemiExternal},
        {Determinant({1, 3}, {0, 1}), ExternalSpaceGenerator::kDoublyExternal},
    };
    for (auto const& c : cases) EXPECT_EQ(g.classify_excitation(kRef, c.to), c.code) << c.to.to_string();
    // Direction matters: going back from virtual 3 to active 1 belongs to none of the named
    // classes.
    EXPECT_EQ(g.classify_excitation(Determinant({0, 3}, {0, 1}), kRef), ExternalSpaceGenerator::kOther);
}

}  // namespace
