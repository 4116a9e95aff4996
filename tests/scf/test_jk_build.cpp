// Coulomb and exchange matrices from a three-index factor, against the same
// contractions done on the full repulsion tensor.

#include <gtest/gtest.h>

#include <memory>

#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "integrals/detail/jk_build.hpp"
#include "scf_fixtures.hpp"

using namespace nivra;
using Eigen::MatrixXd;
using scf_fixtures::contract_J;
using scf_fixtures::contract_K;

namespace {

// Water/cc-pVDZ: the exact repulsion tensor and its tight Cholesky factor.
struct WaterFactor {
    Eigen::Tensor<double, 4> T;
    MatrixXd L;
    int n = 24;
    WaterFactor() {
        Molecule w = scf_fixtures::water_c2v_y();
        BasisSet basis("cc-pVDZ", w, "data/basis");
        IntegralEngine engine(w, basis);
        T = engine.compute_eri();
        integrals::CholeskyERI chol(1e-12);
        chol.set_print_level(0);
        chol.decompose(T);
        L = chol.get_L_mat();
    }
};

}  // namespace

TEST(FactorisedJK, MatchesTensorContractions) {
    WaterFactor const f;
    Eigen::Tensor<double, 4> const& T = f.T;
    MatrixXd const& L = f.L;
    int const n = f.n;

    std::srand(7);
    MatrixXd C = MatrixXd::Random(n, 5);
    MatrixXd D = C * C.transpose();
    MatrixXd E = MatrixXd::Random(n, n);
    E = (E + E.transpose()).eval();

    JKMatrices dens = factorised_jk(L, n, E, {D, E}, false);
    EXPECT_LT((dens.J - contract_J(T, E)).cwiseAbs().maxCoeff(), 1e-9);
    ASSERT_EQ(dens.K.size(), 2u);
    EXPECT_LT((dens.K[0] - contract_K(T, D)).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((dens.K[1] - contract_K(T, E)).cwiseAbs().maxCoeff(), 1e-9);

    // Orbital factors give the exchange of their outer product; an empty
    // factor gives zero.
    JKMatrices orb = factorised_jk(L, n, D, {C, MatrixXd(n, 0)}, true);
    EXPECT_LT((orb.K[0] - contract_K(T, D)).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(orb.K[1], MatrixXd::Zero(n, n));

    // Batches of one and of three factor columns (the last batch shorter) give the same
    // exchange as one batch over all of them.
    for (double bytes : {1.0, 3.0 * 8 * n * 5}) {
        JKMatrices const batched = factorised_jk(L, n, D, {C}, true, bytes);
        EXPECT_LT((batched.K[0] - orb.K[0]).cwiseAbs().maxCoeff(), 1e-12) << bytes << " bytes per batch";
        EXPECT_LT((batched.J - orb.J).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(FactorisedJK, OccupiedFactorReproducesTheDensity) {
    std::srand(8);
    MatrixXd C = MatrixXd::Random(6, 6);
    Eigen::VectorXd occ(6);
    occ << 1, 1, 0.5, 0.5, 1e-13, 0;
    MatrixXd F = occupied_factor(C, occ);
    EXPECT_EQ(F.cols(), 4);
    MatrixXd D = MatrixXd::Zero(6, 6);
    for (int i = 0; i < 4; ++i) D += occ(i) * C.col(i) * C.col(i).transpose();
    EXPECT_TRUE((F * F.transpose()).isApprox(D, 1e-14));
}

// Exchange of densities that are not plain C C^T: indefinite of low rank (a difference of two
// occupied sets), a zero density, and a matrix that is not symmetric (the exchange of a
// general matrix, sum_Q L_Q D L_Q, must still come out).
TEST(FactorisedJK, ExchangeOfIndefiniteZeroAndUnsymmetricDensities) {
    WaterFactor const f;
    Eigen::Tensor<double, 4> const& T = f.T;
    MatrixXd const& L = f.L;
    int const n = f.n;

    std::srand(11);
    MatrixXd const A = MatrixXd::Random(n, 3), B = MatrixXd::Random(n, 2);
    MatrixXd const indefinite = A * A.transpose() - 0.7 * B * B.transpose();
    MatrixXd const unsymmetric = MatrixXd::Random(n, n);
    MatrixXd const zero = MatrixXd::Zero(n, n);
    JKMatrices const jk = factorised_jk(L, n, zero, {indefinite, zero, unsymmetric}, false);
    ASSERT_EQ(jk.K.size(), 3u);
    EXPECT_LT((jk.K[0] - contract_K(T, indefinite)).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(jk.K[1], zero);
    EXPECT_LT((jk.K[2] - contract_K(T, unsymmetric)).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_GT(contract_K(T, indefinite).cwiseAbs().maxCoeff(), 0.1);
}
