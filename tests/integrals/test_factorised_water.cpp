// Cholesky and density-fitting factors of the water/cc-pVDZ repulsion integrals, checked
// against the engine's exact integrals and against identities the factors must satisfy.
#include <gtest/gtest.h>
#include <lapacke.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/density_fitting_eri.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "common/test_support.hpp"

using namespace nivra;
using integrals::CholeskyERI;
using integrals::DensityFittingERI;
using test_support::CaptureStream;
using test_support::water_c2v_y;

namespace {

// Shared water/cc-pVDZ set-up; the exact tensor is copied out of the engine's process-wide
// cache so that later engine constructions cannot change it under the tests.
class WaterCholesky : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mol_ = new Molecule(water_c2v_y());
        basis_ = new BasisSet("cc-pVDZ", *mol_, "data/basis");
        engine_ = new std::shared_ptr<IntegralEngine>(std::make_shared<IntegralEngine>(*mol_, *basis_));
        eri_ = new Eigen::Tensor<double, 4>((*engine_)->compute_eri());
    }
    static void TearDownTestSuite() {
        delete eri_;
        delete engine_;
        delete basis_;
        delete mol_;
    }

    // max |sum_K L(pq,K) L(rs,K) - (pq|rs)| over all n^4 elements, through reconstruct().
    static double max_reconstruction_error(CholeskyERI const& c) {
        long const n = eri_->dimension(0);
        double err = 0.0;
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q)
                for (int r = 0; r < n; ++r)
                    for (int s = 0; s < n; ++s)
                        err = std::max(err, std::abs(c.reconstruct(p, q, r, s) - (*eri_)(p, q, r, s)));
        return err;
    }

    static Molecule* mol_;
    static BasisSet* basis_;
    static std::shared_ptr<IntegralEngine>* engine_;
    static Eigen::Tensor<double, 4>* eri_;
};

Molecule* WaterCholesky::mol_ = nullptr;
BasisSet* WaterCholesky::basis_ = nullptr;
std::shared_ptr<IntegralEngine>* WaterCholesky::engine_ = nullptr;
Eigen::Tensor<double, 4>* WaterCholesky::eri_ = nullptr;

}  // namespace

TEST_F(WaterCholesky, TensorVariantWithinThreshold) {
    ASSERT_EQ(eri_->dimension(0), 24);
    for (double t : {1e-4, 1e-6, 1e-9}) {
        CholeskyERI c(t);
        c.set_print_level(0);
        auto res = c.decompose(*eri_);
        EXPECT_LT(res.max_residual, t);
        EXPECT_GT(res.n_vectors, 0);
        // Far fewer vectors than the 300 unique pairs at loose thresholds.
        if (t == 1e-4) {
            EXPECT_LT(res.n_vectors, 200);
        }
        EXPECT_LE(max_reconstruction_error(c), t) << "threshold " << t;
    }
}

TEST_F(WaterCholesky, DirectVariantWithinThreshold) {
    for (double t : {1e-4, 1e-6, 1e-9}) {
        CholeskyERI c(*basis_, *engine_);
        EXPECT_EQ(c.threshold(), 1e-6);
        c.set_threshold(t);
        std::string out;
        {
            CaptureStream cap(std::cout);
            c.compute();
            out = cap.str();
        }
        EXPECT_EQ(out, "");  // the direct variant is silent
        EXPECT_TRUE(c.decomposed());
        EXPECT_EQ(c.n_basis(), 24);
        EXPECT_EQ(c.get_L_mat().rows(), 576);
        EXPECT_EQ(c.get_L_mat().cols(), c.n_vectors());
        EXPECT_LE(max_reconstruction_error(c), t) << "threshold " << t;
    }
}

// The first pivot, (O 1s O 1s|O 1s O 1s), is a clear maximum, so both variants start with the
// same vector: that exact column over the square root of its diagonal. (Later pivots may
// differ between the variants: the two hydrogens give pairs of diagonals equal up to rounding.)
TEST_F(WaterCholesky, FirstVectorIsTheLargestDiagonalColumn) {
    long const n = 24;
    Eigen::VectorXd expected(n * n);
    double top = -1.0;
    long P = -1, Q = -1;
    for (long p = 0; p < n; ++p)
        for (long q = 0; q < n; ++q)
            if ((*eri_)(p, q, p, q) > top) {
                top = (*eri_)(p, q, p, q);
                P = p;
                Q = q;
            }
    for (long p = 0; p < n; ++p)
        for (long q = 0; q < n; ++q) expected(p * n + q) = (*eri_)(p, q, P, Q) / std::sqrt(top);
    CholeskyERI tensor(1e-6), direct(*basis_, *engine_);
    tensor.set_print_level(0);
    tensor.decompose(*eri_);
    direct.compute();
    EXPECT_LT((tensor.get_L_mat().col(0) - expected).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((direct.get_L_mat().col(0) - expected).cwiseAbs().maxCoeff(), 1e-12);
}

TEST_F(WaterCholesky, DirectColumnDoesNotDependOnThreadCount) {
    int const before = omp_get_max_threads();
    omp_set_num_threads(1);
    CholeskyERI one(*basis_, *engine_);
    one.set_threshold(1e-8);
    one.compute();
    omp_set_num_threads(4);
    CholeskyERI four(*basis_, *engine_);
    four.set_threshold(1e-8);
    four.compute();
    omp_set_num_threads(before);
    ASSERT_EQ(one.n_vectors(), four.n_vectors());
    EXPECT_TRUE(one.get_L_mat() == four.get_L_mat());
}

TEST_F(WaterCholesky, ThresholdAboveEveryDiagonal) {
    double top = 0.0;
    for (int p = 0; p < 24; ++p)
        for (int q = 0; q < 24; ++q) top = std::max(top, (*eri_)(p, q, p, q));
    CholeskyERI tensor(2.0 * top), direct(*basis_, *engine_);
    tensor.set_print_level(0);
    direct.set_threshold(2.0 * top);
    tensor.decompose(*eri_);
    direct.compute();
    for (CholeskyERI* c : {&tensor, &direct}) {
        EXPECT_EQ(c->n_vectors(), 0);
        EXPECT_TRUE(c->decomposed());
        EXPECT_EQ(c->get_L_mat().rows(), 576);
        EXPECT_EQ(c->reconstruct(0, 0, 0, 0), 0.0);
        EXPECT_EQ(c->reconstruct(3, 7, 11, 23), 0.0);
    }
}

TEST_F(WaterCholesky, SaveAndReloadIsIdentical) {
    std::string const path = (std::filesystem::temp_directory_path() /
                              ("nivra_water_chol_" + std::to_string(::getpid()) + ".h5"))
                                 .string();
    CholeskyERI c(1e-6);
    c.set_print_level(0);
    c.decompose(*eri_);
    c.save_to_hdf5(path, "cholesky_vectors");
    CholeskyERI loaded(1e-9);
    loaded.load_from_hdf5(path, "cholesky_vectors");
    std::remove(path.c_str());
    EXPECT_EQ(loaded.n_basis(), c.n_basis());
    EXPECT_EQ(loaded.n_vectors(), c.n_vectors());
    EXPECT_TRUE(loaded.get_L_mat() == c.get_L_mat());
    EXPECT_EQ(loaded.threshold(), 1e-9);  // loading keeps the object's own threshold
}

// A direct run after a tensor run on another size uses the basis set's size again.
TEST_F(WaterCholesky, DirectRunAfterTensorRunOfOtherSize) {
    CholeskyERI c(*basis_, *engine_);
    c.set_print_level(0);
    Eigen::Tensor<double, 4> small(2, 2, 2, 2);
    small.setZero();
    small(0, 0, 0, 0) = 1.0;
    c.decompose(small);
    EXPECT_EQ(c.n_basis(), 2);
    c.compute();
    EXPECT_EQ(c.n_basis(), 24);
    EXPECT_EQ(c.get_L_mat().rows(), 576);
}

// ---------------------------------------------------------------------------------------
// Density fitting with cc-pVDZ-JKFIT.

namespace {

class WaterDF : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mol_ = new Molecule(water_c2v_y());
        primary_ = new BasisSet("cc-pVDZ", *mol_, "data/basis");
        aux_ = new BasisSet("cc-pVDZ-JKFIT", *mol_, "data/basis");
        combined_ = new BasisSet(*primary_);
        combined_->append(*aux_);
        engine_ = new std::shared_ptr<IntegralEngine>(std::make_shared<IntegralEngine>(*mol_, *combined_));

        // The metric and the three-centre integrals, assembled here from the engine's blocks.
        int const np = static_cast<int>(primary_->n_shells());
        std::vector<int> const poff = primary_->shell_to_basis_function_map();
        std::vector<int> const aoff = aux_->shell_to_basis_function_map();
        int const n = static_cast<int>(primary_->n_basis_functions());
        int const naux = static_cast<int>(aux_->n_basis_functions());
        J_ = new Eigen::MatrixXd(naux, naux);
        V_ = new Eigen::MatrixXd(n * n, naux);
        // Lower shell triangle mirrored, so that J is bit for bit the metric the fit uses.
        for (int P = 0; P < static_cast<int>(aux_->n_shells()); ++P)
            for (int Q = 0; Q <= P; ++Q) {
                std::vector<double> b = (*engine_)->compute_2c2e_block(np + P, np + Q);
                int const dP = aux_->shell(P).n_functions(), dQ = aux_->shell(Q).n_functions();
                for (int a = 0; a < dP; ++a)
                    for (int c = 0; c < dQ; ++c)
                        (*J_)(aoff[P] + a, aoff[Q] + c) = (*J_)(aoff[Q] + c, aoff[P] + a) = b[a + dP * c];
            }
        for (int X = 0; X < np; ++X)
            for (int Y = 0; Y < np; ++Y)
                for (int P = 0; P < static_cast<int>(aux_->n_shells()); ++P) {
                    std::vector<double> b = (*engine_)->compute_3c2e_block(X, Y, np + P);
                    int const dX = primary_->shell(X).n_functions();
                    int const dY = primary_->shell(Y).n_functions();
                    int const dP = aux_->shell(P).n_functions();
                    for (int x = 0; x < dX; ++x)
                        for (int y = 0; y < dY; ++y)
                            for (int p = 0; p < dP; ++p)
                                (*V_)((poff[X] + x) * n + poff[Y] + y, aoff[P] + p) =
                                    b[x + dX * (y + dY * p)];
                }
    }
    static void TearDownTestSuite() {
        delete V_;
        delete J_;
        delete engine_;
        delete combined_;
        delete aux_;
        delete primary_;
        delete mol_;
    }

    static Molecule* mol_;
    static BasisSet* primary_;
    static BasisSet* aux_;
    static BasisSet* combined_;
    static std::shared_ptr<IntegralEngine>* engine_;
    static Eigen::MatrixXd* J_;
    static Eigen::MatrixXd* V_;
};

Molecule* WaterDF::mol_ = nullptr;
BasisSet* WaterDF::primary_ = nullptr;
BasisSet* WaterDF::aux_ = nullptr;
BasisSet* WaterDF::combined_ = nullptr;
std::shared_ptr<IntegralEngine>* WaterDF::engine_ = nullptr;
Eigen::MatrixXd* WaterDF::J_ = nullptr;
Eigen::MatrixXd* WaterDF::V_ = nullptr;

}  // namespace

TEST_F(WaterDF, MetricInverseSquareRoot) {
    double const smallest = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(*J_).eigenvalues()(0);
    ASSERT_GT(smallest, 1e-12);
    DensityFittingERI df(*primary_, *aux_, *engine_, 1e-14);
    Eigen::MatrixXd const X = df.compute_J_inv_half();
    ASSERT_EQ(X.rows(), 116);
    Eigen::MatrixXd const I = X * (*J_) * X;
    EXPECT_LT((I - Eigen::MatrixXd::Identity(116, 116)).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LT((X - X.transpose()).cwiseAbs().maxCoeff(), 1e-12);
}

TEST_F(WaterDF, FactorGivesFittedIntegralsAndReport) {
    DensityFittingERI df(*primary_, *aux_, *engine_, 1e-14);
    EXPECT_EQ(df.B.size(), 0);
    std::string out;
    {
        CaptureStream cap(std::cout);
        df.compute();
        out = cap.str();
    }
    EXPECT_EQ(out,
              "  Starting Density Fitting (RI) Decomposition...\n"
              "  Primary Basis: 24 BF\n"
              "  Auxiliary Basis: 116 BF\n"
              "  Multiplying V * J^{-1/2} ...\n"
              "  Density Fitting Decomposition Complete.\n");
    Eigen::MatrixXd const& B = df.B;
    ASSERT_EQ(B.rows(), 576);
    ASSERT_EQ(B.cols(), 116);

    // V J^-1 V^T with an inverse of J taken independently (Cholesky solve).
    Eigen::MatrixXd const fitted = (*V_) * J_->llt().solve(V_->transpose());
    Eigen::MatrixXd const BBt = B * B.transpose();
    EXPECT_LT((BBt - fitted).cwiseAbs().maxCoeff(), 1e-10);

    // Symmetric in the pair index.
    for (int mu = 0; mu < 24; ++mu)
        for (int nu = 0; nu < 24; ++nu)
            for (int Q = 0; Q < 116; ++Q) ASSERT_EQ(B(mu * 24 + nu, Q), B(nu * 24 + mu, Q));

    // Against the exact integrals. The Coulomb-metric fit is a projection in the Coulomb inner
    // product, so exact minus fitted is positive semidefinite (a Schur complement of a Gram
    // matrix): no pair's self-repulsion is overestimated, and no density's Coulomb energy is.
    IntegralEngine exact_engine(*mol_, *primary_);
    Eigen::Tensor<double, 4> const& eri = exact_engine.compute_eri();
    Eigen::MatrixXd E(576, 576);
    for (int p = 0; p < 24; ++p)
        for (int q = 0; q < 24; ++q)
            for (int r = 0; r < 24; ++r)
                for (int s = 0; s < 24; ++s) E(p * 24 + q, r * 24 + s) = eri(p, q, r, s) - BBt(p * 24 + q, r * 24 + s);
    EXPECT_GT(E.cwiseAbs().maxCoeff(), 1e-6);  // a fit, not the exact integrals
    double const lowest = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(E, Eigen::EigenvaluesOnly).eigenvalues()(0);
    EXPECT_GT(lowest, -1e-10);

    // Coulomb energy of the core-Hamiltonian guess density (5 doubly occupied orbitals):
    // JKFIT sets fit it to tens of micro-Hartree for small molecules; a mix-up of pair rows
    // would be off by Hartrees.
    Eigen::MatrixXd const S = exact_engine.compute_overlap();
    Eigen::MatrixXd const H = exact_engine.compute_core_hamiltonian();
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> guess(H, S);
    Eigen::MatrixXd const C = guess.eigenvectors().leftCols(5);
    Eigen::MatrixXd const D = 2.0 * C * C.transpose();
    Eigen::Map<Eigen::VectorXd const> d(D.data(), 576);  // D symmetric: p*24+q order is fine
    Eigen::MatrixXd exact(576, 576);
    for (int p = 0; p < 24; ++p)
        for (int q = 0; q < 24; ++q)
            for (int r = 0; r < 24; ++r)
                for (int s = 0; s < 24; ++s) exact(p * 24 + q, r * 24 + s) = eri(p, q, r, s);
    double const J_exact = 0.5 * d.dot(exact * d);
    double const J_fit = 0.5 * d.dot(BBt * d);
    EXPECT_GT(J_exact, 10.0);
    EXPECT_LE(J_fit, J_exact);
    EXPECT_LT(J_exact - J_fit, 1e-4);

    // Running again gives the same factor.
    Eigen::MatrixXd const first = B;
    {
        CaptureStream cap(std::cout);
        df.compute();
    }
    EXPECT_TRUE(df.B == first);
}

// A second object fitting with the first one's J^(-1/2), under another thread count, gives
// the first factor bit for bit; a metric of the wrong size is refused before any work.
TEST_F(WaterDF, FitWithKeptMetricRepeatsTheFactor) {
    DensityFittingERI first(*primary_, *aux_, *engine_, 1e-10);
    EXPECT_EQ(first.j_inv_half().size(), 0);
    {
        CaptureStream cap(std::cout);
        first.compute();
    }
    ASSERT_EQ(first.j_inv_half().rows(), 116);
    // The kept matrix is the metric's inverse square root (no eigenvalue below the cut-off).
    Eigen::MatrixXd const I = first.j_inv_half() * (*J_) * first.j_inv_half();
    EXPECT_LT((I - Eigen::MatrixXd::Identity(116, 116)).cwiseAbs().maxCoeff(), 1e-10);

    int const threads = omp_get_max_threads();
    omp_set_num_threads(threads > 1 ? 1 : 2);
    DensityFittingERI again(*primary_, *aux_, *engine_, 1e-10);
    std::string out;
    {
        CaptureStream cap(std::cout);
        again.compute(first.j_inv_half());
        out = cap.str();
    }
    omp_set_num_threads(threads);
    EXPECT_TRUE(again.B == first.B);
    EXPECT_TRUE(again.j_inv_half() == first.j_inv_half());
    EXPECT_EQ(out.rfind("  Starting Density Fitting (RI) Decomposition...\n", 0), 0u);

    // Fitting again with its own kept metric.
    again.compute(again.j_inv_half());
    EXPECT_TRUE(again.B == first.B);

    DensityFittingERI wrong(*primary_, *aux_, *engine_, 1e-10);
    try {
        wrong.compute(Eigen::MatrixXd::Identity(115, 115));
        ADD_FAILURE() << "a 115 x 115 metric was accepted";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "DensityFittingERI: J^(-1/2) must be 116 x 116, got 115 x 115");
    }
    EXPECT_EQ(wrong.B.size(), 0);
}

// An eigenvalue equal to the cut-off is dropped: J^-1/2 J J^-1/2 becomes the projector on the
// eigenvectors strictly above it, whose trace counts them. The eigenvalues come from the same
// LAPACK driver the factorisation uses, on one thread as there, so the cut-off equals one of
// them to the last bit.
TEST_F(WaterDF, EigenvalueAtCutoffIsDropped) {
    Eigen::MatrixXd U = *J_;
    Eigen::VectorXd lambda(U.rows());
    int const n = static_cast<int>(U.rows());
    int const threads = omp_get_max_threads();
    omp_set_num_threads(1);
    int const info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', n, U.data(), n, lambda.data());
    omp_set_num_threads(threads);
    ASSERT_EQ(info, 0);
    for (int k : {0, 5, 57}) {
        DensityFittingERI df(*primary_, *aux_, *engine_, lambda(k));
        Eigen::MatrixXd const X = df.compute_J_inv_half();
        double const trace = (X * (*J_) * X).trace();
        EXPECT_NEAR(trace, 116 - (k + 1), 1e-8) << "cut-off at eigenvalue " << k;
    }
}

TEST_F(WaterDF, CutoffAboveEveryEigenvalueGivesZeroFactor) {
    DensityFittingERI df(*primary_, *aux_, *engine_, 1e10);
    CaptureStream cap(std::cout);
    df.compute();
    EXPECT_EQ(df.B.rows(), 576);
    EXPECT_EQ(df.B.cwiseAbs().maxCoeff(), 0.0);
}

// Two H2 molecules 30 bohr apart: pairs of functions on different molecules have vanishing
// three-centre integrals, which the factorisation leaves out by their Schwarz bound. The
// factor must still reproduce V J^-1 V^T built from every integral.
TEST(DensityFittingScreening, DistantPairsLeftOutKeepTheFit) {
    Molecule mol;
    mol.add_atom(1, 0.0, 0.0, 0.0);
    mol.add_atom(1, 0.0, 0.0, 1.4);
    mol.add_atom(1, 0.0, 30.0, 0.0);
    mol.add_atom(1, 0.0, 30.0, 1.4);
    BasisSet primary("cc-pVDZ", mol, "data/basis");
    BasisSet aux("cc-pVDZ-JKFIT", mol, "data/basis");
    BasisSet combined(primary);
    combined.append(aux);
    auto engine = std::make_shared<IntegralEngine>(mol, combined);
    int const np = static_cast<int>(primary.n_shells());
    int const na = static_cast<int>(aux.n_shells());
    std::vector<int> const poff = primary.shell_to_basis_function_map();
    std::vector<int> const aoff = aux.shell_to_basis_function_map();
    int const n = static_cast<int>(primary.n_basis_functions());
    int const naux = static_cast<int>(aux.n_basis_functions());
    Eigen::MatrixXd J(naux, naux), V(n * n, naux);
    for (int P = 0; P < na; ++P)
        for (int Q = 0; Q < na; ++Q) {
            std::vector<double> const b = engine->compute_2c2e_block(np + P, np + Q);
            int const dP = aux.shell(P).n_functions(), dQ = aux.shell(Q).n_functions();
            for (int a = 0; a < dP; ++a)
                for (int c = 0; c < dQ; ++c) J(aoff[P] + a, aoff[Q] + c) = b[a + dP * c];
        }
    double smallest_triple = 1.0;
    for (int X = 0; X < np; ++X)
        for (int Y = 0; Y < np; ++Y)
            for (int P = 0; P < na; ++P) {
                std::vector<double> const b = engine->compute_3c2e_block(X, Y, np + P);
                int const dX = primary.shell(X).n_functions(), dY = primary.shell(Y).n_functions();
                int const dP = aux.shell(P).n_functions();
                double m = 0.0;
                for (int x = 0; x < dX; ++x)
                    for (int y = 0; y < dY; ++y)
                        for (int p = 0; p < dP; ++p) {
                            double const v = b[x + dX * (y + dY * p)];
                            V((poff[X] + x) * n + poff[Y] + y, aoff[P] + p) = v;
                            m = std::max(m, std::abs(v));
                        }
                smallest_triple = std::min(smallest_triple, m);
            }
    ASSERT_LT(smallest_triple, 1e-30);  // the case exercises the screening

    DensityFittingERI df(primary, aux, engine, 1e-14);
    {
        CaptureStream cap(std::cout);
        df.compute();
    }
    Eigen::MatrixXd const fitted = V * J.llt().solve(V.transpose());
    Eigen::MatrixXd const BBt = df.B * df.B.transpose();
    EXPECT_LT((BBt - fitted).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_GT(fitted.cwiseAbs().maxCoeff(), 0.1);
}
