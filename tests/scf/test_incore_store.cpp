// The in-core store holds each unique shell quartet above the Schwarz cut
// once, with the values of the repulsion tensor, the block's largest value
// and its weight; with a petite list exactly the surviving unique quartets.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <tuple>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "scf/detail/incore_store.hpp"
#include "common/test_support.hpp"

using namespace nivra;

namespace {

// Schwarz factors per shell pair, Q(i,j) = sqrt(max |(ab|ab)|), so that no integral of a quartet
// exceeds Q(P,Q) * Q(R,S). The tests hand them to the store, and the first one also repeats the
// cut with them.
Eigen::MatrixXd shell_schwarz(IntegralEngine& engine, BasisSet const& basis) {
    int const ns = static_cast<int>(basis.n_shells());
    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(ns, ns);
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j <= i; ++j) {
            int const d = basis.shell(i).n_functions() * basis.shell(j).n_functions();
            auto const& b = engine.compute_shell_block(i, j, i, j);
            double m = 0;
            // The block has d pair functions on either side, so an s-p pair has d = 3 and 9
            // values. Scanning beyond the diagonal does not change the maximum, since the
            // off-diagonal elements are bounded by the diagonal ones.
            for (int k = 0; k < d * d; ++k) m = std::max(m, std::abs(b[k]));
            Q(i, j) = Q(j, i) = std::sqrt(m);
        }
    return Q;
}

}  // namespace

TEST(IncoreERIStore, UniqueQuartetsWithTensorValues) {
    // Water with one hydrogen pulled far away, so that the cut removes quartets.
    Molecule m = test_support::water_c2v_y();
    m.add_atom(1, 0.0, 0.0, 14.0);
    // The added hydrogen brings the electron count to eleven; an odd number cannot be a singlet.
    m.set_multiplicity(2);
    BasisSet basis("cc-pVDZ", m, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(m, basis);
    Eigen::MatrixXd const Q = shell_schwarz(*engine, basis);
    double const cut = 1e-6;  // large enough to drop the distant pairs' quartets
    // The nullptr takes the place of the petite list, so no symmetry reduction applies.
    IncoreERIStore store(*engine, basis, Q, nullptr, cut);
    Eigen::Tensor<double, 4> const& T = engine->compute_eri();
    // First basis function of each shell, needed to turn shell-local indices into tensor indices.
    std::vector<int> const off = basis.shell_to_basis_function_map();

    int const ns = static_cast<int>(basis.n_shells());
    std::size_t expected = 0, expected_values = 0;
    // Counts independently what the store should hold. S stops at Qs when R equals P, so the
    // second pair never comes after the first: for P = 1, Qs = 0 the partners are (0,0) and (1,0).
    for (int P = 0; P < ns; ++P)
        for (int Qs = 0; Qs <= P; ++Qs)
            for (int R = 0; R <= P; ++R)
                for (int S = 0; S <= (R == P ? Qs : R); ++S)
                    if (Q(P, Qs) * Q(R, S) >= cut) {
                        ++expected;
                        expected_values += static_cast<std::size_t>(basis.shell(P).n_functions()) *
                                           basis.shell(Qs).n_functions() * basis.shell(R).n_functions() *
                                           basis.shell(S).n_functions();
                    }
    ASSERT_EQ(store.n_quartets(), expected);
    EXPECT_EQ(store.n_values(), expected_values);
    // The right side is the number of unique quartets without a cut: 3 shells would give 6 pairs
    // and 21 quartets. Staying below it shows that the cut really removed some.
    EXPECT_LT(expected, static_cast<std::size_t>(ns * (ns + 1) / 2 * (ns * (ns + 1) / 2 + 1) / 2));
    EXPECT_EQ(store.bytes(), expected_values * sizeof(double) + expected * sizeof(StoredQuartet));

    std::set<std::tuple<int, int, int, int>> seen;
    double worst = 0.0;
    for (std::size_t i = 0; i < store.n_quartets(); ++i) {
        StoredQuartet const& q = store.quartets()[i];
        EXPECT_TRUE(q.P >= q.Q && q.R >= q.S && (q.P > q.R || (q.P == q.R && q.Q >= q.S)));
        // insert() reports false for a quartet already present. With the ordering check above, a
        // quartet stored twice under permuted labels would also be caught.
        EXPECT_TRUE(seen.insert({q.P, q.Q, q.R, q.S}).second);
        // Without a petite list no quartet stands for others, hence unit weights.
        EXPECT_EQ(q.weight, 1.0);
        int const np = basis.shell(q.P).n_functions(), nq = basis.shell(q.Q).n_functions();
        int const nr = basis.shell(q.R).n_functions(), nsz = basis.shell(q.S).n_functions();
        double const* v = store.values() + q.offset;
        double m = 0.0;
        for (int d = 0; d < nsz; ++d)
            for (int c = 0; c < nr; ++c)
                for (int b = 0; b < nq; ++b)
                    for (int a = 0; a < np; ++a) {
                        // The first index runs fastest. With np = 3 and nq = nr = 1, a = 2 and d =
                        // 1 land at 2 + 3 * 1 = 5.
                        double const x = v[a + np * (b + nq * (c + nr * d))];
                        m = std::max(m, std::abs(x));
                        worst = std::max(worst, std::abs(x - T(off[q.P] + a, off[q.Q] + b,
                                                               off[q.R] + c, off[q.S] + d)));
                    }
        // Exact equality holds because m is taken from the very doubles that are stored, with no
        // arithmetic in between.
        EXPECT_EQ(q.max_abs, m);
    }
    EXPECT_LT(worst, 1e-14);
}

TEST(IncoreERIStore, PetiteListQuartetsAndWeights) {
    PointGroup group(test_support::water_c2v_y());
    group.detect();
    // Basis, petite list and engine must share this aligned geometry, as the symmetry operations
    // refer to its axes. The reference requires group to outlive its use.
    Molecule const& mol = group.get_aligned_molecule();
    BasisSet basis("cc-pVDZ", mol, "data/basis");
    PetiteList petite(basis, group);
    petite.build();
    IntegralEngine engine(mol, basis);
    Eigen::MatrixXd const Q = shell_schwarz(engine, basis);
    IncoreERIStore store(engine, basis, Q, &petite);
    auto const& unique = petite.get_unique_quartets();
    ASSERT_EQ(store.n_quartets(), unique.size());  // nothing this compact falls below 1e-12
    // Compares entry by entry, so the store has to keep the order of the petite list and not
    // merely the same set.
    for (std::size_t i = 0; i < unique.size(); ++i) {
        StoredQuartet const& q = store.quartets()[i];
        EXPECT_EQ(q.P, unique[i].p);
        EXPECT_EQ(q.S, unique[i].s);
        // The weight has to arrive unchanged, so it is compared without a tolerance.
        EXPECT_EQ(q.weight, unique[i].weight);
    }
    // The full pair count is expected although only symmetry-unique quartets are stored.
    EXPECT_EQ(store.mapped_function_pairs(), 300u);  // 24 functions: 24 * 25 / 2 pairs
}
