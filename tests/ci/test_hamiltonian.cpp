/*
 * Checks that the different ways of building and applying the CI Hamiltonian agree with each
 * other. The dense matrix is compared with single elements, then serves as the reference for the
 * diagonal, for the matrix-free product and for the sparse product. Determinant lists come from
 * the FCI enumerator, and integrals are either seeded random numbers or a water FCIDUMP file.
 * Comparisons against zero demand bitwise equality where both sides should do the same arithmetic;
 * a 1e-12 tolerance is used where sums may be taken in another order. The remaining tests pin the
 * sparse formats: entry order, threshold, duplicates and error texts.
 */
#include <gtest/gtest.h>

#include <random>

#include "ci/fcidump.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"

using namespace nivra::ci;

namespace {

// Integrals without any permutational symmetry: the dense builder must still give
// an exactly symmetric matrix (upper triangle computed, mirrored).
CIIntegrals asymmetric_integrals(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    CIIntegrals ints;
    ints.h_alpha = Eigen::MatrixXd::NullaryExpr(n, n, [&] { return u(rng); });
    ints.h_beta = Eigen::MatrixXd::NullaryExpr(n, n, [&] { return u(rng); });
    // One generator feeds the matrices and then these three tensors in turn, so changing the fill
    // order changes the values a given seed produces.
    for (auto* t : {&ints.eri_aa, &ints.eri_bb, &ints.eri_ab}) {
        t->resize(n, n, n, n);
        // Runs over the flat storage, so no index permutation is made equal; the values lie within
        // 0.2 of zero.
        for (Eigen::Index k = 0; k < t->size(); ++k) t->data()[k] = 0.2 * u(rng);
    }
    ints.e_nuc = 1.25;
    return ints;
}

std::vector<Determinant> space(int n, int na, int nb) {
    // The enumeration depends on the orbital and electron counts alone, so default-constructed
    // integrals are enough here.
    CIIntegrals dummy;
    return FCI(dummy, n, na, nb, 1).generate_all_determinants();
}

}  // namespace

TEST(Hamiltonian, DenseIsSymmetricAndMatchesElements) {
    auto ints = asymmetric_integrals(5, 3u);
    auto dets = space(5, 2, 2);
    Eigen::MatrixXd H = build_hamiltonian(dets, ints);
    // Two electrons in five orbitals give 10 strings per spin, hence 10 * 10 = 100 determinants.
    ASSERT_EQ(H.rows(), 100);
    // With these integrals, evaluating (i, j) and (j, i) separately could give different numbers;
    // an exact zero needs the mirrored copy.
    EXPECT_EQ((H - H.transpose()).cwiseAbs().maxCoeff(), 0.0);
    // Samples only j >= i, because the lower triangle holds copies and need not equal
    // hamiltonian_element called with the determinants swapped.
    for (int i = 0; i < 100; i += 7)
        for (int j = i; j < 100; j += 3)
            EXPECT_EQ(H(i, j), hamiltonian_element(dets[i], dets[j], ints));
    Eigen::VectorXd D = hamiltonian_diagonal(dets, ints);
    EXPECT_EQ((D - H.diagonal()).cwiseAbs().maxCoeff(), 0.0);
}

TEST(Hamiltonian, SigmaIsMatrixTimesVectorWithCutoff) {
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    auto dets = space(data.norb, 5, 5);
    Eigen::MatrixXd H = build_hamiltonian(dets, data.ints);
    int const N = static_cast<int>(dets.size());
    Eigen::VectorXd c = Eigen::VectorXd::Random(N);
    // The two products may add their terms in different orders, so rounding rules out an exact
    // comparison.
    EXPECT_LT((sigma_vector(dets, c, data.ints) - H * c).cwiseAbs().maxCoeff(), 1e-12);
    // Unit vector: exactly column k.
    Eigen::VectorXd e = Eigen::VectorXd::Zero(N);
    e[17] = 1.0;
    // Multiplying by 1.0 and adding to zero does not round, so equality can be exact here.
    EXPECT_EQ((sigma_vector(dets, e, data.ints) - H.col(17)).cwiseAbs().maxCoeff(), 0.0);
    // A coefficient of exactly 1e-12 is skipped, a slightly larger one is used.
    Eigen::VectorXd tiny = Eigen::VectorXd::Zero(N);
    tiny[0] = 1e-12;
    EXPECT_EQ(sigma_vector(dets, tiny, data.ints).cwiseAbs().maxCoeff(), 0.0);
    tiny[0] = 1.0000001e-12;
    EXPECT_GT(sigma_vector(dets, tiny, data.ints).cwiseAbs().maxCoeff(), 0.0);
}

TEST(Hamiltonian, EmptyAndSingleDeterminantLists) {
    auto ints = asymmetric_integrals(3, 1u);
    std::vector<Determinant> none;
    EXPECT_EQ(build_hamiltonian(none, ints).size(), 0);
    EXPECT_EQ(hamiltonian_diagonal(none, ints).size(), 0);
    EXPECT_EQ(sigma_vector(none, Eigen::VectorXd(), ints).size(), 0);
    SparseCOO coo;
    build_hamiltonian_coo(none, ints, coo, 0.0);
    EXPECT_EQ(coo.rows, 0);
    EXPECT_EQ(coo.nnz(), 0u);
    SparseCSR csr;
    build_hamiltonian_csr(none, ints, csr, 0.0);
    EXPECT_EQ(csr.rows, 0);
    // row_ptr holds rows + 1 offsets, so even a matrix without rows keeps one leading zero.
    EXPECT_EQ(csr.row_ptr, std::vector<int>{0});

    std::vector<Determinant> one = {Determinant({0}, {1})};
    Eigen::MatrixXd H = build_hamiltonian(one, ints);
    ASSERT_EQ(H.size(), 1);
    EXPECT_EQ(H(0, 0), diagonal_element(one[0], ints));
}

TEST(Hamiltonian, CooLayoutAndThreshold) {
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    auto dets = space(data.norb, 5, 5);
    int const N = static_cast<int>(dets.size());
    SparseCOO coo;
    build_hamiltonian_coo(dets, data.ints, coo, 0.0);
    // Threshold 0: every diagonal element, then both copies of every pair that is at
    // most doubly excited, exact zeros included.
    std::size_t pairs = 0;
    // Counts each unordered pair once; the builder stores two entries per pair, hence the factor 2
    // below.
    for (int i = 0; i < N; ++i)
        for (int j = i + 1; j < N; ++j)
            if (find_excitation(dets[i], dets[j]).level <= 2) ++pairs;
    // Fatal on mismatch, since the checks below index the arrays directly up to N + 1.
    ASSERT_EQ(coo.nnz(), static_cast<std::size_t>(N) + 2 * pairs);
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(coo.row[i], i);
        EXPECT_EQ(coo.col[i], i);
    }
    EXPECT_LT(coo.row[N], coo.col[N]);  // (i, j) first, then (j, i)
    EXPECT_EQ(coo.row[N], coo.col[N + 1]);
    EXPECT_EQ(coo.val[N], coo.val[N + 1]);

    // CSR product equals the dense product.
    SparseCSR csr;
    build_hamiltonian_csr(dets, data.ints, csr, 0.0);
    Eigen::MatrixXd H = build_hamiltonian(dets, data.ints);
    Eigen::VectorXd c = Eigen::VectorXd::Random(N);
    EXPECT_LT((sigma_vector_sparse(csr, c) - H * c).cwiseAbs().maxCoeff(), 1e-12);

    // A threshold above every off-diagonal magnitude keeps the diagonal only; a
    // diagonal element equal to the threshold is kept (>=).
    double off = 0.0;
    // Finds the largest off-diagonal magnitude, from which the next threshold is derived.
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            if (i != j) off = std::max(off, std::abs(H(i, j)));
    SparseCOO diag_only;
    // The 1% margin matters because an entry equal to the threshold is kept. The threshold applies
    // to the diagonal too, so the count N also relies on the diagonal elements of this molecule
    // being larger than it.
    build_hamiltonian_coo(dets, data.ints, diag_only, off * 1.01);
    EXPECT_EQ(diag_only.nnz(), static_cast<std::size_t>(N));
    SparseCOO at_threshold;
    std::vector<Determinant> first = {dets[0]};
    build_hamiltonian_coo(first, data.ints, at_threshold, std::abs(H(0, 0)));
    EXPECT_EQ(at_threshold.nnz(), 1u);
}

TEST(Hamiltonian, FromCooTable) {
    struct Case {
        int rows, cols;
        std::vector<std::tuple<int, int, double>> entries;
        std::vector<int> row_ptr, col;
        std::vector<double> val;
    };
    // In the first case the two entries at (0, 1) merge to 1 + 2 = 3 and the columns are sorted,
    // so row 0 holds 5, 3 and row 1 is empty. In the third, 1 and -1 at (1, 2) cancel, yet the
    // resulting 0.0 stays a stored entry.
    std::vector<Case> cases = {
        {2, 2, {{0, 1, 1.0}, {0, 1, 2.0}, {0, 0, 5.0}}, {0, 2, 2}, {0, 1}, {5.0, 3.0}},
        {3, 3, {{2, 1, 4.0}}, {0, 0, 0, 1}, {1}, {4.0}},
        {2, 3, {{1, 2, 1.0}, {0, 2, 2.0}, {1, 0, 3.0}, {1, 2, -1.0}},
         {0, 1, 3}, {2, 0, 2}, {2.0, 3.0, 0.0}},
        {0, 0, {}, {0}, {}, {}},
        {2, 0, {}, {0, 0, 0}, {}, {}},
    };
    for (auto const& c : cases) {
        SparseCOO coo(c.rows, c.cols);
        for (auto const& [r, col, v] : c.entries) coo.add(r, col, v);
        SparseCSR csr = SparseCSR::from_coo(coo);
        EXPECT_EQ(csr.row_ptr, c.row_ptr);
        EXPECT_EQ(csr.col, c.col);
        EXPECT_EQ(csr.val, c.val);
    }
}

TEST(Hamiltonian, SparseErrorTable) {
    // A missing exception is recorded as a non-fatal failure, so the rest of the table still runs.
    auto expect_message = [](auto&& f, const char* text) {
        try {
            f();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (std::exception const& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expect_message([] { SparseCOO(-1, 2); }, "Negative dimension");
    expect_message([] { SparseCOO c; c.set_dimensions(2, -3); }, "Negative dimension");
    // Indices are zero-based, so an index equal to the dimension is already out of range.
    expect_message([] { SparseCOO(2, 2).add(2, 0, 1.0); }, "SparseCOO: index out of bounds");
    expect_message([] { SparseCOO(2, 2).add(0, 2, 1.0); }, "SparseCOO: index out of bounds");
    expect_message(
        [] {
            // Filling the public arrays directly bypasses the check in add(), so from_coo has to
            // detect the 0 x 0 shape itself.
            SparseCOO c;
            c.row = {0};
            c.col = {0};
            c.val = {1.0};
            SparseCSR::from_coo(c);
        },
        "SparseCOO: non-empty with zero dimension");
    expect_message([] { SparseCSR(2, 2, {0, 1}, {0}, {1.0}); }, "SparseCSR: row_ptr size mismatch");
    expect_message([] { SparseCSR(1, 1, {0, 1}, {0}, {}); }, "SparseCSR: col/val size mismatch");
    // With rows = -1 the expected row_ptr length rows + 1 is 0, which the empty vector satisfies;
    // only the sign check can refuse this.
    expect_message([] { SparseCSR(-1, 1, {}, {}, {}); }, "Negative dimension");
    SparseCSR m(2, 2, {0, 1, 2}, {0, 1}, {1.0, 2.0});
    expect_message([&] { m.matvec({1.0, 2.0, 3.0}); }, "SparseCSR::matvec: x size mismatch");
    // The sparse sigma reports a wrong length with the text of matvec.
    expect_message([&] { sigma_vector_sparse(m, Eigen::VectorXd::Ones(3)); },
                   "SparseCSR::matvec: x size mismatch");
    EXPECT_EQ(m.matvec({1.0, 1.0}), (std::vector<double>{1.0, 2.0}));

    // The exceptions have the standard types callers catch.
    EXPECT_THROW(SparseCOO(-1, 0), std::invalid_argument);
    // The bounds are checked even when the value to add is zero.
    EXPECT_THROW(SparseCOO(1, 1).add(1, 1, 0.0), std::out_of_range);
    EXPECT_THROW(m.matvec({}), std::runtime_error);
}

TEST(Hamiltonian, HashVariantsIgnoreTheMap) {
    auto ints = asymmetric_integrals(4, 9u);
    // Six alpha strings times four beta strings give 24 determinants.
    auto dets = space(4, 2, 1);
    std::unordered_map<Determinant, int> bogus;  // not read
    SparseCOO a, b;
    build_hamiltonian_coo(dets, ints, a, 1e-3);
    build_hamiltonian_coo_hash(dets, ints, bogus, b, 1e-3);
    EXPECT_EQ(a.row, b.row);
    EXPECT_EQ(a.val, b.val);
    SparseCSR c, d;
    build_hamiltonian_csr(dets, ints, c, 1e-3);
    build_hamiltonian_csr_hash(dets, ints, bogus, d, 1e-3);
    EXPECT_EQ(c.row_ptr, d.row_ptr);
    EXPECT_EQ(c.val, d.val);
}
