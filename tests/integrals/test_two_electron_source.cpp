// The two-electron source: J/K, MO factors, MO transforms and active columns of every payload
// against plain contractions of the engine's exact tensor, and the sharing of its payload.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/two_electron_source.hpp"
#include "nivra/scf/rhf.hpp"

using namespace nivra;
using Eigen::MatrixXd;
using integrals::TwoElectronSource;
using Tensor4 = Eigen::Tensor<double, 4>;

namespace {

// Water/6-31G (13 functions): engine, its exact tensor, a Cholesky factor at 1e-12 and a
// set of orthonormal orbitals (random rotation of the overlap-orthonormalised basis).
struct Water {
    // Members are initialised in the order of declaration: basis needs mol, and engine needs both,
    // so these three must stay in this order.
    Molecule mol = test_support::water_c2v_y();
    BasisSet basis{"6-31G", mol, "data/basis"};
    std::shared_ptr<IntegralEngine> engine = std::make_shared<IntegralEngine>(mol, basis);
    Tensor4 T;
    // One column per Cholesky vector and n * n rows, so that L * L^T rebuilds the tensor seen as a
    // matrix over function pairs.
    MatrixXd L;
    MatrixXd C;
    int n = 0;
    Water() {
        T = engine->compute_eri();
        n = static_cast<int>(T.dimension(0));
        integrals::CholeskyERI chol(1e-12);
        chol.set_print_level(0);
        chol.decompose(T);
        L = chol.get_L_mat();
        Eigen::SelfAdjointEigenSolver<MatrixXd> es(engine->compute_overlap());
        // X scales the eigenvectors of the overlap S by the inverse square roots of its
        // eigenvalues, which gives X^T S X = 1.
        MatrixXd const X = es.eigenvectors() * es.eigenvalues().cwiseInverse().cwiseSqrt().asDiagonal();
        // MatrixXd::Random draws from std::rand, so the fixed seed makes the orbitals repeat from
        // run to run.
        std::srand(11);
        Eigen::HouseholderQR<MatrixXd> qr(MatrixXd::Random(n, n));
        // Q is orthogonal, so C^T S C = Q^T Q = 1 still holds, while the rotation mixes all
        // functions and leaves no convenient zeros in C.
        C = X * MatrixXd(qr.householderQ());
    }
};

Water const& water() {
    // Built on the first call and then shared by the tests of this program, so the tensor and its
    // factorisation are paid for once. Callers get a const reference and must copy what they want
    // to change.
    static Water const w;
    return w;
}

// (pq|rs) over the columns of C1..C4 by four plain quarter transforms of T.
Tensor4 reference_transform(Tensor4 const& T, MatrixXd const& C1, MatrixXd const& C2, MatrixXd const& C3,
                            MatrixXd const& C4) {
    int const n = static_cast<int>(T.dimension(0));
    auto quarter = [n](Tensor4 const& in, MatrixXd const& C, int index) {
        // Only the transformed index changes its length; the other three keep the extents of the
        // input.
        Eigen::array<Eigen::Index, 4> dims{in.dimension(0), in.dimension(1), in.dimension(2), in.dimension(3)};
        dims[index] = C.cols();
        Tensor4 out(dims);
        out.setZero();
        for (Eigen::Index a = 0; a < dims[0]; ++a)
            for (Eigen::Index b = 0; b < dims[1]; ++b)
                for (Eigen::Index c = 0; c < dims[2]; ++c)
                    for (Eigen::Index d = 0; d < dims[3]; ++d) {
                        Eigen::array<Eigen::Index, 4> at{a, b, c, d};
                        // The target column p has to be read before the loop below reuses
                        // at[index] for the summation. For index 0 the result is out(p, b, c, d) =
                        // sum_m C(m, p) in(m, b, c, d).
                        Eigen::Index const p = at[index];
                        double s = 0.0;
                        for (int m = 0; m < n; ++m) {
                            at[index] = m;
                            s += C(m, p) * in(at);
                        }
                        out(a, b, c, d) = s;
                    }
        return out;
    };
    // The innermost call runs first, on index 0. Each index is transformed once and still has
    // length n when its turn comes, so the n captured by the lambda fits all four steps.
    return quarter(quarter(quarter(quarter(T, C1, 0), C2, 1), C3, 2), C4, 3);
}

// J(m, v) = sum_ls (mv|ls) D(l, s): the density is contracted with the ket pair.
MatrixXd reference_J(Tensor4 const& T, MatrixXd const& D) {
    int const n = static_cast<int>(D.rows());
    MatrixXd J = MatrixXd::Zero(n, n);
    for (int m = 0; m < n; ++m)
        for (int v = 0; v < n; ++v)
            for (int l = 0; l < n; ++l)
                for (int s = 0; s < n; ++s) J(m, v) += T(m, v, l, s) * D(l, s);
    return J;
}

// K(m, v) = sum_ls (ml|vs) D(l, s): unlike in J, the density links one index of the bra with one
// of the ket.
MatrixXd reference_K(Tensor4 const& T, MatrixXd const& D) {
    int const n = static_cast<int>(D.rows());
    MatrixXd K = MatrixXd::Zero(n, n);
    for (int m = 0; m < n; ++m)
        for (int v = 0; v < n; ++v)
            for (int l = 0; l < n; ++l)
                for (int s = 0; s < n; ++s) K(m, v) += T(m, l, v, s) * D(l, s);
    return K;
}

double max_diff(Tensor4 const& a, Tensor4 const& b) {
    EXPECT_EQ(a.dimensions(), b.dimensions());
    Tensor4 const d = (a - b).abs();
    // A full reduction in Eigen yields a tensor of rank 0, which is read with empty parentheses.
    Eigen::Tensor<double, 0> const m = d.maximum();
    return m();
}

struct KindCase {
    std::string name;
    double tolerance;  // against the exact tensor: the factorisation error or rounding
};

TwoElectronSource make(std::string const& name) {
    Water const& w = water();
    if (name == "exact_engine") return TwoElectronSource::exact(w.engine);
    // The explicit copy gives the source a tensor of its own and leaves the shared one in water()
    // untouched.
    if (name == "exact_tensor") return TwoElectronSource::exact(Tensor4(w.T));
    if (name == "direct") return TwoElectronSource::direct(w.engine);
    // Any name not matched above ends here, so a misspelt KindCase would silently test the
    // Cholesky source.
    return TwoElectronSource::factorised(TwoElectronSource::Kind::Cholesky, w.L, 1e-12);
}

class SourceKinds : public ::testing::TestWithParam<KindCase> {};

}  // namespace

TEST_P(SourceKinds, CoulombAndExchangeFromDensitiesAndFromOrbitalsAgreeWithTheTensor) {
    Water const& w = water();
    TwoElectronSource const s = make(GetParam().name);
    double const tol = GetParam().tolerance;
    MatrixXd const X = w.C.leftCols(5);
    MatrixXd const D = X * X.transpose();
    MatrixXd E = MatrixXd::Random(w.n, w.n);
    E = (E + E.transpose()).eval();  // indefinite, full rank

    // J is asked for one density and K for two others in the same call, which shows that the two
    // inputs are independent. The last argument is false because the list holds densities.
    JKMatrices const dens = s.jk(E, {D, E}, false);
    EXPECT_LT((dens.J - reference_J(w.T, E)).cwiseAbs().maxCoeff(), tol);
    ASSERT_EQ(dens.K.size(), 2u);
    EXPECT_LT((dens.K[0] - reference_K(w.T, D)).cwiseAbs().maxCoeff(), tol);
    EXPECT_LT((dens.K[1] - reference_K(w.T, E)).cwiseAbs().maxCoeff(), tol);

    // With true the list holds orbital coefficients, and K belongs to the density X * X^T, which
    // is D here. J still takes the density itself.
    JKMatrices const orb = s.jk(D, {X}, true);
    EXPECT_LT((orb.J - reference_J(w.T, D)).cwiseAbs().maxCoeff(), tol);
    // Both exchange matrices come from the same payload, so a factorisation error cancels in the
    // difference and the tight tolerance applies to the Cholesky source too.
    EXPECT_LT((orb.K[0] - dens.K[0]).cwiseAbs().maxCoeff(), 1e-11);

    JKMatrices const j_only = s.jk(D, {}, false);
    EXPECT_TRUE(j_only.K.empty());
    EXPECT_LT((j_only.J - orb.J).cwiseAbs().maxCoeff(), 1e-12);
}

TEST_P(SourceKinds, FullTransformAndActiveColumnsAgreeWithPlainQuarterTransforms) {
    Water const& w = water();
    TwoElectronSource const s = make(GetParam().name);
    double const tol = GetParam().tolerance;
    // Co and Cv split the 13 orbitals into 5 and 8, while Ca takes columns 3 to 6 and so straddles
    // the split.
    MatrixXd const Co = w.C.leftCols(5), Cv = w.C.rightCols(8), Ca = w.C.middleCols(3, 4);

    Tensor4 const ovov = s.mo_transform(Co, Cv, Co, Cv);
    EXPECT_LT(max_diff(ovov, reference_transform(w.T, Co, Cv, Co, Cv)), tol);
    // Bra and ket have different extents here, 8 x 5 against 4 x 4, so swapped pairs or indices
    // cannot pass unnoticed.
    Tensor4 const mixed = s.mo_transform(Cv, Co, Ca, Ca);
    EXPECT_LT(max_diff(mixed, reference_transform(w.T, Cv, Co, Ca, Ca)), tol);

    // (q a|b c) at row q, column (a na + b) na + c.
    MatrixXd const puvw = s.active_columns(w.C, Ca);
    Tensor4 const ref = reference_transform(w.T, w.C, Ca, Ca, Ca);
    ASSERT_EQ(puvw.rows(), w.n);
    // Four active orbitals give 4^3 = 64 columns; a = 1, b = 2, c = 3 lands in column (1 * 4 + 2)
    // * 4 + 3 = 27.
    ASSERT_EQ(puvw.cols(), 64);
    double worst = 0.0;
    for (int q = 0; q < w.n; ++q)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int c = 0; c < 4; ++c)
                    worst = std::max(worst, std::abs(puvw(q, (a * 4 + b) * 4 + c) - ref(q, a, b, c)));
    EXPECT_LT(worst, tol);
    // An empty active space is valid input and yields a matrix without columns.
    EXPECT_EQ(s.active_columns(w.C, MatrixXd(w.n, 0)).cols(), 0);
}

// The name selects the source in make() and also labels the test. The exact kinds differ from the
// reference by rounding alone; the Cholesky one adds the error of its factor, hence the wider
// 1e-9.
INSTANTIATE_TEST_SUITE_P(TwoElectronSource, SourceKinds,
                         ::testing::Values(KindCase{"exact_engine", 1e-11}, KindCase{"exact_tensor", 1e-11},
                                           KindCase{"direct", 1e-11}, KindCase{"cholesky", 1e-9}),
                         [](auto const& info) { return info.param.name; });

TEST(TwoElectronSource, MoFactorsReproduceTheMoTensorWithinTheThreshold) {
    Water const& w = water();
    for (double threshold : {1e-4, 1e-8}) {
        integrals::CholeskyERI chol(threshold);
        chol.set_print_level(0);
        chol.decompose(w.T);
        TwoElectronSource const s =
            TwoElectronSource::factorised(TwoElectronSource::Kind::Cholesky, chol.get_L_mat(), threshold);
        EXPECT_EQ(s.threshold(), threshold);
        MatrixXd const A = w.C.leftCols(4), B = w.C.rightCols(6);
        MatrixXd const AB = s.mo_factors(A, B);
        // 4 columns of A times 6 of B give 24 rows; the pair a = 2, b = 3 sits in row 2 + 4 * 3 =
        // 14.
        ASSERT_EQ(AB.rows(), 24);
        ASSERT_EQ(AB.cols(), s.n_vectors());
        // Column K holds A^T L_K B column-major: (ab|a'b') = sum_K AB(a + 4b, K) AB(a' + 4b', K).
        Tensor4 const ref = reference_transform(w.T, A, B, A, B);
        MatrixXd const V = AB * AB.transpose();
        double worst = 0.0;
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 6; ++b)
                for (int c = 0; c < 4; ++c)
                    for (int d = 0; d < 6; ++d) worst = std::max(worst, std::abs(V(a + 4 * b, c + 4 * d) - ref(a, b, c, d)));
        // The residual of a pivoted Cholesky factorisation is positive semidefinite with a
        // diagonal below the threshold, so no element of it exceeds the threshold, and an MO
        // element sums it with weights whose absolute sum is at most the product of the four
        // orbitals' coefficient 1-norms.
        double c1 = 0.0;
        // The maximum runs over all orbitals, which covers the columns of both A and B, so c1^4 is
        // an upper limit for the product of any four norms.
        for (Eigen::Index k = 0; k < w.C.cols(); ++k) c1 = std::max(c1, w.C.col(k).lpNorm<1>());
        EXPECT_LT(worst, threshold * std::pow(c1, 4)) << threshold;
        // A difference of exactly zero would mean that no truncated factor had taken part in the
        // comparison.
        EXPECT_GT(worst, 0.0);
    }
}

TEST(TwoElectronSource, BlockedTransformEqualsTheFullTransformSliced) {
    Water const& w = water();
    TwoElectronSource const s = make("exact_engine");
    MatrixXd const Co = w.C.leftCols(5), Cv = w.C.rightCols(8);
    // Labels need not be the molecule's: every block the transform returns is a slice.
    std::vector<IrrepSpace> const occ = {{0, 0, 2}, {1, 2, 3}};
    // Each entry holds irrep, offset and length. The lengths add up to the columns of the
    // matrices: 2 + 3 = 5 occupied and 5 + 3 = 8 virtual.
    std::vector<IrrepSpace> const vir = {{0, 0, 5}, {1, 5, 3}};
    auto const blocks = s.mo_transform_blocked("ovov", Co, Cv, occ, vir);
    Tensor4 const full = s.mo_transform(Co, Cv, Co, Cv);
    int checked = 0;
    for (auto const& I : occ)
        for (auto const& A : vir)
            for (auto const& J : occ)
                for (auto const& B : vir) {
                    // The key packs the four irreps into three bits each, first index highest. For
                    // I = 0, A = 1, J = 0, B = 1 it is 1 << 6 | 1 = 65.
                    auto it = blocks.find(I.irrep << 9 | A.irrep << 6 | J.irrep << 3 | B.irrep);
                    // Irreps of D2h and its subgroups multiply by XOR, so a block is allowed only
                    // if the first three combine to the fourth. A forbidden block must be absent
                    // from the map, not stored as zeros.
                    if ((I.irrep ^ A.irrep ^ J.irrep) != B.irrep) {
                        EXPECT_EQ(it, blocks.end());
                        continue;
                    }
                    ASSERT_NE(it, blocks.end());
                    Tensor4 const& blk = it->second;
                    for (int i = 0; i < I.length; ++i)
                        for (int a = 0; a < A.length; ++a)
                            for (int j = 0; j < J.length; ++j)
                                for (int b = 0; b < B.length; ++b)
                                    EXPECT_NEAR(blk(i, a, j, b),
                                                full(I.offset + i, A.offset + a, J.offset + j, B.offset + b), 1e-12);
                    ++checked;
                }
    // For each of the 2 * 2 * 2 choices of I, A and J exactly one B fits, so 8 of the 16
    // combinations are compared.
    EXPECT_EQ(checked, 8);
}

TEST(TwoElectronSource, CopiesShareOnePayloadAndTheScfRecordTakesTheRunsFactor) {
    Water const& w = water();
    TwoElectronSource const a = make("cholesky");
    TwoElectronSource const b = a;  // NOLINT: the copy is the point
    EXPECT_TRUE(b.shares_payload_with(a));
    EXPECT_EQ(&b.factor(), &a.factor());
    // Equal contents are not enough: each call to make() builds a separate payload from w.L.
    EXPECT_FALSE(make("cholesky").shares_payload_with(a));
    // The exact and the direct source differ in kind but hold the same engine, and that counts as
    // sharing.
    EXPECT_TRUE(make("exact_engine").shares_payload_with(make("direct")));
    // Two empty sources have no payload and therefore share none.
    EXPECT_FALSE(TwoElectronSource().shares_payload_with(TwoElectronSource()));

    // Releasing a shared factor copies it and leaves the other holder whole; the last
    // holder hands over its own storage.
    TwoElectronSource c = a;
    Eigen::MatrixXd const copied = c.release_factor();
    EXPECT_TRUE(c.empty());
    EXPECT_TRUE(copied == a.factor());
    EXPECT_NE(copied.data(), a.factor().data());
    TwoElectronSource sole = make("cholesky");
    // The address is taken before the release, because the source is empty afterwards.
    double const* storage = sole.factor().data();
    Eigen::MatrixXd const moved = sole.release_factor();
    EXPECT_EQ(moved.data(), storage);
    EXPECT_TRUE(moved == a.factor());
    EXPECT_THROW(sole.release_factor(), std::logic_error);

    for (bool fitted : {false, true}) {
        SCFConfig cfg;
        cfg.print_level = 0;
        if (fitted)
            cfg.use_df = true;
        else
            cfg.eri_method = "cholesky";
        RHF rhf(w.mol, w.basis, w.engine, nullptr, nullptr, cfg);
        SCFResult const r = rhf.compute();
        // The factor exists once, in the record; the record's own source stays empty.
        EXPECT_TRUE(r.two_electron_source.empty());
        EXPECT_TRUE(rhf.two_electron_source().empty());
        ASSERT_EQ(r.L_mat.rows(), static_cast<Eigen::Index>(w.n) * w.n);
        // Wrapped again it gives back the tensor (within the factorisation).
        TwoElectronSource const s = TwoElectronSource::factorised(
            fitted ? TwoElectronSource::Kind::DensityFitted : TwoElectronSource::Kind::Cholesky, r.L_mat,
            fitted ? cfg.df_threshold : cfg.cholesky_threshold);
        // Only the Cholesky factor is held against the exact tensor; a density-fitted one also
        // carries the error of its auxiliary basis.
        if (!fitted) {
            MatrixXd const rebuilt = s.factor() * s.factor().transpose();
            // The map views the tensor as an n^2 x n^2 matrix without copying. Storage is
            // column-major, so element (m, v, l, s) falls in row m + n v and column l + n s.
            Eigen::Map<MatrixXd const> const exact(w.T.data(), rebuilt.rows(), rebuilt.cols());
            EXPECT_LT((rebuilt - exact).cwiseAbs().maxCoeff(), 1e-8);
        }
        // A second run of the same object factorises again and repeats the first (the fit
        // to the bit; the pivoted decomposition and the Fock sums up to the threads' order).
        SCFResult const again = rhf.compute();
        EXPECT_NEAR(again.energy_total, r.energy_total, 1e-11);
        // The column counts must agree before the factors are compared element by element, hence
        // ASSERT.
        ASSERT_EQ(again.L_mat.cols(), r.L_mat.cols());
        if (fitted)
            EXPECT_TRUE(again.L_mat == r.L_mat);
        else
            EXPECT_LT((again.L_mat - r.L_mat).cwiseAbs().maxCoeff(), 1e-10);
    }
    SCFConfig cfg;
    cfg.print_level = 0;
    cfg.scf_type = "incore";
    RHF rhf(w.mol, w.basis, w.engine, nullptr, nullptr, cfg);
    SCFResult const r = rhf.compute();
    // An in-core run records the opposite of the factorised ones: the source is filled and refers
    // to the caller's engine, while L_mat stays empty.
    EXPECT_EQ(r.two_electron_source.kind(), TwoElectronSource::Kind::Exact);
    EXPECT_EQ(r.two_electron_source.engine(), w.engine);
    EXPECT_EQ(r.L_mat.size(), 0);
}

TEST(TwoElectronSource, VectorListsGatherIntoTheOneFactorShape) {
    Water const& w = water();
    std::vector<Eigen::VectorXd> list;
    for (Eigen::Index K = 0; K < w.L.cols(); ++K) list.push_back(w.L.col(K));
    TwoElectronSource const s = TwoElectronSource::from_vectors(list, 1e-12);
    EXPECT_EQ(s.kind(), TwoElectronSource::Kind::Cholesky);
    // The number of functions has to follow from the vector length, here 169 = 13^2.
    EXPECT_EQ(s.n_basis(), w.n);
    EXPECT_TRUE(s.factor() == w.L);
}

TEST(TwoElectronSource, RefusesWhatItCannotServe) {
    Water const& w = water();
    TwoElectronSource const none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.kind_name(), "none");
    // std::invalid_argument derives from std::logic_error, so the checks for logic_error would
    // accept either; those for invalid_argument are the stricter ones.
    EXPECT_THROW(none.jk(MatrixXd::Zero(0, 0), {}, false), std::logic_error);
    EXPECT_THROW(make("exact_engine").factor(), std::logic_error);
    EXPECT_THROW(make("exact_engine").mo_factors(w.C, w.C), std::logic_error);
    EXPECT_THROW(make("cholesky").ao_tensor(), std::logic_error);
    EXPECT_THROW(make("cholesky").mo_transform_blocked("ovov", w.C, w.C, {}, {}), std::logic_error);
    EXPECT_THROW(make("exact_engine").mo_transform_blocked("vvvv", w.C, w.C, {}, {}), std::invalid_argument);
    EXPECT_THROW(make("cholesky").jk(MatrixXd::Zero(3, 3), {}, false), std::invalid_argument);
    EXPECT_THROW(make("cholesky").mo_factors(MatrixXd::Zero(3, 2), w.C), std::invalid_argument);
    // 10 rows cannot be n * n for any whole n, so no basis size fits this factor.
    EXPECT_THROW(TwoElectronSource::factorised(TwoElectronSource::Kind::Cholesky, MatrixXd::Zero(10, 2), 1e-6),
                 std::invalid_argument);
    EXPECT_THROW(TwoElectronSource::factorised(TwoElectronSource::Kind::Exact, w.L, 1e-6), std::invalid_argument);
    EXPECT_THROW(TwoElectronSource::exact(std::shared_ptr<IntegralEngine>()), std::invalid_argument);
    EXPECT_THROW(TwoElectronSource::exact(Tensor4(2, 2, 3, 2)), std::invalid_argument);
    // Lengths 4 and 9 are both perfect squares, so each vector would do on its own and only the
    // mismatch between them can be refused.
    EXPECT_THROW(TwoElectronSource::from_vectors({Eigen::VectorXd::Zero(4), Eigen::VectorXd::Zero(9)}, 1e-6),
                 std::invalid_argument);
}
