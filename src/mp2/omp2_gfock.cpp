// OMP2 generalized Fock matrix: the one-particle part from the reference and
// correlation densities, and the two-particle part
//     W(a, i) = sum_{jbc} t(i,b,j,c) (jc|ab) - sum_{jkb} (ji|kb) t(j,a,k,b)
// from irrep-blocked exact integrals or from three-index factors.

#include <omp.h>

#include <iostream>
#include <stdexcept>

#include "nivra/integrals/contraction.hpp"
#include "foundation/detail/error_trap.hpp"
#include "nivra/mp2/omp2.hpp"
#include "mp2/detail/omp2_blocks.hpp"

// dgemm_ is declared by Eigen's BLAS back end (EIGEN_USE_BLAS).

namespace nivra {

namespace {

using omp2_detail::find_block;
using omp2_detail::Tensor4;
using integrals::ERITransformer;

// Column-major view of a stored block for the contraction layer.
void view(tblis_tensor* t, Tensor4& T) {
    len_type len[4];
    stride_type str[4];
    stride_type s = 1;
    for (int d = 0; d < 4; ++d) {
        len[d] = T.dimension(d);
        // Strides grow with the first index running fastest: a tensor of lengths (2, 3, 4, 5) gets
        // 1, 2, 6 and 24, which matches how the amplitude and integral blocks are indexed
        // elsewhere.
        str[d] = s;
        s *= T.dimension(d);
    }
    tblis_init_tensor_d(t, 4, len, T.data(), str);
}

// Adds the blocked W contributions of the amplitude map T into W (nvir x nocc).
void blocked_parallel(Eigen::MatrixXd& W, std::vector<IrrepSpace> const& occ, std::vector<IrrepSpace> const& vir,
                      IrrepBlockMap& V_ovvv, IrrepBlockMap& V_ooov, IrrepBlockMap& T) {
    // Occupied irrep runs are shared out over the threads. A thread sums into its own matrix and
    // adds it to W once at the end, so the contractions need no locking. T has to be stored as
    // [i][a][j][b], the layout of t2_aa, and not as the [i][j][a][b] of the beta and mixed
    // amplitudes.
    const int nv = static_cast<int>(W.rows()), no = static_cast<int>(W.cols());
    const int n_runs = static_cast<int>(occ.size());
    ErrorTrap trap;
#pragma omp parallel
    {
        Eigen::MatrixXd L;
        // The allocation goes through the trap because an exception may not leave an OpenMP
        // region; rethrow() runs once the region has closed.
        trap.run([&] { L = Eigen::MatrixXd::Zero(nv, no); });
#pragma omp for schedule(dynamic, 1)
        // Runs can differ a lot in length, and so in cost, which is why they are handed out one at
        // a time.
        for (int x = 0; x < n_runs; ++x) {
            trap.run([&] {
                IrrepSpace const& I = occ[x];
                if (I.length == 0) return;
                for (auto const& A : vir) {
                    // W is totally symmetric, so an element W(a, i) can be nonzero only when a and
                    // i carry the same label. The later key conditions rely on this equality.
                    if (A.length == 0 || A.irrep != I.irrep) continue;
                    for (auto const& J : occ) {
                        if (J.length == 0) continue;
                        for (auto const& Sr : vir) {
                            if (Sr.length == 0) continue;
                            for (auto const& U : vir) {
                                if (U.length == 0 || Sr.irrep != (J.irrep ^ A.irrep ^ U.irrep)) continue;
                                Tensor4* T1 = find_block(T, irrep_block_key(I.irrep, Sr.irrep, J.irrep, U.irrep));
                                Tensor4* V = find_block(V_ovvv, irrep_block_key(J.irrep, U.irrep, A.irrep, Sr.irrep));
                                if (!T1 || !V) continue;
                                // R starts at zero because the multiply adds its product to what
                                // the destination already holds.
                                Eigen::MatrixXd R = Eigen::MatrixXd::Zero(I.length, A.length);
                                tblis_tensor tT, tV, tR;
                                view(&tT, *T1);
                                view(&tV, *V);
                                len_type len[2] = {I.length, A.length};
                                stride_type str[2] = {1, I.length};
                                tblis_init_tensor_d(&tR, 2, len, R.data(), str);
                                // First term: b runs over Sr and c over U, and the sum over j, b
                                // and c leaves R(i, a).
                                tblis_tensor_mult(nullptr, nullptr, &tT, "ibjc", &tV, "jcab", &tR, "ia");
                                // R is ordered (i, a) while W is virtual by occupied, hence the
                                // transpose. Run offsets count from the start of their own space,
                                // so A.offset is already a row of W with no nocc added.
                                L.block(A.offset, I.offset, A.length, I.length) += R.transpose();
                            }
                            for (auto const& K : occ) {
                                if (K.length == 0 || Sr.irrep != (I.irrep ^ J.irrep ^ K.irrep)) continue;
                                Tensor4* V = find_block(V_ooov, irrep_block_key(J.irrep, I.irrep, K.irrep, Sr.irrep));
                                Tensor4* T2 = find_block(T, irrep_block_key(J.irrep, A.irrep, K.irrep, Sr.irrep));
                                if (!V || !T2) continue;
                                Eigen::MatrixXd R = Eigen::MatrixXd::Zero(I.length, A.length);
                                tblis_tensor tT, tV, tR;
                                view(&tV, *V);
                                view(&tT, *T2);
                                len_type len[2] = {I.length, A.length};
                                stride_type str[2] = {1, I.length};
                                tblis_init_tensor_d(&tR, 2, len, R.data(), str);
                                tblis_tensor_mult(nullptr, nullptr, &tV, "jikb", &tT, "jakb", &tR, "ia");
                                L.block(A.offset, I.offset, A.length, I.length) -= R.transpose();
                            }
                        }
                    }
                }
            });
        }
#pragma omp critical(omp2_gfock_blocked)
        {
            // L is still empty if its allocation failed in this thread; adding it would then be a
            // size mismatch.
            if (L.size()) W += L;
        }
    }
    trap.rethrow();
}

// One open-shell W term: for each occupied i of the target spin (static
// schedule) and each virtual a with the same label, W(a, i) += value(a, i).
template <class F>
void dense_term(Eigen::MatrixXd& W, std::vector<int> const& labels, int nocc, int nvir, F&& value) {
    // No thread-private copy or critical section is needed here: an iteration writes only column i
    // of W, and value() must do no more than read shared data.
    ErrorTrap trap;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < nocc; ++i) {
        trap.run([&] {
            for (int a = 0; a < nvir; ++a) {
                // The labels cover occupied orbitals first and virtuals after them, so virtual a
                // sits at nocc + a. The costly sums in value() are skipped for pairs that symmetry
                // forbids.
                if (labels[i] != labels[nocc + a]) continue;
                W(a, i) += value(a, i);
            }
        });
    }
    trap.rethrow();
}

}  // namespace

// Builds GF_alpha and GF_beta from the current orbitals, amplitudes and density corrections. Both
// spins go through the same steps: density to AO basis, Fock builds, back to MO basis, then the
// two-particle W. Orbitals, densities and amplitudes must belong to the same micro step, but the
// guard below can only compare dimensions.
void OMP2::build_generalized_fock() {
    auto const& r = state_;
    if (opdm_oo_alpha.rows() != nocc_alpha || opdm_vv_alpha.rows() != nvir_alpha ||
        (nocc_beta > 0 && (opdm_oo_beta.rows() != nocc_beta || opdm_vv_beta.rows() != nvir_beta)))
        throw std::logic_error("OMP2::build_generalized_fock: run a micro step first");
    // One-particle part.
    Eigen::MatrixXd gam_a = Eigen::MatrixXd::Zero(nbf, nbf);
    // The correlation density is block diagonal, with the occupied block first and virtuals from
    // index nocc on. Taking virtuals elsewhere as the rightmost nvir columns agrees with this only
    // because nocc + nvir equals the number of orbitals.
    gam_a.topLeftCorner(nocc_alpha, nocc_alpha) = opdm_oo_alpha;
    gam_a.block(nocc_alpha, nocc_alpha, nvir_alpha, nvir_alpha) = opdm_vv_alpha;
    const Eigen::MatrixXd D_a = r.C_alpha * gam_a * r.C_alpha.transpose();
    Eigen::MatrixXd D_b = Eigen::MatrixXd::Zero(nbf, nbf);
    if (nocc_beta > 0) {
        Eigen::MatrixXd gam_b = Eigen::MatrixXd::Zero(nbf, nbf);
        gam_b.topLeftCorner(nocc_beta, nocc_beta) = opdm_oo_beta;
        gam_b.block(nocc_beta, nocc_beta, nvir_beta, nvir_beta) = opdm_vv_beta;
        D_b = r.C_beta * gam_b * r.C_beta.transpose();
    }
    Eigen::MatrixXd Fref_a, Fref_b, FD_a, FD_b;
    // Two Fock builds are needed: this one from the reference density gives f, and the later one
    // from D gives the response g.
    build_fock_fast(r.P_alpha, r.P_beta, Fref_a, Fref_b);
    const Eigen::MatrixXd f_a = r.C_alpha.transpose() * Fref_a * r.C_alpha;
    Eigen::MatrixXd f_b = Eigen::MatrixXd::Zero(nbf, nbf);
    if (nocc_beta > 0) f_b = r.C_beta.transpose() * Fref_b * r.C_beta;
    build_fock_fast(D_a, D_b, FD_a, FD_b);
    // The Fock build includes the core Hamiltonian, which f already contributes once. Taking it
    // out leaves g linear in the correlation density, so g vanishes when D does.
    FD_a -= Hcore;
    const Eigen::MatrixXd g_a = r.C_alpha.transpose() * FD_a * r.C_alpha;
    Eigen::MatrixXd g_b = Eigen::MatrixXd::Zero(nbf, nbf);
    if (nocc_beta > 0) {
        FD_b -= Hcore;
        g_b = r.C_beta.transpose() * FD_b * r.C_beta;
    }

    // Both paths add into these matrices, so they must start at zero and have the virtual by
    // occupied shape.
    Eigen::MatrixXd W_a = Eigen::MatrixXd::Zero(nvir_alpha, nocc_alpha);
    Eigen::MatrixXd W_b = Eigen::MatrixXd::Zero(nvir_beta, nocc_beta);
    if (exact_path())
        generalized_fock_exact(W_a, W_b);
    else
        generalized_fock_factorised(W_a, W_b);

    // Virtual-occupied block: (f + g)_vo + f_vo gamma_oo - gamma_vv f_vo + W,
    // the derivative of the energy functional under exp(K) rotations; the
    // occupied-virtual block is its transpose.
    auto assemble = [&](Eigen::MatrixXd const& f, Eigen::MatrixXd const& g, Eigen::MatrixXd const& goo,
                        Eigen::MatrixXd const& gvv, Eigen::MatrixXd const& W, int no, int nv, Eigen::MatrixXd& GF) {
        // The diagonal blocks stay at f + g; only the virtual-occupied block and its mirror get
        // the extra terms.
        GF = f + g;
        if (no <= 0 || nv <= 0) return;
        // X is the virtual-occupied block of f, so it multiplies the occupied density from the
        // left and the virtual density from the right. Adding Y and its transpose keeps GF
        // symmetric.
        const Eigen::MatrixXd X = f.block(no, 0, nv, no);
        const Eigen::MatrixXd Y = X * goo - gvv * X + W;
        GF.block(no, 0, nv, no) += Y;
        GF.block(0, no, no, nv) += Y.transpose();
    };
    assemble(f_a, g_a, opdm_oo_alpha, opdm_vv_alpha, W_a, nocc_alpha, nvir_alpha, GF_alpha);
    // Without beta electrons the beta matrix is set to zero rather than left at its value from an
    // earlier call.
    if (nocc_beta > 0)
        assemble(f_b, g_b, opdm_oo_beta, opdm_vv_beta, W_b, nocc_beta, nvir_beta, GF_beta);
    else
        GF_beta = Eigen::MatrixXd::Zero(nbf, nbf);
}

void OMP2::generalized_fock_exact(Eigen::MatrixXd& W_a, Eigen::MatrixXd& W_b) {
    auto& r = state_;
    // Without labels every orbital goes into irrep 0, and the blocked code then handles a single
    // dense block.
    if (r.mo_irreps_alpha.empty()) r.mo_irreps_alpha.assign(nbf, 0);
    if (r.mo_irreps_beta.empty()) r.mo_irreps_beta.assign(nbf, 0);
    if (config.print_level > 0)
        std::cout << "  [DEBUG] Memulai evaluasi Z-Vector O(N^5) MO-Driven (Irrep-Blocked TBLIS)..." << std::endl;
    integrals::TwoElectronSource const& source = two_electron_source();
    const Eigen::MatrixXd Co_a = r.C_alpha.leftCols(nocc_alpha);
    const Eigen::MatrixXd Cv_a = r.C_alpha.rightCols(nvir_alpha);
    const Eigen::MatrixXd Co_b = r.C_beta.leftCols(nocc_beta);
    const Eigen::MatrixXd Cv_b = r.C_beta.rightCols(nvir_beta);
    // The beta and mixed-spin terms need beta pairs and both amplitude maps; a system without beta
    // electrons gets only the alpha same-spin term.
    const bool open_terms = nocc_beta > 0 && nvir_beta > 0 && !t2_bb.empty() && !t2_ab.empty();
    // These spaces must be cut from the same labels as the amplitude blocks, since blocks are
    // looked up by irrep and placed by offset.
    const auto occ = build_irrep_spaces(r.mo_irreps_alpha, 0, nocc_alpha);
    const auto vir = build_irrep_spaces(r.mo_irreps_alpha, nocc_alpha, nvir_alpha);

    if (nocc_alpha > 0 && nvir_alpha > 0) {
        IrrepBlockMap V_ovvv = source.mo_transform_blocked("ovvv", Co_a, Cv_a, occ, vir);
        IrrepBlockMap V_ooov = source.mo_transform_blocked("ooov", Co_a, Cv_a, occ, vir);
        if (restricted) {
            // Closed shell: the spin-adapted amplitudes (2 (ia|jb) - (ib|ja)) / D
            // carry the same-spin and opposite-spin terms at once.
            IrrepBlockMap Tt;
            // The factor 2.0 folds both spin cases into one amplitude. With (ia|jb) = 0.3, (ib|ja)
            // = 0.1 and D = -2, the same-spin value is -0.1 and the opposite-spin value -0.15;
            // their sum -0.25 equals (0.6 - 0.1) / -2.
            omp2_detail::for_each_pair_block(
                ovov_aa, occ, vir,
                [&](auto const& I, auto const& A, auto const& J, auto const& B, Tensor4 const& K1, Tensor4 const& K2) {
                    omp2_detail::store_pair_amplitudes(Tt, I, A, J, B, K1, K2, r.orbital_energies_alpha, nocc_alpha,
                                                       n_frozen, 2.0);
                });
            blocked_parallel(W_a, occ, vir, V_ovvv, V_ooov, Tt);
            W_b = W_a;
        } else {
            // Same-spin alpha part only; the coupling to beta electrons is added by the second
            // dense_term below.
            blocked_parallel(W_a, occ, vir, V_ovvv, V_ooov, t2_aa);
        }
    }

    if (!restricted && open_terms) {
        const int oa = nocc_alpha, va = nvir_alpha, ob = nocc_beta, vb = nvir_beta;
        // Dense transforms in chemists' order: the first two indices share one electron and the
        // last two the other. X1 and X2 are pure beta, X3 and X4 serve W_a, and X5 and X6 serve
        // W_b.
        const Tensor4 X1 = source.mo_transform(Co_b, Cv_b, Cv_b, Cv_b);
        const Tensor4 X2 = source.mo_transform(Co_b, Co_b, Co_b, Cv_b);
        const Tensor4 X3 = source.mo_transform(Co_b, Cv_b, Cv_a, Cv_a);
        const Tensor4 X4 = source.mo_transform(Co_a, Co_a, Co_b, Cv_b);
        const Tensor4 X5 = source.mo_transform(Co_a, Cv_a, Cv_b, Cv_b);
        const Tensor4 X6 = source.mo_transform(Co_b, Co_b, Co_a, Cv_a);
        // Beta and mixed amplitudes are kept as one dense block under key 0, indexed (i, j, a, b),
        // so occupied indices come before virtual ones here.
        Tensor4* tbb = find_block(t2_bb, 0);
        Tensor4* tab = find_block(t2_ab, 0);
        if (tbb && tab) {
            Tensor4 const& Tb = *tbb;
            Tensor4 const& Tab = *tab;
            dense_term(W_b, r.mo_irreps_beta, ob, vb, [&](int a, int i) {
                double first = 0.0, second = 0.0;
                for (int c = 0; c < vb; ++c)
                    for (int b = 0; b < vb; ++b)
                        for (int m = 0; m < ob; ++m) first += Tb(i, m, b, c) * X1(m, c, a, b);
                for (int b = 0; b < vb; ++b)
                    for (int n = 0; n < ob; ++n)
                        for (int m = 0; m < ob; ++m) second += Tb(m, n, a, b) * X2(m, i, n, b);
                return first - second;
            });
            // Alpha target with beta partners: m and c are beta, while b and n are alpha. In the
            // mixed amplitudes the alpha index comes first within each pair.
            dense_term(W_a, r.mo_irreps_alpha, oa, va, [&](int a, int i) {
                double first = 0.0, second = 0.0;
                for (int c = 0; c < vb; ++c)
                    for (int b = 0; b < va; ++b)
                        for (int m = 0; m < ob; ++m) first += Tab(i, m, b, c) * X3(m, c, a, b);
                for (int b = 0; b < vb; ++b)
                    for (int m = 0; m < ob; ++m)
                        for (int n = 0; n < oa; ++n) second += Tab(n, m, a, b) * X4(n, i, m, b);
                return first - second;
            });
            // Beta target with alpha partners, so i and a take the second place of each pair in
            // Tab.
            dense_term(W_b, r.mo_irreps_beta, ob, vb, [&](int a, int i) {
                double first = 0.0, second = 0.0;
                for (int l = 0; l < vb; ++l)
                    for (int c = 0; c < va; ++c)
                        for (int m = 0; m < oa; ++m) first += Tab(m, i, c, l) * X5(m, c, a, l);
                for (int c = 0; c < va; ++c)
                    for (int n = 0; n < ob; ++n)
                        for (int k = 0; k < oa; ++k) second += Tab(k, n, c, a) * X6(n, i, k, c);
                return first - second;
            });
        }
    }
    if (config.print_level > 0) std::cout << "  [DEBUG] Evaluasi Z-Vector Irrep-Blocked Selesai!" << std::endl;
}

void OMP2::generalized_fock_factorised(Eigen::MatrixXd& W_a, Eigen::MatrixXd& W_b) {
    if (config.print_level > 0)
        std::cout << "  [DEBUG] Memulai evaluasi Z-Vector O(N^4) Density Fitting/Cholesky..." << std::endl;
    auto const& r = state_;
    const int naux = two_electron_source().n_vectors();
    const int oa = nocc_alpha, va = nvir_alpha, ob = nocc_beta, vb = nvir_beta;
    const bool beta = ob > 0 && vb > 0;

    // Amplitudes as pair matrices, row ia = i * nvir + a.
    auto unpack = [](Eigen::MatrixXd& M, Tensor4 const& T, int no_r, int nv_r, int no_c, int nv_c, bool iajb) {
        const long rows = static_cast<long>(no_r) * nv_r;
        ErrorTrap trap;
#pragma omp parallel for schedule(static)
        for (long ia = 0; ia < rows; ++ia) {
            trap.run([&] {
                // Virtuals run fastest in the pair index: with nvir = 3, row 7 is i = 2, a = 1.
                const int i = static_cast<int>(ia / nv_r), a = static_cast<int>(ia % nv_r);
                for (int j = 0; j < no_c; ++j)
                    for (int b = 0; b < nv_c; ++b)
                        M(ia, static_cast<long>(j) * nv_c + b) = iajb ? T(i, a, j, b) : T(i, j, a, b);
            });
        }
        trap.rethrow();
    };
    Eigen::MatrixXd T_aa = Eigen::MatrixXd::Zero(static_cast<long>(oa) * va, static_cast<long>(oa) * va);
    // On this path all labels are zero, so the alpha amplitudes form one block under key 0. They
    // are stored as (i, a, j, b), hence the true flag; the other two spin cases are stored as (i,
    // j, a, b).
    if (auto it = t2_aa.find(0); it != t2_aa.end() && oa > 0 && va > 0) unpack(T_aa, it->second, oa, va, oa, va, true);
    Eigen::MatrixXd T_ab = Eigen::MatrixXd::Zero(static_cast<long>(oa) * va, static_cast<long>(ob) * vb);
    Eigen::MatrixXd T_bb = Eigen::MatrixXd::Zero(static_cast<long>(ob) * vb, static_cast<long>(ob) * vb);
    if (beta) {
        if (auto it = t2_ab.find(0); it != t2_ab.end() && oa > 0 && va > 0)
            unpack(T_ab, it->second, oa, va, ob, vb, false);
        if (auto it = t2_bb.find(0); it != t2_bb.end()) unpack(T_bb, it->second, ob, vb, ob, vb, false);
    }
    // Z(ia, P) = sum_jb t(ia, jb) B(jb, P). Summing over jb first lets W be built from three-index
    // quantities, without four-index integrals with three virtuals. The rows of B_ov must follow
    // the same i * nvir + a order.
    Eigen::MatrixXd Z_a = T_aa * B_ov_alpha;
    if (beta) Z_a.noalias() += T_ab * B_ov_beta;
    Eigen::MatrixXd Z_b;
    // The transpose turns the mixed amplitudes round so that the beta pair labels the rows.
    if (beta) Z_b = T_bb * B_ov_beta + T_ab.transpose() * B_ov_alpha;

    // Occupied-occupied and virtual-virtual factor blocks.
    const Eigen::MatrixXd Co_a = r.C_alpha.leftCols(oa), Cv_a = r.C_alpha.rightCols(va);
    const Eigen::MatrixXd Co_b = r.C_beta.leftCols(ob), Cv_b = r.C_beta.rightCols(vb);
    integrals::TwoElectronSource const& source = two_electron_source();
    Eigen::MatrixXd const Boo_a = source.mo_factors(Co_a, Co_a);
    Eigen::MatrixXd const Bvv_a = source.mo_factors(Cv_a, Cv_a);
    Eigen::MatrixXd Boo_b, Bvv_b;
    if (beta) {
        Boo_b = source.mo_factors(Co_b, Co_b);
        Bvv_b = source.mo_factors(Cv_b, Cv_b);
    }

    // W(a, i) = sum_P [Bvv_P Z_P - Z_P Boo_P], Z_P(a, i) = Z(i * nvir + a, P).
    {
        ErrorTrap trap;
#pragma omp parallel
        {
            Eigen::MatrixXd Wa, Wb;
            trap.run([&] {
                Wa = Eigen::MatrixXd::Zero(va, oa);
                Wb = Eigen::MatrixXd::Zero(vb, ob);
            });
            const double one = 1.0, minus = -1.0;
#pragma omp for schedule(dynamic, 1)
            for (int P = 0; P < naux; ++P) {
                trap.run([&] {
                    if (oa > 0 && va > 0) {
                        const int ldw = static_cast<int>(Wa.rows());
                        // Column P of Z holds element (a, i) at a + nvir * i, so it can be read in
                        // place as a virtual by occupied matrix. The trailing factor of one makes
                        // dgemm add to Wa, which gathers the sum over P.
                        dgemm_("N", "N", &va, &oa, &va, &one, Bvv_a.col(P).data(), &va, Z_a.col(P).data(), &va, &one,
                               Wa.data(), &ldw);
                        // Z_P(a, j) times Boo_P(j, i) is the subtracted term, and the sign is
                        // passed as the scale factor.
                        dgemm_("N", "N", &va, &oa, &oa, &minus, Z_a.col(P).data(), &va, Boo_a.col(P).data(), &oa,
                               &one, Wa.data(), &ldw);
                    }
                    if (beta) {
                        const int ldw = static_cast<int>(Wb.rows());
                        dgemm_("N", "N", &vb, &ob, &vb, &one, Bvv_b.col(P).data(), &vb, Z_b.col(P).data(), &vb, &one,
                               Wb.data(), &ldw);
                        dgemm_("N", "N", &vb, &ob, &ob, &minus, Z_b.col(P).data(), &vb, Boo_b.col(P).data(), &ob,
                               &one, Wb.data(), &ldw);
                    }
                });
            }
#pragma omp critical(omp2_gfock_factorised)
            {
                // Threads meet only here, once per thread, after their share of the factor vectors
                // is done.
                if (Wa.size()) W_a += Wa;
                if (beta && Wb.size()) W_b += Wb;
            }
        }
        trap.rethrow();
    }
    // In the restricted case both spins share orbitals and amplitudes, so beta takes the alpha
    // result.
    if (restricted) W_b = W_a;
}

}  // namespace nivra
