// OMP2 micro step: pseudocanonical orbitals, (ia|jb) blocks, first-order
// amplitudes, pair energies and the second-order density corrections.

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <numeric>

#include "foundation/detail/error_trap.hpp"
#include "nivra/mp2/omp2.hpp"
#include "mp2/detail/omp2_blocks.hpp"

namespace nivra {

namespace {

using omp2_detail::find_block;
using omp2_detail::Tensor4;

// Stable reorder of the orbitals [first, first + count) by irrep label.
void sort_range(Eigen::MatrixXd& C, Eigen::VectorXd& eps, std::vector<int>& labels, int first, int count) {
    // Orbitals, energies and labels move together, and the range must lie within one space so that
    // occupied and virtual orbitals never trade places.
    if (count < 2) return;
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), first);
    // Equal labels keep their relative order: labels 1, 0, 1, 0 with first = 0 give the order 1,
    // 3, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return labels[x] < labels[y]; });
    bool moved = false;
    for (int k = 0; k < count; ++k) moved = moved || order[k] != first + k;
    if (!moved) return;
    // Copies are needed because a target column may still be the source for a later one.
    const Eigen::MatrixXd Cold = C.middleCols(first, count);
    const Eigen::VectorXd eold = eps.segment(first, count);
    const std::vector<int> lold(labels.begin() + first, labels.begin() + first + count);
    for (int k = 0; k < count; ++k) {
        const int from = order[k] - first;
        C.col(first + k) = Cold.col(from);
        eps(first + k) = eold(from);
        labels[first + k] = lold[from];
    }
}

// Diagonalises the occupied and virtual diagonal blocks of C^T F C run by run
// (one run per irrep once the orbitals are sorted) and rotates C accordingly.
void pseudocanonicalize_orbitals(Eigen::MatrixXd const& F, Eigen::MatrixXd& C, Eigen::VectorXd& eps, int nocc,
                                 int nvir, std::vector<int> const& labels) {
    const Eigen::Index nbf = C.rows();
    // F is in the AO basis. Only the diagonal blocks of its MO form are used below, so any
    // occupied-virtual coupling is left in place for the orbital optimisation.
    const Eigen::MatrixXd Fmo = C.transpose() * F * C;
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(nbf, nbf);
    auto diagonalise = [&](std::vector<IrrepSpace> const& runs, int base) {
        for (auto const& r : runs) {
            // Offsets count from the start of the space, and base turns them into full orbital
            // indices: 0 for occupied, nocc for virtual.
            const int o = base + r.offset;
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(Fmo.block(o, o, r.length, r.length));
            Eigen::MatrixXd V = es.eigenvectors();
            // The orbitals are close to pseudocanonical already after the first
            // step, so V is close to a signed permutation. Keep each orbital's
            // phase: the rotation parameters of consecutive iterations then
            // refer to the same orbitals, which the quasi-Newton update needs.
            for (int k = 0; k < r.length; ++k) {
                // The largest component decides the sign: a column (0.1, -0.99) becomes (-0.1,
                // 0.99). An eigenvector is fixed only up to its sign, so the flip changes no
                // energy.
                Eigen::Index big;
                V.col(k).cwiseAbs().maxCoeff(&big);
                if (V(big, k) < 0.0) V.col(k) = -V.col(k);
            }
            U.block(o, o, r.length, r.length) = V;
            // Energies ascend within a run but not across runs, so the last occupied entry need
            // not be the highest occupied level.
            eps.segment(o, r.length) = es.eigenvalues();
        }
    };
    diagonalise(build_irrep_spaces(labels, 0, nocc), 0);
    diagonalise(build_irrep_spaces(labels, nocc, nvir), nocc);
    // U has no elements between occupied and virtual orbitals or between different runs, so the
    // occupied space and the labels stay valid after the rotation.
    C = C * U;
}

// Dense (ov|ov) block from B B^T, element (i, a, j, b) = sum_P B(ia, P) B(jb, P),
// filled over the (i, a) pairs of the first factor with a static schedule.
void fill_from_factors(Tensor4& T, Eigen::MatrixXd const& B1, Eigen::MatrixXd const& B2, int no1, int nv1, int no2,
                       int nv2) {
    // M has pair indices with the virtual running fastest, while the tensor has i fastest, so the
    // elements must be reordered.
    const Eigen::MatrixXd M = B1 * B2.transpose();
    const long n1 = static_cast<long>(no1) * nv1;
    const long n2 = static_cast<long>(no2) * nv2;
    double* out = T.data();
    ErrorTrap trap;
#pragma omp parallel for schedule(static)
    for (long ia = 0; ia < n1; ++ia) {
        trap.run([&] {
            const long i = ia / nv1, a = ia % nv1;
            for (long jb = 0; jb < n2; ++jb) {
                const long j = jb / nv2, b = jb % nv2;
                // With no1 = 2, nv1 = 3 and no2 = 2, element (1, 2, 1, 0) is read from row 1 * 3 +
                // 2 = 5 and written to 1 + 2 * (2 + 3 * 1) = 11. Different rows write to different
                // places, so the threads don't collide.
                out[i + no1 * (a + nv1 * (j + static_cast<long>(no2) * b))] = M(ia, jb);
            }
        });
    }
    trap.rethrow();
}

}  // namespace

// The two spaces are sorted separately so that each label forms one contiguous run in each of
// them. Block maps are keyed by irrep, so this must happen before blocks are built.
void OMP2::sort_orbitals_by_irrep() {
    auto& r = state_;
    sort_range(r.C_alpha, r.orbital_energies_alpha, r.mo_irreps_alpha, 0, nocc_alpha);
    sort_range(r.C_alpha, r.orbital_energies_alpha, r.mo_irreps_alpha, nocc_alpha, nvir_alpha);
    if (restricted) {
        r.C_beta = r.C_alpha;
        r.orbital_energies_beta = r.orbital_energies_alpha;
        r.mo_irreps_beta = r.mo_irreps_alpha;
    } else {
        sort_range(r.C_beta, r.orbital_energies_beta, r.mo_irreps_beta, 0, nocc_beta);
        sort_range(r.C_beta, r.orbital_energies_beta, r.mo_irreps_beta, nocc_beta, nvir_beta);
    }
}

// First step of the sequence: sort, build the Fock matrices, rotate within the spaces, refresh the
// densities. Integrals and amplitudes computed before this call refer to the old orbitals and must
// be rebuilt.
void OMP2::pseudocanonicalize() {
    auto& r = state_;
    // Sorting comes first because the diagonalisation works run by run on the labels.
    sort_orbitals_by_irrep();
    Eigen::MatrixXd Fa, Fb;
    build_fock_fast(r.P_alpha, r.P_beta, Fa, Fb);
    pseudocanonicalize_orbitals(Fa, r.C_alpha, r.orbital_energies_alpha, nocc_alpha, nvir_alpha, r.mo_irreps_alpha);
    if (restricted) {
        // Same density, same Fock matrix: the beta orbitals are the alpha ones.
        r.C_beta = r.C_alpha;
        r.orbital_energies_beta = r.orbital_energies_alpha;
    } else if (nocc_beta > 0 && nvir_beta > 0) {
        pseudocanonicalize_orbitals(Fb, r.C_beta, r.orbital_energies_beta, nocc_beta, nvir_beta, r.mo_irreps_beta);
    }
    // The rotation mixes occupied orbitals only among themselves, so a density that matched the
    // orbitals on entry changes by no more than rounding.
    r.P_alpha = r.C_alpha.leftCols(nocc_alpha) * r.C_alpha.leftCols(nocc_alpha).transpose();
    if (nocc_beta > 0) r.P_beta = r.C_beta.leftCols(nocc_beta) * r.C_beta.leftCols(nocc_beta).transpose();
}

// Fills the (ia|jb) maps for the three spin cases. The alpha map is split by irrep on the exact
// path, whereas the beta and mixed maps hold one dense block under key 0 on either path. Later
// steps depend on that difference.
void OMP2::transform_integrals() {
    auto& r = state_;
    if (!exact_path()) {
        // The factor path does not use symmetry: with zero labels the alpha space is one run, and
        // the blocked loops downstream see a single block.
        r.mo_irreps_alpha.assign(nbf, 0);
        r.mo_irreps_beta.assign(nbf, 0);
        // Refreshes the occupied-virtual factors for the current orbitals; the fills below read
        // them, and so does the factorised Fock build.
        transform_3center_mo(r.C_alpha, r.C_beta);
        ovov_aa.clear();
        ovov_bb.clear();
        ovov_ab.clear();
        allocate_irrep_block(ovov_aa, 0, 0, 0, 0, nocc_alpha, nvir_alpha, nocc_alpha, nvir_alpha);
        fill_from_factors(ovov_aa[0], B_ov_alpha, B_ov_alpha, nocc_alpha, nvir_alpha, nocc_alpha, nvir_alpha);
        if (nocc_beta > 0 && nvir_beta > 0) {
            allocate_irrep_block(ovov_bb, 0, 0, 0, 0, nocc_beta, nvir_beta, nocc_beta, nvir_beta);
            allocate_irrep_block(ovov_ab, 0, 0, 0, 0, nocc_alpha, nvir_alpha, nocc_beta, nvir_beta);
            fill_from_factors(ovov_bb[0], B_ov_beta, B_ov_beta, nocc_beta, nvir_beta, nocc_beta, nvir_beta);
            fill_from_factors(ovov_ab[0], B_ov_alpha, B_ov_beta, nocc_alpha, nvir_alpha, nocc_beta, nvir_beta);
        }
        return;
    }

    integrals::TwoElectronSource const& source = two_electron_source();
    const Eigen::MatrixXd Co_a = r.C_alpha.leftCols(nocc_alpha);
    const Eigen::MatrixXd Cv_a = r.C_alpha.rightCols(nvir_alpha);
    const auto occ = build_irrep_spaces(r.mo_irreps_alpha, 0, nocc_alpha);
    const auto vir = build_irrep_spaces(r.mo_irreps_alpha, nocc_alpha, nvir_alpha);
    // Maps from the previous step are dropped before any early return, so blocks for old orbitals
    // can't survive.
    ovov_aa.clear();
    ovov_bb.clear();
    ovov_ab.clear();
    if (config.print_level > 0) {
        std::cout << "  [DEBUG] Memulai Transformasi Integral OOVV (GEMM Harvesting)..." << std::endl;
    }
    if (nocc_alpha > 0 && nvir_alpha > 0)
        ovov_aa = source.mo_transform_blocked("ovov", Co_a, Cv_a, occ, vir);

    // The restricted case spreads the blocked alpha integrals into dense tensors, which avoids two
    // further transforms and gives the open-shell code paths the layout they expect.
    if (restricted) {
        if (nocc_alpha == 0 || nvir_alpha == 0) return;
        allocate_irrep_block(ovov_bb, 0, 0, 0, 0, nocc_beta, nvir_beta, nocc_beta, nvir_beta);
        allocate_irrep_block(ovov_ab, 0, 0, 0, 0, nocc_alpha, nvir_alpha, nocc_beta, nvir_beta);
        Tensor4& bb = ovov_bb[0];
        Tensor4& ab = ovov_ab[0];
        bb.setZero();
        ab.setZero();
        // The beta-beta and alpha-beta integrals equal the alpha ones; blocks
        // forbidden by symmetry stay zero.
        omp2_detail::for_each_pair_block(ovov_aa, occ, vir, [&](auto const& I, auto const& A, auto const& J,
                                                                auto const& B, Tensor4 const& K1, Tensor4 const&) {
            for (int b = 0; b < B.length; ++b)
                for (int j = 0; j < J.length; ++j)
                    for (int a = 0; a < A.length; ++a)
                        for (int i = 0; i < I.length; ++i) {
                            const double v = K1(i, a, j, b);
                            // Run offsets place the element in the full tensor: with I.offset = 3,
                            // local i = 1 lands at orbital 4.
                            bb(I.offset + i, A.offset + a, J.offset + j, B.offset + b) = v;
                            ab(I.offset + i, A.offset + a, J.offset + j, B.offset + b) = v;
                        }
        });
        return;
    }
    if (nocc_beta > 0 && nvir_beta > 0) {
        const Eigen::MatrixXd Co_b = r.C_beta.leftCols(nocc_beta);
        const Eigen::MatrixXd Cv_b = r.C_beta.rightCols(nvir_beta);
        ovov_bb[0] = source.mo_transform(Co_b, Cv_b, Co_b, Cv_b);
        ovov_ab[0] = source.mo_transform(Co_a, Cv_a, Co_b, Cv_b);
    }
}

// Divides the integrals by orbital-energy differences, which is valid only for pseudocanonical
// orbitals, so pseudocanonicalize() and transform_integrals() must come first. Alpha amplitudes
// keep the [i][a][j][b] block layout, while the beta and mixed ones are [i][j][a][b].
void OMP2::compute_t2_amplitudes() {
    auto const& r = state_;
    Eigen::VectorXd const& ea = r.orbital_energies_alpha;
    Eigen::VectorXd const& eb = r.orbital_energies_beta;
    t2_aa.clear();
    t2_bb.clear();
    t2_ab.clear();
    const auto occ = build_irrep_spaces(r.mo_irreps_alpha, 0, nocc_alpha);
    const auto vir = build_irrep_spaces(r.mo_irreps_alpha, nocc_alpha, nvir_alpha);
    omp2_detail::for_each_pair_block(ovov_aa, occ, vir, [&](auto const& I, auto const& A, auto const& J, auto const& B,
                                                            Tensor4 const& K1, Tensor4 const& K2) {
        // The factor 1.0 gives the plain antisymmetrised same-spin amplitude; the restricted Fock
        // build passes 2.0 to get the spin-adapted one.
        omp2_detail::store_pair_amplitudes(t2_aa, I, A, J, B, K1, K2, ea, nocc_alpha, n_frozen, 1.0);
    });

    if (nocc_beta <= 0 || nvir_beta <= 0) return;
    if (Tensor4 const* V = find_block(ovov_bb, 0)) {
        allocate_irrep_block(t2_bb, 0, 0, 0, 0, nocc_beta, nocc_beta, nvir_beta, nvir_beta);
        Tensor4& T = t2_bb[0];
        // Frozen orbitals are skipped by the loops below, so their amplitudes have to be zeroed
        // here; the density code contracts whole tensors without checking for them.
        T.setZero();
        for (int b = 0; b < nvir_beta; ++b)
            for (int a = 0; a < nvir_beta; ++a)
                for (int j = n_frozen; j < nocc_beta; ++j)
                    for (int i = n_frozen; i < nocc_beta; ++i) {
                        // With occupied energies -1.0 and -0.5 and virtuals 0.2 and 0.3, D is
                        // -2.0; integrals 0.3 and 0.1 then give the amplitude -0.1.
                        const double D = eb(i) + eb(j) - eb(nocc_beta + a) - eb(nocc_beta + b);
                        // A vanishing denominator gives a zero amplitude instead of an infinity.
                        // For i = j or a = b the two integrals cancel, as the Pauli principle
                        // requires.
                        T(i, j, a, b) = std::abs(D) > 1e-12 ? ((*V)(i, a, j, b) - (*V)(i, b, j, a)) / D : 0.0;
                    }
    }
    if (Tensor4 const* W = find_block(ovov_ab, 0)) {
        allocate_irrep_block(t2_ab, 0, 0, 0, 0, nocc_alpha, nocc_beta, nvir_alpha, nvir_beta);
        Tensor4& T = t2_ab[0];
        T.setZero();
        for (int B = 0; B < nvir_beta; ++B)
            for (int a = 0; a < nvir_alpha; ++a)
                for (int J = n_frozen; J < nocc_beta; ++J)
                    for (int i = n_frozen; i < nocc_alpha; ++i) {
                        // Different spins have no exchange term, so the amplitude is a single
                        // integral over D. The first and third indices are alpha, the second and
                        // fourth beta.
                        const double D = ea(i) + eb(J) - ea(nocc_alpha + a) - eb(nocc_beta + B);
                        T(i, J, a, B) = std::abs(D) > 1e-12 ? (*W)(i, a, J, B) / D : 0.0;
                    }
    }
}

// Contracts the current amplitudes with the integrals they were made from, stores the same-spin
// and opposite-spin parts in energy_ss and energy_os, and returns their sum.
double OMP2::compute_mp2_energy() {
    auto const& r = state_;
    const auto occ = build_irrep_spaces(r.mo_irreps_alpha, 0, nocc_alpha);
    const auto vir = build_irrep_spaces(r.mo_irreps_alpha, nocc_alpha, nvir_alpha);
    double E_aa = 0.0;
    omp2_detail::for_each_pair_block(ovov_aa, occ, vir, [&](auto const& I, auto const& A, auto const& J, auto const& B,
                                                            Tensor4 const& K1, Tensor4 const& K2) {
        // The amplitude block has the same key as the Coulomb block K1. K2 is the exchange partner
        // with the two virtuals swapped, hence its index order (i, b, j, a).
        Tensor4 const* T = find_block(t2_aa, irrep_block_key(I.irrep, A.irrep, J.irrep, B.irrep));
        if (!T) return;
        for (int b = 0; b < B.length; ++b)
            for (int j = 0; j < J.length; ++j) {
                if (J.offset + j < n_frozen) continue;
                for (int a = 0; a < A.length; ++a)
                    for (int i = 0; i < I.length; ++i) {
                        if (I.offset + i < n_frozen) continue;
                        E_aa += (*T)(i, a, j, b) * (K1(i, a, j, b) - K2(i, b, j, a));
                    }
            }
    });
    double E_bb = 0.0, E_ab = 0.0;
    if (nocc_beta > 0 && nvir_beta > 0) {
        Tensor4 const* T = find_block(t2_bb, 0);
        Tensor4 const* V = find_block(ovov_bb, 0);
        if (T && V && nocc_beta > n_frozen) {
            for (int b = 0; b < nvir_beta; ++b)
                for (int a = 0; a < nvir_beta; ++a)
                    for (int j = n_frozen; j < nocc_beta; ++j)
                        for (int i = n_frozen; i < nocc_beta; ++i)
                            E_bb += (*T)(i, j, a, b) * ((*V)(i, a, j, b) - (*V)(i, b, j, a));
        }
        Tensor4 const* U = find_block(t2_ab, 0);
        Tensor4 const* W = find_block(ovov_ab, 0);
        if (U && W) {
            for (int B = 0; B < nvir_beta; ++B)
                for (int a = 0; a < nvir_alpha; ++a)
                    for (int J = n_frozen; J < nocc_beta; ++J)
                        for (int i = n_frozen; i < nocc_alpha; ++i) E_ab += (*U)(i, J, a, B) * (*W)(i, a, J, B);
        }
    }
    // The same-spin sums run over unrestricted i, j, a and b. Swapping i with j or a with b
    // changes the sign of both factors and leaves the product alone, so each distinct excitation
    // is counted four times. Mixed-spin excitations are counted once and need no factor.
    energy_ss = 0.25 * E_aa + 0.25 * E_bb;
    energy_os = E_ab;
    return energy_ss + energy_os;
}

// Occupied blocks are lowered and virtual blocks raised by contracting the amplitudes with
// themselves. Both use the same elements, so the two traces cancel: what leaves the occupied
// orbitals appears in the virtual ones and the electron count is unchanged.
void OMP2::build_opdm_alpha() {
    auto const& r = state_;
    opdm_oo_alpha = Eigen::MatrixXd::Zero(nocc_alpha, nocc_alpha);
    opdm_vv_alpha = Eigen::MatrixXd::Zero(nvir_alpha, nvir_alpha);
    const auto occ = build_irrep_spaces(r.mo_irreps_alpha, 0, nocc_alpha);
    const auto vir = build_irrep_spaces(r.mo_irreps_alpha, nocc_alpha, nvir_alpha);
    for (auto const& I : occ)
        for (auto const& J : occ)
            for (auto const& A : vir)
                for (auto const& B : vir) {
                    // Only blocks whose four labels multiply to zero exist; the fourth label
                    // follows from the other three by XOR.
                    if (B.irrep != (I.irrep ^ J.irrep ^ A.irrep)) continue;
                    Tensor4 const* T = find_block(t2_aa, irrep_block_key(I.irrep, A.irrep, J.irrep, B.irrep));
                    if (!T) continue;
                    const long nI = I.length, nA = A.length, rest = static_cast<long>(J.length) * B.length;
                    // [i][a][j][b]: i is the fastest index, (a, j, b) the rest.
                    Eigen::Map<const Eigen::MatrixXd> Ti(T->data(), nI, nA * rest);
                    // Summing over a, j and b leaves two occupied indices in the same run, so only
                    // diagonal blocks get a contribution. The factor 0.5 offsets the free sum over
                    // a and b, which counts each virtual pair twice.
                    opdm_oo_alpha.block(I.offset, I.offset, nI, nI).noalias() -= 0.5 * Ti * Ti.transpose();
                    // For each (j, b) the (i, a) slab is contiguous.
                    Eigen::MatrixXd vv = Eigen::MatrixXd::Zero(nA, nA);
                    for (long m = 0; m < rest; ++m) {
                        Eigen::Map<const Eigen::MatrixXd> slab(T->data() + m * nI * nA, nI, nA);
                        vv.noalias() += slab.transpose() * slab;
                    }
                    // Here the free sum over the two occupied indices does the double counting,
                    // hence the same 0.5.
                    opdm_vv_alpha.block(A.offset, A.offset, nA, nA) += 0.5 * vv;
                }
    // Without beta pairs the same-spin part above is the whole result.
    if (nocc_beta <= 0 || nvir_beta <= 0) return;
    Tensor4 const* U = find_block(t2_ab, 0);
    if (!U) return;
    // [i][J][a][B]
    const long noa = nocc_alpha, nob = nocc_beta, nva = nvir_alpha, nvb = nvir_beta;
    Eigen::Map<const Eigen::MatrixXd> Ui(U->data(), noa, nob * nva * nvb);
    // J, a and B are distinct sums over different spins, so no factor of one half appears.
    opdm_oo_alpha.noalias() -= Ui * Ui.transpose();
    for (long B = 0; B < nvb; ++B) {
        // For fixed B the slab has the pairs (i, J) as rows and a as columns, so slab^T slab sums
        // over both occupied indices.
        Eigen::Map<const Eigen::MatrixXd> slab(U->data() + B * noa * nob * nva, noa * nob, nva);
        opdm_vv_alpha.noalias() += slab.transpose() * slab;
    }
}

// Mirrors build_opdm_alpha, but on dense tensors, so no irrep loops are needed. The matrices are
// sized and zeroed before the early return, which lets the dimension check in
// build_generalized_fock pass.
void OMP2::build_opdm_beta() {
    opdm_oo_beta = Eigen::MatrixXd::Zero(nocc_beta, nocc_beta);
    opdm_vv_beta = Eigen::MatrixXd::Zero(nvir_beta, nvir_beta);
    if (nocc_beta <= 0 || nvir_beta <= 0) return;
    // Products of the four dimensions are formed in long: 50 * 50 * 1000 * 1000 is 2.5e9, beyond a
    // 32-bit int.
    const long noa = nocc_alpha, nob = nocc_beta, nva = nvir_alpha, nvb = nvir_beta;
    if (Tensor4 const* T = find_block(t2_bb, 0)) {
        // [i][j][a][b]
        Eigen::Map<const Eigen::MatrixXd> Ti(T->data(), nob, nob * nvb * nvb);
        opdm_oo_beta.noalias() -= 0.5 * Ti * Ti.transpose();
        for (long b = 0; b < nvb; ++b) {
            // For fixed b the rows are the pairs (i, j) and the columns are a.
            Eigen::Map<const Eigen::MatrixXd> slab(T->data() + b * nob * nob * nvb, nob * nob, nvb);
            opdm_vv_beta.noalias() += 0.5 * slab.transpose() * slab;
        }
    }
    if (Tensor4 const* U = find_block(t2_ab, 0)) {
        // [i][J][a][B]: for each (a, B) the (i, J) slab is contiguous.
        for (long m = 0; m < nva * nvb; ++m) {
            Eigen::Map<const Eigen::MatrixXd> slab(U->data() + m * noa * nob, noa, nob);
            // The slab is alpha by beta, so the transpose goes on the left to sum over the alpha
            // index i and leave a beta by beta matrix.
            opdm_oo_beta.noalias() -= slab.transpose() * slab;
        }
        Eigen::Map<const Eigen::MatrixXd> UB(U->data(), noa * nob * nva, nvb);
        // B is the slowest index, so the whole tensor reads as one matrix with B as its columns
        // and a single product sums over i, J and a.
        opdm_vv_beta.noalias() += UB.transpose() * UB;
    }
}

}  // namespace nivra
