/*
 * Checks the Davidson eigensolver on a small water Hamiltonian by comparing it with slower,
 * independent routes: a literal matrix-vector product, the dense matrix with its full
 * diagonalisation, and stored reference energies. Much of it runs on one fixture that supplies
 * integrals, a determinant list and a map from determinant to list position. In on-the-fly mode
 * the solver holds the address of such a map, so the map has to match the list in use and outlive
 * the solve. The later tests cover early exits, printed messages, starting guesses and the single
 * steps of an iteration on matrices small enough to check by hand.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ci/fcidump.hpp"
#include "nivra/ci/davidson.hpp"
#include "nivra/ci/excitations.hpp"
#include "nivra/ci/fci.hpp"
#include "common/test_support.hpp"

using namespace nivra::ci;
using test_support::CaptureStream;

namespace {

// The two tolerances bound the energy change and the residual norm, in that order, and the final
// false turns printing off. Tests that look for messages build their options with true instead.
DavidsonOptions quiet(int max_iter = 150, int max_subspace = 20) {
    return DavidsonOptions{max_iter, max_subspace, 1e-10, 1e-8, false};
}

// The stored values are positions in dets, so a map is valid only for the list it was built from,
// in that order. For a repeated determinant emplace would keep the first position.
std::unordered_map<Determinant, int> index_of(std::vector<Determinant> const& dets) {
    std::unordered_map<Determinant, int> m;
    for (int i = 0; i < static_cast<int>(dets.size()); ++i) m.emplace(dets[i], i);
    return m;
}

// The on-the-fly product written out literally: generator, map lookup of the
// (canonicalised) excited determinant, hamiltonian_element, in generator order.
Eigen::VectorXd literal_onthefly(std::vector<Determinant> const& dets, Eigen::VectorXd const& c,
                                 CIIntegrals const& ints, int n_orb,
                                 std::unordered_map<Determinant, int> const& map) {
    int const N = static_cast<int>(dets.size());
    Eigen::VectorXd sigma = Eigen::VectorXd::Zero(N);
    for (int i = 0; i < N; ++i) {
        sigma[i] += diagonal_element(dets[i], ints) * c[i];
        // Terms are added in the order the generator delivers them. The caller compares sums with
        // ASSERT_EQ, and floating-point addition gives different last bits in another order.
        generate_connected_excitations(dets[i], n_orb, [&](GeneratedExcitation const& e) {
            Determinant key(canonical_words(e.determinant.alpha_bits()),
                            canonical_words(e.determinant.beta_bits()));
            auto it = map.find(key);
            // A determinant outside the list has no coefficient, so it is skipped. One that maps
            // back to row i is skipped too, because the diagonal term has already been added
            // above.
            if (it == map.end() || it->second == i) return;
            sigma[i] += hamiltonian_element(dets[i], e.determinant, ints) * c[it->second];
        });
    }
    return sigma;
}

// Members are initialised in declaration order and each initialiser reads the one before it, so
// data, dets and map must stay in this order. Five alpha and five beta electrons in seven orbitals
// give 21 x 21 = 441 determinants.
struct Sto3g {
    nivra_test::FcidumpData data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    std::vector<Determinant> dets = FCI(data.ints, data.norb, 5, 5).generate_all_determinants();
    std::unordered_map<Determinant, int> map = index_of(dets);
};

}  // namespace

TEST(DavidsonOnTheFly, EqualsLiteralProductValueForValue) {
    Sto3g w;
    int const N = static_cast<int>(w.dets.size());
    DavidsonSolver solver(quiet());
    solver.set_onthefly_mode(true, w.data.norb, &w.map);
    Eigen::VectorXd c = Eigen::VectorXd::Random(N);
    Eigen::VectorXd fast = solver.compute_sigma(w.dets, c, w.data.ints);
    Eigen::VectorXd slow = literal_onthefly(w.dets, c, w.data.ints, w.data.norb, w.map);
    // Equality is exact, so the solver's product must form the same terms in the same order as the
    // literal loop; a harmless-looking reordering would fail here. The check against sigma_vector
    // below goes another way and therefore allows for rounding.
    for (int i = 0; i < N; ++i) ASSERT_EQ(fast[i], slow[i]) << "row " << i;
    EXPECT_LT((fast - sigma_vector(w.dets, c, w.data.ints)).cwiseAbs().maxCoeff(), 1e-12);

    // A list that is not a full space: reference, singles and doubles. Excitations
    // leading out of the list contribute nothing.
    std::vector<Determinant> sd = {w.dets[0]};
    generate_connected_excitations(w.dets[0], w.data.norb,
                                   [&](GeneratedExcitation const& e) { sd.push_back(e.determinant); });
    // Built only once sd is complete, since a determinant missing from the map would be treated as
    // outside the space.
    auto sd_map = index_of(sd);
    // The solver has to be pointed at the new map before the next product. Positions in w.map run
    // up to 440 and refer to the full list, not to this shorter one.
    solver.set_onthefly_mode(true, w.data.norb, &sd_map);
    Eigen::VectorXd csd = Eigen::VectorXd::Random(static_cast<int>(sd.size()));
    Eigen::VectorXd f2 = solver.compute_sigma(sd, csd, w.data.ints);
    Eigen::VectorXd s2 = literal_onthefly(sd, csd, w.data.ints, w.data.norb, sd_map);
    for (int i = 0; i < static_cast<int>(sd.size()); ++i) ASSERT_EQ(f2[i], s2[i]) << "row " << i;
    EXPECT_LT((f2 - sigma_vector(sd, csd, w.data.ints)).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(DavidsonOnTheFly, EmptyMapLeavesTheDiagonal) {
    Sto3g w;
    std::unordered_map<Determinant, int> empty;
    DavidsonSolver solver(quiet());
    // An empty map is accepted; only a null pointer is refused. Every lookup then misses, which
    // leaves one product per row, so the result can be compared with exactly 0.0.
    solver.set_onthefly_mode(true, w.data.norb, &empty);
    Eigen::VectorXd c = Eigen::VectorXd::Random(static_cast<int>(w.dets.size()));
    Eigen::VectorXd s = solver.compute_sigma(w.dets, c, w.data.ints);
    Eigen::VectorXd expected = hamiltonian_diagonal(w.dets, w.data.ints).cwiseProduct(c);
    EXPECT_EQ((s - expected).cwiseAbs().maxCoeff(), 0.0);
}

TEST(DavidsonOnTheFly, TrailingZeroWordDoesNotHideListedDeterminant) {
    // One alpha electron in 70 orbitals: only h_alpha is read. Moving the electron
    // out of orbital 65 leaves a zero second word; the listed determinant with the
    // electron in orbital 1 holds one word and must still be found.
    int const n = 70;
    CIIntegrals ints;
    ints.h_alpha = Eigen::MatrixXd::Zero(n, n);
    // With the couplings below, row 0 of H * c is -0.99 * 0.5 + (-0.125) * (-0.75) + 0.25 * 2.0 =
    // 0.09875. Missing the one-word determinant from orbital 65 would lose the 0.25 * 0.5 in row
    // 2, giving -0.7 instead of -0.575.
    for (int p = 0; p < n; ++p) ints.h_alpha(p, p) = -1.0 + 0.01 * p;
    ints.h_alpha(1, 65) = ints.h_alpha(65, 1) = 0.25;
    ints.h_alpha(1, 2) = ints.h_alpha(2, 1) = -0.125;
    ints.h_beta = ints.h_alpha;
    std::vector<Determinant> dets = {Determinant({1}, {}), Determinant({2}, {}),
                                     Determinant({65}, {})};
    // Guards the premise of the test: orbital 65 lies in the second 64-bit word, so this
    // determinant needs two words while the other two need one.
    ASSERT_EQ(dets[2].alpha_bits().size(), 2u);
    auto map = index_of(dets);
    DavidsonSolver solver(quiet());
    solver.set_onthefly_mode(true, n, &map);
    Eigen::VectorXd c(3);
    c << 0.5, -0.75, 2.0;
    Eigen::VectorXd s = solver.compute_sigma(dets, c, ints);
    Eigen::MatrixXd H = build_hamiltonian(dets, ints);
    // If this coupling were zero, a failed lookup would change nothing and the comparison below
    // would prove nothing.
    EXPECT_NE(H(2, 0), 0.0);
    EXPECT_LT((s - H * c).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(DavidsonOnTheFly, ModeErrors) {
    std::unordered_map<Determinant, int> map;
    DavidsonSolver solver(quiet());
    for (int n : {0, -3}) {
        try {
            // The orbital count is checked even when the mode is being switched off, whereas a
            // null map is an error only when it is switched on.
            solver.set_onthefly_mode(false, n, &map);
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "n_orb must be positive");
        }
    }
    EXPECT_THROW(solver.set_onthefly_mode(true, 4, nullptr), std::invalid_argument);
    EXPECT_FALSE(solver.is_on_the_fly());  // unchanged after the throws
    EXPECT_EQ(solver.n_orb(), 0);
    EXPECT_NO_THROW(solver.set_onthefly_mode(false, 4, nullptr));
    solver.set_onthefly_mode(true, 4, &map);
    EXPECT_TRUE(solver.is_on_the_fly());
    EXPECT_EQ(solver.det_index_map(), &map);
}

TEST(Davidson, AgreesWithDenseOnWaterSto3g) {
    Sto3g w;
    Eigen::MatrixXd H = build_hamiltonian(w.dets, w.data.ints);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(H);
    // The eigenvalues come in increasing order, so index 0 is the ground state.
    double const e_dense = es.eigenvalues()(0);
    Eigen::VectorXd const c_dense = es.eigenvectors().col(0);
    Eigen::VectorXd const guess = generate_davidson_guess(w.dets, w.data.ints);

    for (bool otf : {false, true}) {
        DavidsonSolver solver(quiet());
        if (otf) solver.set_onthefly_mode(true, w.data.norb, &w.map);
        DavidsonResult r = solver.solve(w.dets, w.data.ints, guess);
        EXPECT_TRUE(r.converged);
        EXPECT_NEAR(r.energy, e_dense, 1e-9);
        EXPECT_NEAR(r.energy, -75.012980198443, 1e-8);  // psi4 1.3.2
        // The sign of an eigenvector is arbitrary, so only the size of the overlap is compared.
        EXPECT_GT(std::abs(r.eigenvector.dot(c_dense)), 1.0 - 1e-8);
        EXPECT_NEAR(r.eigenvector.norm(), 1.0, 1e-10);
        EXPECT_LT(r.residual_norm, 1e-8);
    }

    SparseCSR csr;
    build_hamiltonian_csr(w.dets, w.data.ints, csr, 0.0);
    DavidsonSolver solver(quiet());
    DavidsonResult rs = solver.solve_sparse(csr, H.diagonal(), guess);
    EXPECT_TRUE(rs.converged);
    EXPECT_NEAR(rs.energy, e_dense, 1e-9);
}

TEST(Davidson, SeveralRootsAreTheLowestDistinctEigenpairs) {
    // psi4 1.3.2 FCI, all Ms = 0 states (tests/reference/h2o_sto3g.in).
    Sto3g w;
    DavidsonSolver solver(quiet());
    solver.set_onthefly_mode(true, w.data.norb, &w.map);
    auto roots = solver.solve_multiple(w.dets, w.data.ints, 4);
    ASSERT_EQ(roots.size(), 4u);
    double const ref[] = {-75.012980198443, -74.736462542171, -74.688674232298, -74.653187715085};
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(roots[k].converged) << k;
        EXPECT_NEAR(roots[k].energy, ref[k], 1e-8) << k;
        // Near-zero overlaps show that the same state was not returned twice under two root
        // numbers.
        for (int l = 0; l < k; ++l)
            EXPECT_LT(std::abs(roots[k].eigenvector.dot(roots[l].eigenvector)), 1e-6);
    }
    EXPECT_TRUE(solver.solve_multiple(w.dets, w.data.ints, 0).empty());
}

TEST(Davidson, SmallSubspaceCollapsesToRitzVectorsAndConverges) {
    // With room for only four vectors the iteration collapses every few steps; it
    // must keep its best vectors and still converge.
    Sto3g w;
    DavidsonOptions opts{200, 4, 1e-10, 1e-8, true};
    DavidsonSolver solver(opts);
    solver.set_onthefly_mode(true, w.data.norb, &w.map);
    CaptureStream cap(std::cout);
    DavidsonResult r = solver.solve(w.dets, w.data.ints, generate_davidson_guess(w.dets, w.data.ints));
    std::string out = cap.str();
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy, -75.012980198443, 1e-8);
    // The limit is four, so the fifth vector triggers the collapse, which leaves two. The text is
    // matched byte for byte, including the arrow.
    EXPECT_NE(out.find("  Collapsing subspace: 5 → 2\n"), std::string::npos);
    EXPECT_NE(out.find("\n=== Davidson Diagonalization ===\nMatrix size: 441 x 441\n"),
              std::string::npos);
    // The guess is the unit vector on determinant 0, so the energy of iteration 0 is simply that
    // determinant's diagonal element.
    EXPECT_NE(out.find("Iter   0: E = -74.9420799282, dE = "), std::string::npos);
    EXPECT_NE(out.find("\n✓ Davidson converged!\nFinal energy: -7.501298019844e+01\n"),
              std::string::npos);
}

TEST(Davidson, ExitsAndGuards) {
    Sto3g w;
    int const N = static_cast<int>(w.dets.size());
    // Zero guess is refused.
    DavidsonSolver solver(quiet());
    try {
        solver.solve(w.dets, w.data.ints, Eigen::VectorXd::Zero(N));
        ADD_FAILURE() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "DavidsonSolver::solve: guess vector has zero norm");
    }
    // max_iter 0: the Rayleigh quotient of the normalised guess.
    DavidsonOptions none{0, 20, 1e-10, 1e-8, true};
    DavidsonSolver zero(none);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(N);
    // The norm is sqrt(9 + 16) = 5, so the normalised guess has entries 0.6 and -0.8 and the
    // expected energy is 0.36 H(0,0) + 0.64 H(5,5) - 0.96 H(0,5). An unnormalised quotient would
    // be 25 times too large.
    g[0] = 3.0;
    g[5] = -4.0;
    CaptureStream cap(std::cout);
    DavidsonResult r = zero.solve(w.dets, w.data.ints, g);
    Eigen::MatrixXd H = build_hamiltonian(w.dets, w.data.ints);
    Eigen::VectorXd u = g / 5.0;
    EXPECT_NEAR(r.energy, u.dot(H * u), 1e-12);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_FALSE(r.converged);
    // With no iteration run there is no residual, and -1 marks that, since a real norm cannot be
    // negative.
    EXPECT_EQ(r.residual_norm, -1.0);
    EXPECT_NE(cap.str().find("\n✗ Davidson did not converge in 0 iterations\n"), std::string::npos);

    // A one-determinant space: the correction vanishes at once.
    std::vector<Determinant> one = {w.dets[0]};
    DavidsonSolver verbose(DavidsonOptions{10, 20, 1e-10, 1e-8, true});
    DavidsonResult r1 = verbose.solve(one, w.data.ints, Eigen::VectorXd::Ones(1));
    // The energy is already exact here, yet the run stops on the vanishing correction and reports
    // false. For such a space, false does not mean a wrong energy.
    EXPECT_FALSE(r1.converged);
    EXPECT_EQ(r1.iterations, 1);
    EXPECT_NEAR(r1.energy, -74.9420799281922712, 1e-10);
    EXPECT_NE(cap.str().find("\n⚠ Correction vector too small. Stopping.\n"), std::string::npos);

    // Sparse variant: its own banner, same exits.
    SparseCSR csr;
    build_hamiltonian_csr(w.dets, w.data.ints, csr, 0.0);
    DavidsonResult rs = zero.solve_sparse(csr, H.diagonal(), g);
    EXPECT_EQ(rs.residual_norm, -1.0);
    EXPECT_NEAR(rs.energy, r.energy, 1e-12);
    EXPECT_NE(cap.str().find("\n=== Davidson Diagonalization (Sparse) ===\nMatrix size: 441 x 441\n"),
              std::string::npos);
}

TEST(Davidson, SubspaceOperations) {
    DavidsonSolver s(quiet());
    Eigen::VectorXd r(3), D(3);
    r << 1.0, 2.0, 3.0;
    D << 0.5, 1.0, 1.0 + 1e-13;
    // Each entry is r[i] / (1.0 - D[i]). A denominator smaller than 1e-12 in size is replaced by
    // one of that size, which keeps the division finite when a diagonal element meets the current
    // energy.
    Eigen::VectorXd t = s.compute_correction(r, 1.0, D);
    EXPECT_DOUBLE_EQ(t[0], 2.0);        // 1 / (1 - 0.5)
    EXPECT_DOUBLE_EQ(t[1], -2e12);      // exact zero becomes -1e-12
    EXPECT_DOUBLE_EQ(t[2], -3e12);      // -1e-13 becomes -1e-12
    // Both values must lie strictly below their tolerances, 1e-10 and 1e-8; meeting one of them is
    // not enough.
    EXPECT_TRUE(s.is_converged(1e-11, 1e-9));
    EXPECT_FALSE(s.is_converged(1e-10, 1e-9));  // strict
    EXPECT_FALSE(s.is_converged(1e-11, 1e-8));

    std::vector<Eigen::VectorXd> V = {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)};
    // The components 3 and 4 along V are removed and the rest keeps its length of 5, so scaling to
    // unit length is a separate step.
    Eigen::VectorXd w = s.orthogonalize(Eigen::Vector3d(3, 4, 5), V);
    EXPECT_NEAR((w - Eigen::Vector3d(0, 0, 5)).norm(), 0.0, 1e-15);

    // Collapse keeps the lowest Ritz vectors of the subspace.
    Eigen::Matrix3d A;
    A << 2, 1, 0, 1, 3, 1, 0, 1, 4;
    std::vector<Eigen::VectorXd> B = {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0),
                                      Eigen::Vector3d(0, 0, 1)};
    std::vector<Eigen::VectorXd> AB;
    for (auto const& b : B) AB.push_back(A * b);
    Eigen::MatrixXd G = s.build_subspace_hamiltonian(B, AB);
    // The basis vectors are the unit vectors, so the projected matrix must be A itself, without
    // rounding.
    EXPECT_EQ((G - Eigen::MatrixXd(A)).norm(), 0.0);
    // B and AB are both replaced in place and must stay paired, AB[k] = A * B[k], so that no
    // product has to be recomputed. The eigenvalues of A are 3 - sqrt(3), 3 and 3 + sqrt(3), and
    // the one vector kept belongs to the lowest, about 1.268.
    s.collapse_subspace(B, AB, 1);
    ASSERT_EQ(B.size(), 1u);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(A);
    EXPECT_NEAR(B[0].dot(AB[0]), es.eigenvalues()(0), 1e-12);
    EXPECT_NEAR((A * B[0] - AB[0]).norm(), 0.0, 1e-12);
}

TEST(Davidson, GuessesAndTies) {
    Sto3g w;
    Eigen::VectorXd D = hamiltonian_diagonal(w.dets, w.data.ints);
    // Alpha/beta mirror images have equal diagonals: the pair (a, b) and (b, a)
    // positions of the same strings tie, and the lower index comes first.
    auto guesses = generate_multiple_guesses(w.dets, w.data.ints, 3);
    ASSERT_EQ(guesses.size(), 3u);
    int idx[3];
    for (int k = 0; k < 3; ++k) {
        Eigen::Index i;
        // A largest entry of 1 and a sum of 1 are what a unit vector gives; i receives the
        // position of its determinant.
        EXPECT_EQ(guesses[k].maxCoeff(&i), 1.0);
        EXPECT_EQ(guesses[k].sum(), 1.0);
        idx[k] = static_cast<int>(i);
    }
    EXPECT_EQ(idx[0], 0);
    EXPECT_DOUBLE_EQ(D[idx[1]], D[idx[2]]);
    // A fixed order among equal diagonal elements keeps the choice of guesses reproducible.
    EXPECT_LT(idx[1], idx[2]);
    EXPECT_EQ(generate_davidson_guess(w.dets, w.data.ints), guesses[0]);
    EXPECT_TRUE(generate_multiple_guesses(w.dets, w.data.ints, 0).empty());
    // A request for more guesses than there are determinants is cut to the size of the list, here
    // 441.
    EXPECT_EQ(generate_multiple_guesses(w.dets, w.data.ints, 1000).size(), w.dets.size());
}
