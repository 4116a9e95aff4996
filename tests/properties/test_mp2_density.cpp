// Unrelaxed MP2 one-particle density of the perturbative wavefunction record: against the
// spin-orbital formulas evaluated by plain loops, the closed-shell spin-adapted formulas on
// real water amplitudes, and the two-electron case solved by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "mp2/mp2_fixtures.hpp"
#include "nivra/integrals/eri_transformer.hpp"
#include "nivra/properties/wavefunction.hpp"

using nivra::foundation::compute_natural_orbitals;
using nivra::foundation::compute_opdm;
using nivra::foundation::Wavefunction;
using Tensor4 = Eigen::Tensor<double, 4>;
using Eigen::MatrixXd;

namespace {

Tensor4 random_tensor(int a, int b, int c, int d, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-0.1, 0.1);
    Tensor4 t(a, b, c, d);
    for (Eigen::Index k = 0; k < t.size(); ++k) t.data()[k] = u(rng);
    return t;
}

// Antisymmetric under i <-> j and under a <-> b, over the full ranges.
Tensor4 antisymmetric(int o, int v, std::mt19937& rng) {
    Tensor4 const r = random_tensor(o, o, v, v, rng);
    Tensor4 t(o, o, v, v);
    for (int i = 0; i < o; ++i)
        for (int j = 0; j < o; ++j)
            for (int a = 0; a < v; ++a)
                for (int b = 0; b < v; ++b)
                    t(i, j, a, b) = r(i, j, a, b) - r(j, i, a, b) - r(i, j, b, a) + r(j, i, b, a);
    return t;
}

struct SpinOrbital {
    int spatial;  // index in the record's MO basis
    int spin;     // 0 alpha, 1 beta
    int local;    // index within its spin's occupied or virtual block
};

// The spin-orbital density gamma_PQ = delta - 1/2 sum t_PK^AB t_QK^AB (occupied) and
// 1/2 sum t_IJ^PC t_IJ^QC (virtual), from the full antisymmetric spin-orbital amplitudes
// assembled out of the three spin blocks, then summed over spin.
MatrixXd spin_orbital_density(Wavefunction const& w) {
    int const oa = w.n_occ_alpha, ob = w.n_occ_beta, va = w.n_virt_alpha, vb = w.n_virt_beta;
    std::vector<SpinOrbital> occ, vir;
    for (int i = 0; i < oa; ++i) occ.push_back({i, 0, i});
    for (int i = 0; i < ob; ++i) occ.push_back({i, 1, i});
    for (int a = 0; a < va; ++a) vir.push_back({oa + a, 0, a});
    for (int a = 0; a < vb; ++a) vir.push_back({ob + a, 1, a});
    auto T = [&](SpinOrbital const& I, SpinOrbital const& J, SpinOrbital const& A, SpinOrbital const& B) {
        if (I.spin + J.spin != A.spin + B.spin) return 0.0;
        if (I.spin == 0 && J.spin == 0) return w.t2_order1_aa(I.local, J.local, A.local, B.local);
        if (I.spin == 1 && J.spin == 1) return w.t2_order1_bb(I.local, J.local, A.local, B.local);
        double sign = 1.0;
        SpinOrbital i = I, j = J, a = A, b = B;
        if (i.spin == 1) {  // bring the alpha electron first
            std::swap(i, j);
            sign = -sign;
        }
        if (a.spin == 1) {
            std::swap(a, b);
            sign = -sign;
        }
        return sign * w.t2_order1_ab(i.local, j.local, a.local, b.local);
    };
    int const n = oa + va;
    MatrixXd D = MatrixXd::Zero(n, n);
    int const no = static_cast<int>(occ.size()), nv = static_cast<int>(vir.size());
    for (int P = 0; P < no; ++P)
        for (int Q = 0; Q < no; ++Q) {
            if (occ[P].spin != occ[Q].spin) continue;
            double g = P == Q ? 1.0 : 0.0;
            for (int K = 0; K < no; ++K)
                for (int A = 0; A < nv; ++A)
                    for (int B = 0; B < nv; ++B) g -= 0.5 * T(occ[P], occ[K], vir[A], vir[B]) * T(occ[Q], occ[K], vir[A], vir[B]);
            D(occ[P].spatial, occ[Q].spatial) += g;
        }
    for (int P = 0; P < nv; ++P)
        for (int Q = 0; Q < nv; ++Q) {
            if (vir[P].spin != vir[Q].spin) continue;
            double g = 0.0;
            for (int I = 0; I < no; ++I)
                for (int J = 0; J < no; ++J)
                    for (int C = 0; C < nv; ++C) g += 0.5 * T(occ[I], occ[J], vir[P], vir[C]) * T(occ[I], occ[J], vir[Q], vir[C]);
            D(vir[P].spatial, vir[Q].spatial) += g;
        }
    return D;
}

void expect_natural_orbitals_of(MatrixXd const& D, Wavefunction const& w) {
    auto const [U, occ] = compute_natural_orbitals(w);
    int const n = static_cast<int>(D.rows());
    ASSERT_EQ(U.rows(), n);
    ASSERT_EQ(occ.size(), n);
    EXPECT_LT((U.transpose() * U - MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((U * occ.asDiagonal() * U.transpose() - D).cwiseAbs().maxCoeff(), 1e-12);
    for (int k = 1; k < n; ++k) EXPECT_GE(occ(k - 1), occ(k));
}

}  // namespace

// Random amplitudes with the blocks' symmetries, an open-shell record (3 alpha, 2 beta
// electrons in 5 orbitals).
TEST(MP2Density, MatchesSpinOrbitalLoops) {
    std::mt19937 rng(2024);
    int const oa = 3, ob = 2, va = 2, vb = 3;
    Wavefunction w(oa, ob, va, vb);
    w.set_t2_order_1(antisymmetric(oa, va, rng), antisymmetric(ob, vb, rng),
                     random_tensor(oa, ob, va, vb, rng));
    MatrixXd const D = compute_opdm(w);
    MatrixXd const want = spin_orbital_density(w);
    ASSERT_EQ(D.rows(), 5);
    EXPECT_LT((D - want).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_NEAR(D.trace(), oa + ob, 1e-13);
    EXPECT_LT((D - D.transpose()).cwiseAbs().maxCoeff(), 1e-15);
    expect_natural_orbitals_of(D, w);

    // Tensors larger than the ranges are read over the ranges only.
    Tensor4 big_ab(oa + 1, ob + 2, va + 1, vb);
    big_ab.setConstant(7.0);
    for (int i = 0; i < oa; ++i)
        for (int j = 0; j < ob; ++j)
            for (int a = 0; a < va; ++a)
                for (int b = 0; b < vb; ++b) big_ab(i, j, a, b) = w.t2_order1_ab(i, j, a, b);
    Wavefunction big(oa, ob, va, vb);
    big.set_t2_order_1(w.t2_order1_aa, w.t2_order1_bb, big_ab);
    EXPECT_LT((compute_opdm(big) - D).cwiseAbs().maxCoeff(), 1e-15);
}

// Two electrons, one occupied and one virtual orbital: the only amplitude t = t_{1 1bar}^{2 2bar}
// moves 2 t^2 electrons into the virtual orbital.
TEST(MP2Density, TwoElectronsByHand) {
    double const t = -0.07;
    Wavefunction w(1, 1, 1, 1);
    Tensor4 ab(1, 1, 1, 1);
    ab(0, 0, 0, 0) = t;
    Tensor4 same(1, 1, 1, 1);
    same.setZero();
    w.set_t2_order_1(same, same, ab);
    MatrixXd const D = compute_opdm(w);
    EXPECT_DOUBLE_EQ(D(0, 0), 2.0 - 2.0 * t * t);
    EXPECT_DOUBLE_EQ(D(1, 1), 2.0 * t * t);
    EXPECT_EQ(D(0, 1), 0.0);
    auto const [U, occ] = compute_natural_orbitals(w);
    EXPECT_DOUBLE_EQ(occ(0), 2.0 - 2.0 * t * t);
    EXPECT_DOUBLE_EQ(occ(1), 2.0 * t * t);
}

// Water/6-31G RMP2 amplitudes from the library's own SCF and transforms. Their energy is
// psi4's conventional MP2 correlation energy (tests/mp2: -76.112848985881 - (-75.983978839996)),
// and the record's density equals the closed-shell spin-adapted formulas
//   D_ij = 2 d_ij - 2 sum_kab t_ik^ab (2 t_jk^ab - t_jk^ba),  D_ab = 2 sum_ijc t_ij^ac (2 t_ij^bc - t_ij^cb).
TEST(MP2Density, WaterClosedShell) {
    mp2_fixtures::Reference ref(mp2_fixtures::water(), "6-31G", false);
    int const no = ref.scf.n_occ_alpha;
    int const nbf = static_cast<int>(ref.scf.C_alpha.rows());
    int const nv = static_cast<int>(ref.scf.C_alpha.cols()) - no;
    MatrixXd const Co = ref.scf.C_alpha.leftCols(no), Cv = ref.scf.C_alpha.rightCols(nv);
    Eigen::VectorXd const& e = ref.scf.orbital_energies_alpha;
    Tensor4 const iajb = nivra::integrals::ERITransformer::transform_ovov(ref.engine->compute_eri(), Co, Cv, nbf,
                                                                         no, nv, false, "");
    Tensor4 t(no, no, nv, nv), aa(no, no, nv, nv);
    double ecorr = 0.0;
    for (int i = 0; i < no; ++i)
        for (int j = 0; j < no; ++j)
            for (int a = 0; a < nv; ++a)
                for (int b = 0; b < nv; ++b) {
                    t(i, j, a, b) = iajb(i, a, j, b) / (e(i) + e(j) - e(no + a) - e(no + b));
                    ecorr += t(i, j, a, b) * (2.0 * iajb(i, a, j, b) - iajb(i, b, j, a));
                }
    ASSERT_NEAR(ecorr, -76.112848985881 - (-75.983978839996), 1e-8);
    for (int i = 0; i < no; ++i)
        for (int j = 0; j < no; ++j)
            for (int a = 0; a < nv; ++a)
                for (int b = 0; b < nv; ++b) aa(i, j, a, b) = t(i, j, a, b) - t(i, j, b, a);
    Wavefunction w(no, no, nv, nv);
    w.set_t2_order_1(aa, aa, t);

    int const n = no + nv;
    MatrixXd want = MatrixXd::Zero(n, n);
    for (int i = 0; i < no; ++i)
        for (int j = 0; j < no; ++j) {
            double s = i == j ? 2.0 : 0.0;
            for (int k = 0; k < no; ++k)
                for (int a = 0; a < nv; ++a)
                    for (int b = 0; b < nv; ++b) s -= 2.0 * t(i, k, a, b) * (2.0 * t(j, k, a, b) - t(j, k, b, a));
            want(i, j) = s;
        }
    for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
            double s = 0.0;
            for (int i = 0; i < no; ++i)
                for (int j = 0; j < no; ++j)
                    for (int c = 0; c < nv; ++c) s += 2.0 * t(i, j, a, c) * (2.0 * t(i, j, b, c) - t(i, j, c, b));
            want(no + a, no + b) = s;
        }

    MatrixXd const D = compute_opdm(w);
    EXPECT_LT((D - want).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_NEAR(D.trace(), 10.0, 1e-12);
    expect_natural_orbitals_of(D, w);
    auto const [U, occ] = compute_natural_orbitals(w);
    EXPECT_LE(occ.maxCoeff(), 2.0);
    EXPECT_GE(occ.minCoeff(), 0.0);
    // Five strongly occupied natural orbitals, the rest weakly: correlation moves a few
    // hundredths of an electron.
    EXPECT_GT(occ(no - 1), 1.9);
    EXPECT_LT(occ(no), 0.1);
    EXPECT_GT(occ.tail(nv).sum(), 0.01);
}
