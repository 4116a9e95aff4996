/*
 * Checks how PetiteList reduces shell pairs and shell quartets to one representative per symmetry
 * orbit, weighted by the orbit's size. A test settles the point group, places a BasisSet on the
 * group's aligned molecule and passes both to PetiteList; the lists fill only on build(), while
 * find_shell_at() answers without it. The basis has to sit on the aligned coordinates because the
 * operation matrices refer to that frame. Hydrogen cases are compared with short hand-worked
 * lists, water and ethylene with a brute-force enumeration over an independently made image table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "nivra/molecule/petite_list.hpp"
#include "symmetry_fixtures.hpp"

using namespace nivra;
using namespace nivra::testing_fixtures;

namespace {

Shell s_shell(int atom, Atom const& a) {
    Shell sh(AngularMomentum::S, atom, {a.x, a.y, a.z});
    sh.add_primitive(1.0, 1.0);
    return sh;
}

// Image shells derived from atoms: an operation sends atom a to the atom at R r_a, and the
// k-th shell of a to the k-th shell of that atom (per-element basis sets).
std::vector<std::vector<int>> shell_images(BasisSet const& basis, PointGroup const& pg) {
    Molecule const& mol = pg.get_aligned_molecule();
    std::vector<std::vector<int>> shells_of(mol.n_atoms());
    // Shells are gathered in basis order, so rank k pairs up across atoms. For cc-pVDZ water the
    // hydrogens hold {6, 7, 8} and {9, 10, 11}, and an operation swapping them sends 6 to 9.
    for (std::size_t i = 0; i < basis.n_shells(); ++i) shells_of[basis.shell(i).center].push_back(int(i));
    std::vector<std::vector<int>> img;
    for (auto const& op : pg.get_operations()) {
        std::vector<int> m(basis.n_shells());
        for (std::size_t a = 0; a < mol.n_atoms(); ++a) {
            Eigen::Vector3d r = op.matrix * Eigen::Vector3d(mol.atom(a).x, mol.atom(a).y, mol.atom(a).z);
            // The search ends only at a match, so it relies on the operations carrying each atom
            // onto some atom within 1e-6 bohr. Elements are not compared.
            std::size_t b = 0;
            while ((Eigen::Vector3d(mol.atom(b).x, mol.atom(b).y, mol.atom(b).z) - r).norm() > 1e-6) ++b;
            for (std::size_t k = 0; k < shells_of[a].size(); ++k) m[shells_of[a][k]] = shells_of[b][k];
        }
        img.push_back(m);
    }
    return img;
}

using Quartet = std::tuple<int, int, int, int>;

// Puts the larger index first in each pair, then the larger pair first, so the eight index
// permutations of a quartet share one key. For example (0, 1, 1, 1) becomes (1, 0) and (1, 1),
// which swap to give (1, 1, 1, 0).
Quartet canonical(int p, int q, int r, int s) {
    std::pair<int, int> A(std::max(p, q), std::min(p, q)), B(std::max(r, s), std::min(r, s));
    if (B > A) std::swap(A, B);
    return {A.first, A.second, B.first, B.second};
}

}  // namespace

TEST(PetiteList, H2OneSShellPerAtom) {
    PointGroup pg(h2());
    pg.detect();
    Molecule const& al = pg.get_aligned_molecule();
    BasisSet basis;
    basis.add_shell(s_shell(0, al.atom(0)));
    basis.add_shell(s_shell(1, al.atom(1)));
    PetiteList pl(basis, pg);
    EXPECT_TRUE(pl.get_unique_pairs().empty());  // nothing before build
    pl.build();

    auto const& pairs = pl.get_unique_pairs();
    ASSERT_EQ(pairs.size(), 2u);
    // Exchanging the atoms swaps shells 0 and 1. Pair (1, 0) maps onto itself, weight 1; (0, 0)
    // and (1, 1) form one orbit, kept as (1, 1) with weight 2.
    EXPECT_EQ(std::make_tuple(pairs[0].p, pairs[0].q, pairs[0].weight), std::make_tuple(1, 0, 1.0));
    EXPECT_EQ(std::make_tuple(pairs[1].p, pairs[1].q, pairs[1].weight), std::make_tuple(1, 1, 2.0));

    std::vector<std::tuple<int, int, int, int, double>> got;
    for (auto const& q : pl.get_unique_quartets()) got.emplace_back(q.p, q.q, q.r, q.s, q.weight);
    // The weights add up to 6, the number of canonical quartets from three pairs. (1, 1, 1, 0)
    // also stands for (1, 0, 0, 0), hence 2, while (1, 1, 0, 0) becomes itself again once its two
    // pairs are reordered.
    std::vector<std::tuple<int, int, int, int, double>> expected = {
        {1, 0, 1, 0, 1.0}, {1, 1, 0, 0, 1.0}, {1, 1, 1, 0, 2.0}, {1, 1, 1, 1, 2.0}};
    EXPECT_EQ(got, expected);

    pl.build();  // rebuilt from scratch
    EXPECT_EQ(pl.get_unique_pairs().size(), 2u);
    EXPECT_EQ(pl.get_unique_quartets().size(), 4u);
}

TEST(PetiteList, FindShellAtMatchesByRankWithinAngularMomentum) {
    PointGroup pg(water());
    pg.detect();
    BasisSet basis("cc-pVDZ", pg.get_aligned_molecule(), "data/basis");
    PetiteList pl(basis, pg);
    // cc-pVDZ water: O 0-2 s, 3-4 p, 5 d; H1 6-7 s, 8 p; H2 9-10 s, 11 p.
    ASSERT_EQ(basis.n_shells(), 12u);
    // Operation 0 is the identity; operation 1 is the twofold rotation, which exchanges the
    // hydrogens and leaves oxygen in place.
    Eigen::Matrix3d c2 = pg.get_operations()[1].matrix;
    auto pos = [&](int i) {
        return Eigen::Vector3d(basis.shell(i).center_pos[0], basis.shell(i).center_pos[1], basis.shell(i).center_pos[2]);
    };
    // The second argument supplies angular momentum and rank, the point supplies the atom. Shell 7
    // is the second s shell of its hydrogen, so the answer is the second s shell at the image, 10.
    EXPECT_EQ(pl.find_shell_at(c2 * pos(6), 6), 9);
    EXPECT_EQ(pl.find_shell_at(c2 * pos(7), 7), 10);
    EXPECT_EQ(pl.find_shell_at(c2 * pos(8), 8), 11);
    EXPECT_EQ(pl.find_shell_at(c2 * pos(4), 4), 4);
    EXPECT_EQ(pl.find_shell_at(pos(1), 1), 1);
    // Within 0.001 bohr, not beyond.
    EXPECT_EQ(pl.find_shell_at(pos(9) + Eigen::Vector3d(0, 0, 0.0009), 7), 10);
    EXPECT_EQ(pl.find_shell_at(pos(9) + Eigen::Vector3d(0, 0, 0.0011), 7), -1);
    // Rank beyond the shells present at the point (third s shell of O has no H partner).
    EXPECT_EQ(pl.find_shell_at(pos(6), 2), -1);
    // A point holding no shell at all.
    EXPECT_EQ(pl.find_shell_at(Eigen::Vector3d(10, 10, 10), 0), -1);
}

TEST(PetiteList, ShellWithoutImageMapsOntoItself) {
    // A p shell on one hydrogen of H2 only: operations exchanging the atoms find no image,
    // so the shell is its own image and pairs with it are reduced only by the atom swap.
    PointGroup pg(h2());
    pg.detect();
    Molecule const& al = pg.get_aligned_molecule();
    BasisSet basis;
    basis.add_shell(s_shell(0, al.atom(0)));
    basis.add_shell(s_shell(1, al.atom(1)));
    Shell p(AngularMomentum::P, 0, {al.atom(0).x, al.atom(0).y, al.atom(0).z});
    p.add_primitive(1.0, 1.0);
    basis.add_shell(p);
    PetiteList pl(basis, pg);
    pl.build();
    std::vector<std::tuple<int, int, double>> got;
    for (auto const& pr : pl.get_unique_pairs()) got.emplace_back(pr.p, pr.q, pr.weight);
    // The p shell, index 2, stays put while 0 and 1 swap, so (2, 0) and (2, 1) merge into (2, 1)
    // with weight 2 and (2, 2) keeps weight 1.
    std::vector<std::tuple<int, int, double>> expected = {{1, 0, 1.0}, {1, 1, 2.0}, {2, 1, 2.0}, {2, 2, 1.0}};
    EXPECT_EQ(got, expected);
}

TEST(PetiteList, WithoutSymmetryEverythingIsKept) {
    PointGroup never_detected(water());
    PointGroup c1(hocl_like());
    c1.detect();
    ASSERT_EQ(c1.get_symbol(), "C1");
    for (PointGroup const* pg : {&never_detected, &c1}) {
        BasisSet basis("sto-3g", pg->get_aligned_molecule(), "data/basis");
        PetiteList pl(basis, *pg);
        pl.build();
        std::size_t n = basis.n_shells(), m = n * (n + 1) / 2;
        // Before detect() the group has order 0, and the weights come out as 0 although the lists
        // are complete. A detected C1 group gives 1.
        double w = pg->get_order() == 0 ? 0.0 : 1.0;
        ASSERT_EQ(pl.get_unique_pairs().size(), m);
        ASSERT_EQ(pl.get_unique_quartets().size(), m * (m + 1) / 2);
        for (auto const& pr : pl.get_unique_pairs()) EXPECT_EQ(pr.weight, w);
        for (auto const& q : pl.get_unique_quartets()) EXPECT_EQ(q.weight, w);
        // Canonical quartet order, ascending.
        auto const& qs = pl.get_unique_quartets();
        // The strict comparison also rules out duplicates.
        for (std::size_t k = 1; k < qs.size(); ++k)
            EXPECT_LT(std::make_tuple(qs[k - 1].p, qs[k - 1].q, qs[k - 1].r, qs[k - 1].s),
                      std::make_tuple(qs[k].p, qs[k].q, qs[k].r, qs[k].s));
    }
}

class PetiteOrbits : public ::testing::TestWithParam<Molecule (*)()> {};

// Brute force: every orbit of canonical pairs/quartets under the group is represented once,
// by its greatest member, with the orbit size as weight.
TEST_P(PetiteOrbits, OneGreatestRepresentativePerOrbitWeightedByOrbitSize) {
    PointGroup pg(GetParam()());
    pg.detect();
    BasisSet basis("cc-pVDZ", pg.get_aligned_molecule(), "data/basis");
    PetiteList pl(basis, pg);
    pl.build();
    auto img = shell_images(basis, pg);
    int const n = static_cast<int>(basis.n_shells());

    std::map<std::pair<int, int>, std::set<std::pair<int, int>>> pair_orbit;
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q) {
            // The set drops repeated images, so its size is the number of distinct pairs, not of
            // operations. The pair is recorded only when it is the greatest member, which gives
            // each orbit exactly one entry.
            std::set<std::pair<int, int>> orbit;
            for (auto const& m : img) orbit.insert({std::max(m[p], m[q]), std::min(m[p], m[q])});
            if (*orbit.rbegin() == std::make_pair(p, q)) pair_orbit[{p, q}] = orbit;
        }
    ASSERT_EQ(pl.get_unique_pairs().size(), pair_orbit.size());
    double wsum = 0.0;
    for (auto const& pr : pl.get_unique_pairs()) {
        // This has to stop the test before the next line, where operator[] would insert an empty
        // orbit for an unknown pair.
        ASSERT_EQ(pair_orbit.count({pr.p, pr.q}), 1u);
        EXPECT_EQ(pr.weight, double(pair_orbit[{pr.p, pr.q}].size()));
        wsum += pr.weight;
    }
    // The orbits partition all canonical pairs, so the weights must restore the full count: 78 for
    // the 12 shells of water.
    EXPECT_EQ(wsum, n * (n + 1) / 2.0);

    std::map<Quartet, double> expected;
    // Bounding s by q when r equals p keeps (r, s) no greater than (p, q), so each canonical
    // quartet is visited once.
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q)
            for (int r = 0; r <= p; ++r)
                for (int s = 0; s <= (r == p ? q : r); ++s) {
                    std::set<Quartet> orbit;
                    for (auto const& m : img) orbit.insert(canonical(m[p], m[q], m[r], m[s]));
                    if (*orbit.rbegin() == Quartet(p, q, r, s)) expected[{p, q, r, s}] = double(orbit.size());
                }
    std::map<Quartet, double> got;
    double qsum = 0.0;
    for (auto const& q : pl.get_unique_quartets()) {
        got[{q.p, q.q, q.r, q.s}] = q.weight;
        // Summed from the list itself, because a repeated quartet would disappear in the map but
        // still raise this total.
        qsum += q.weight;
    }
    EXPECT_EQ(got, expected);
    double m = n * (n + 1) / 2.0;
    EXPECT_EQ(qsum, m * (m + 1) / 2.0);
}

INSTANTIATE_TEST_SUITE_P(Molecules, PetiteOrbits, ::testing::Values(water, ethylene));
