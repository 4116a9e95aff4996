/*
 * Computes second-order Moller-Plesset energies for closed-shell (RMP2) and spin-unrestricted
 * (UMP2) references. Either exact (ia|jb) integrals are transformed from shell blocks, or pair
 * factors are prepared whose dot products give the same kind of integral; config.eri_method
 * selects the route. The amplitude loops divide integrals by orbital energy differences, store the
 * amplitudes and sum the energy over threads. compute() in each class fixes the order: integrals
 * or factors first, then amplitudes, then the result record. RMP2 passes its energies through
 * members, while UMP2 handles one spin case at a time.
 */
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/integrals/cint_layer.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <utility>
#include <vector>

#include "foundation/detail/error_trap.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "foundation/detail/thread_policy.hpp"

namespace nivra {

namespace {

using Tensor4 = Eigen::Tensor<double, 4>;

// Assigning an empty tensor frees the storage. UMP2 calls this after each spin case, so the
// integrals of two cases are not held together.
void release(Tensor4& t) { t = Tensor4(0, 0, 0, 0); }

// (ia|jb) at (i, j, a, b), i and a over the bra orbitals (Co1, Cv1), j and b over the ket
// orbitals (Co2, Cv2), from the engine's shell blocks. The AO tensor is never formed: for each
// ket shell pair (LS) the blocks (MN|LS) of all bra shells are transformed at once to
// (ia|ls), so besides the result only the half-transformed o1 v1 n^2 array is held. The
// second half runs over the pairs ia.
Tensor4 exact_oovv(IntegralEngine& engine, Eigen::MatrixXd const& Co1, Eigen::MatrixXd const& Cv1,
                   Eigen::MatrixXd const& Co2, Eigen::MatrixXd const& Cv2) {
    const int n = static_cast<int>(engine.nbf());
    const int o1 = static_cast<int>(Co1.cols()), v1 = static_cast<int>(Cv1.cols());
    const int o2 = static_cast<int>(Co2.cols()), v2 = static_cast<int>(Cv2.cols());
    Tensor4 result(o1, o2, v1, v2);
    result.setZero();
    // With no occupied-virtual pairs on one side there is nothing to transform, and the zeroed
    // tensor is already the answer.
    if (o1 * v1 == 0 || o2 * v2 == 0 || n == 0) return result;

    const int nshell = static_cast<int>(engine.basis().n_shells());
    std::vector<int> offset(nshell), size(nshell);
    // Running sum of shell sizes: sizes 1, 1, 3 give offsets 0, 1, 2 and five functions in all.
    for (int s = 0, f = 0; s < nshell; ++s) {
        offset[s] = f;
        size[s] = engine.shell_size(s);
        f += size[s];
    }
    // A flat list lets one parallel loop cover the triangle S <= L; three shells give 6 pairs. The
    // swapped order needs no work of its own, because (ia|ls) = (ia|sl).
    std::vector<std::pair<int, int>> ket_pairs;
    for (int L = 0; L < nshell; ++L)
        for (int S = 0; S <= L; ++S) ket_pairs.emplace_back(L, S);

    const long nn = static_cast<long>(n) * n;
    const long ov1 = static_cast<long>(o1) * v1;
    // Y(l + n s, i + o1 a) = (ia|ls), both orders of l and s.
    Eigen::MatrixXd Y(nn, ov1);
    // An exception must not leave an OpenMP region. Each iteration therefore runs inside the trap,
    // and rethrow is called once the threads have joined.
    ErrorTrap trap;
#pragma omp parallel
    {
        // Declared inside the region so that each thread has its own work arrays.
        std::vector<double> X;
        Eigen::MatrixXd T(o1, n), H(o1, v1);
#pragma omp for schedule(dynamic, 1)
        for (long k = 0; k < static_cast<long>(ket_pairs.size()); ++k) {
            trap.run([&] {
                const int L = ket_pairs[k].first, S = ket_pairs[k].second;
                const int dl = size[L], ds = size[S];
                const long nls = static_cast<long>(dl) * ds;
                // One n by n slab for each function pair (l, s) of the ket shells: a d shell with
                // a p shell needs 5 * 3 = 15 slabs.
                X.assign(static_cast<std::size_t>(nn * nls), 0.0);
                for (int M = 0; M < nshell; ++M) {
                    for (int N = 0; N <= M; ++N) {
                        const int dm = size[M], dn = size[N];
                        std::vector<double> const& blk = engine.compute_shell_block(M, N, L, S);
                        for (long ls = 0; ls < nls; ++ls) {
                            double* x = X.data() + ls * nn;
                            // The block is stored with the bra indices fastest, in the order p, q,
                            // l, s. The part for one ls starts at ls * dm * dn and is read with p
                            // running first.
                            double const* b = blk.data() + ls * dm * dn;
                            for (int q = 0; q < dn; ++q)
                                for (int p = 0; p < dm; ++p) {
                                    const double v = b[p + static_cast<long>(dm) * q];
                                    const long mu = offset[M] + p, nu = offset[N] + q;
                                    // Only N <= M is computed, so each value is also written to
                                    // its mirror element. The multiplication below needs the full
                                    // square matrix.
                                    x[mu + n * nu] = v;
                                    x[nu + n * mu] = v;
                                }
                        }
                    }
                }
                for (int s = 0; s < ds; ++s)
                    for (int l = 0; l < dl; ++l) {
                        Eigen::Map<const Eigen::MatrixXd> Xls(X.data() + (l + static_cast<long>(dl) * s) * nn, n, n);
                        // Two successive products, o1 x n and then o1 x v1, cost far less than
                        // summing over both AO indices for each (i, a).
                        T.noalias() = Co1.transpose() * Xls;
                        H.noalias() = T * Cv1;
                        const long lam = offset[L] + l, sig = offset[S] + s;
                        for (long c = 0; c < ov1; ++c) {
                            // H is column-major, so its flat index c equals i + o1 * a, the column
                            // index of Y. Different ket pairs write different rows, so threads
                            // need no lock here.
                            Y(lam + n * sig, c) = H.data()[c];
                            Y(sig + n * lam, c) = H.data()[c];
                        }
                    }
            });
        }
    }
    trap.rethrow();
    // The second half works on Y alone and asks the engine for no further blocks.
    cint::release_team_engines();

    // Strides of the column-major result: i has stride 1, j has o1, a has o1 * o2 and b has o1 *
    // o2 * v1.
    const long oo = static_cast<long>(o1) * o2, oov = oo * v1;
#pragma omp parallel
    {
        Eigen::MatrixXd T(o2, n), H(o2, v2);
#pragma omp for schedule(dynamic, 1)
        for (long c = 0; c < ov1; ++c) {
            trap.run([&] {
                // Undoes c = i + o1 * a: with o1 = 5, c = 13 gives i = 3 and a = 2. Each c owns
                // one (i, a), so threads write separate elements of the result.
                const long i = c % o1, a = c / o1;
                // Views one column of Y as the n by n matrix (ia|ls) without copying; the same two
                // products then turn l and s into j and b.
                Eigen::Map<const Eigen::MatrixXd> Yc(Y.col(c).data(), n, n);
                T.noalias() = Co2.transpose() * Yc;
                H.noalias() = T * Cv2;
                double* out = result.data();
                for (int b = 0; b < v2; ++b)
                    for (int j = 0; j < o2; ++j) out[i + o1 * j + oo * a + oov * b] = H(j, b);
            });
        }
    }
    trap.rethrow();
    return result;
}

// Single-spin form with the same orbitals on both sides. Occupied orbitals must be the first nocc
// columns of C and virtuals the last nvir.
Tensor4 exact_oovv(IntegralEngine& engine, Eigen::MatrixXd const& C, int nocc, int nvir) {
    const Eigen::MatrixXd Co = C.leftCols(nocc);
    const Eigen::MatrixXd Cv = C.rightCols(nvir);
    return exact_oovv(engine, Co, Cv, Co, Cv);
}

// The factor matrices keep one pair per row; the energy loops want the pair vectors contiguous.
Eigen::MatrixXd pair_columns(Eigen::MatrixXd const& B) { return B.transpose(); }

double elapsed_seconds(std::chrono::system_clock::time_point t0, std::chrono::system_clock::time_point t1) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;
}

// Energy sums of the amplitude loops: the n outer tuples are spread dynamically one at a
// time, each thread keeps private partial sums and adds them to the totals once.
template <int N, class Body>
std::array<double, N> parallel_sums(long n, Body body) {
    std::array<double, N> total{};
#pragma omp parallel
    {
        std::array<double, N> part{};
#pragma omp for schedule(dynamic, 1) nowait
        // No barrier is needed after the loop, since each thread only adds its own finished sums;
        // the end of the region waits for all of them before total is read.
        for (long k = 0; k < n; ++k) body(k, part);
        for (int c = 0; c < N; ++c) {
#pragma omp atomic
            total[c] += part[c];
        }
    }
    return total;
}

void print_line(char const* label, double value) {
    std::cout << label << std::setw(14) << value << " Ha\n";
}

}  // namespace

namespace foundation {

RMP2::RMP2(Molecule const& mol, BasisSet const& basis_set, std::shared_ptr<IntegralEngine> engine,
           SCFResult const& scf_guess, MP2Config const& cfg, std::shared_ptr<PointGroup> pg,
           std::shared_ptr<PetiteList> pl)
    : BaseMP2(mol, basis_set, std::move(engine), scf_guess, cfg, std::move(pg), std::move(pl)),
      eri_oovv(0, 0, 0, 0),
      t2(0, 0, 0, 0) {
    validate_reference("RMP2", false);
}

RMP2::RMP2(Molecule const& mol, BasisSet const& basis_set, std::shared_ptr<IntegralEngine> engine,
           SCFResult const& scf_guess, integrals::TwoElectronSource const& source, MP2Config const& cfg,
           std::shared_ptr<PointGroup> pg, std::shared_ptr<PetiteList> pl)
    : BaseMP2(mol, basis_set, std::move(engine), scf_guess, source, cfg, std::move(pg), std::move(pl)),
      eri_oovv(0, 0, 0, 0),
      t2(0, 0, 0, 0) {
    validate_reference("RMP2", false);
}

// Fills what compute_amplitudes_and_energy reads: eri_oovv for "exact", and for any other setting
// the factors B_ov_alpha.
void RMP2::transform_integrals() {
    if (config.eri_method != "exact") {
        transform_3center_mo();
        return;
    }
    if (config.print_level > 0) std::cout << "  [RMP2] Transformasi Exact OOVV (O(N^5))...\n";
    eri_oovv = exact_oovv(*integrals, scf_result.C_alpha, nocc_a, nvir_a);
}

// Forms t = (ia|jb) / D for each orbital pair and stores three energy sums in members. With K =
// 0.1, Kx = 0.04 and D = -2, t is -0.05; the same-spin part is -0.05 * 0.06 = -0.003, the
// opposite-spin part -0.005 and the total -0.05 * 0.16 = -0.008, their sum.
void RMP2::compute_amplitudes_and_energy() {
    const int no = nocc_a, nv = nvir_a;
    t2.resize(no, no, nv, nv);
    const bool exact = config.eri_method == "exact";
    Eigen::VectorXd const& eps = scf_result.orbital_energies_alpha;
    Eigen::MatrixXd Bt;
    if (!exact) Bt = pair_columns(B_ov_alpha);
    const bool have_factors = !exact && Bt.rows() > 0;

    const auto sums = parallel_sums<3>(static_cast<long>(no) * no, [&](long ij, std::array<double, 3>& part) {
        // The pair index is i * no + j: with no = 5, ij = 13 gives i = 2 and j = 3.
        const int i = static_cast<int>(ij / no), j = static_cast<int>(ij % no);
        // Pairs with either orbital in the frozen core are left out of the correlation energy.
        if (std::min(i, j) < n_frozen) return;
        for (int a = 0; a < nv; ++a) {
            for (int b = 0; b < nv; ++b) {
                const double D = eps(i) + eps(j) - eps(no + a) - eps(no + b);
                // A vanishing denominator would make the amplitude blow up, so the term is set to
                // zero and adds nothing to the energy.
                if (std::abs(D) < 1e-12) {
                    t2(i, j, a, b) = 0.0;
                    continue;
                }
                double K = 0.0, Kx = 0.0;
                if (exact) {
                    K = eri_oovv(i, j, a, b);
                    // The exchange integral (ib|ja) is the same tensor with the two virtual
                    // indices swapped.
                    Kx = eri_oovv(i, j, b, a);
                } else if (have_factors) {
                    // Pair columns are numbered i * nv + a with a running fastest: for nv = 10, i
                    // = 2 and a = 3 use column 23. The dot product over the factor index gives
                    // (ia|jb).
                    K = Bt.col(i * nv + a).dot(Bt.col(j * nv + b));
                    Kx = Bt.col(i * nv + b).dot(Bt.col(j * nv + a));
                }
                const double t = K / D;
                t2(i, j, a, b) = t;
                part[0] += t * (2.0 * K - Kx);
                part[1] += t * (K - Kx);
                part[2] += t * K;
            }
        }
    });
    e_corr = sums[0];
    e_ss = sums[1];
    e_os = sums[2];
}

MP2Result RMP2::compute() {
    // Teams follow the cores other processes leave free.
    utils::SteadyTeam team;
    auto t0 = std::chrono::system_clock::now();
    // Must come first, because the amplitude step reads the integrals or factors prepared here.
    transform_integrals();
    compute_amplitudes_and_energy();
    auto t1 = std::chrono::system_clock::now();

    MP2Result r;
    r.energy_scf = scf_result.energy_total;
    r.energy_mp2_corr = e_corr;
    r.energy_mp2_ss = e_ss;
    r.energy_mp2_os = e_os;
    r.energy_total = e_corr + r.energy_scf;
    fill_counts(r);

    if (config.print_level > 0) {
        std::cout << "\n=== RMP2 Results (" << config.eri_method << ") ===\n";
        std::cout << std::fixed << std::setprecision(8);
        print_line("RHF Energy:      ", r.energy_scf);
        print_line("MP2 Correlation: ", r.energy_mp2_corr);
        print_line("Total RMP2:      ", r.energy_total);
        std::cout << "Time:            " << elapsed_seconds(t0, t1) << " s\n";
    }
    return r;
}

}  // namespace foundation

UMP2::UMP2(Molecule const& mol, BasisSet const& basis_set, std::shared_ptr<IntegralEngine> engine,
           SCFResult const& scf_guess, MP2Config const& cfg, std::shared_ptr<PointGroup> pg,
           std::shared_ptr<PetiteList> pl)
    : BaseMP2(mol, basis_set, std::move(engine), scf_guess, cfg, std::move(pg), std::move(pl)) {
    validate_reference("UMP2", true);
}

UMP2::UMP2(Molecule const& mol, BasisSet const& basis_set, std::shared_ptr<IntegralEngine> engine,
           SCFResult const& scf_guess, integrals::TwoElectronSource const& source, MP2Config const& cfg,
           std::shared_ptr<PointGroup> pg, std::shared_ptr<PetiteList> pl)
    : BaseMP2(mol, basis_set, std::move(engine), scf_guess, source, cfg, std::move(pg), std::move(pl)) {
    validate_reference("UMP2", true);
}

// Prepares only the factor route. Exact integrals are built inside compute_ss and compute_os, so
// just one spin block is held at a time.
void UMP2::transform_integrals() {
    if (config.eri_method != "exact") transform_3center_mo();
}

double UMP2::compute_ss_alpha() { return compute_ss(false); }

double UMP2::compute_ss_beta() { return compute_ss(true); }

// Same-spin energy of one spin channel. The flag selects orbitals, energies, factors and tensors
// together, so both spins share one loop. The amplitudes stay in t2_aa or t2_bb, while exact
// integrals are dropped at the end.
double UMP2::compute_ss(bool beta) {
    const int no = beta ? nocc_b : nocc_a;
    const int nv = beta ? nvir_b : nvir_a;
    Eigen::MatrixXd const& C = beta ? scf_result.C_beta : scf_result.C_alpha;
    Eigen::VectorXd const& eps = beta ? scf_result.orbital_energies_beta : scf_result.orbital_energies_alpha;
    Tensor4& eri = beta ? eri_oovv_bb : eri_oovv_aa;
    Tensor4& t2 = beta ? t2_bb : t2_aa;
    const bool exact = config.eri_method == "exact";

    if (exact) eri = exact_oovv(*integrals, C, no, nv);
    Eigen::MatrixXd Bt;
    if (!exact) Bt = pair_columns(beta ? B_ov_beta : B_ov_alpha);
    const bool have_factors = !exact && Bt.rows() > 0 && Bt.cols() > 0;

    t2.resize(no, no, nv, nv);
    // Virtual energies are the last nv entries, matching the rightCols choice in the integral
    // transformation.
    const Eigen::Index vir0 = eps.size() - nv;
    const long n_triples = static_cast<long>(nv) * nv * no;
    const double total = parallel_sums<1>(n_triples, [&](long abi, std::array<double, 1>& part) {
        // Undoes abi = (a * nv + b) * no + i: with no = 3 and nv = 4, abi = 31 gives i = 1, b = 2
        // and a = 2. Each task owns one (i, a, b) and loops over j, so amplitude writes do not
        // collide.
        const int i = static_cast<int>(abi % no);
        const long ab = abi / no;
        const int b = static_cast<int>(ab % nv), a = static_cast<int>(ab / nv);
        if (i < n_frozen) return;
        for (int j = n_frozen; j < no; ++j) {
            const double D = eps(i) + eps(j) - eps(vir0 + a) - eps(vir0 + b);
            if (std::abs(D) < 1e-12) {
                t2(i, j, a, b) = 0.0;
                continue;
            }
            double V = 0.0;
            if (exact) {
                // Electrons of equal spin need the antisymmetrised integral (ia|jb) - (ib|ja). It
                // vanishes for i = j or a = b, so those terms drop out by themselves.
                V = eri(i, j, a, b) - eri(i, j, b, a);
            } else if (have_factors) {
                V = Bt.col(i * nv + a).dot(Bt.col(j * nv + b)) - Bt.col(i * nv + b).dot(Bt.col(j * nv + a));
            }
            const double t = V / D;
            t2(i, j, a, b) = t;
            part[0] += t * V;
        }
    })[0];
    if (exact) release(eri);
    // The loops run over all orders of i, j and of a, b. Each distinct double excitation is
    // therefore counted 2 * 2 = 4 times, which the factor 0.25 removes.
    return 0.25 * total;
}

// Alpha-beta energy. The two electrons differ in spin, so there is no exchange term, and each (i,
// J, a, B) is a distinct excitation counted once, without a prefactor.
double UMP2::compute_os() {
    const int noa = nocc_a, nob = nocc_b, nva = nvir_a, nvb = nvir_b;
    Eigen::VectorXd const& ea = scf_result.orbital_energies_alpha;
    Eigen::VectorXd const& eb = scf_result.orbital_energies_beta;
    const bool exact = config.eri_method == "exact";

    if (exact) {
        const Eigen::MatrixXd Coa = scf_result.C_alpha.leftCols(noa), Cva = scf_result.C_alpha.rightCols(nva);
        const Eigen::MatrixXd Cob = scf_result.C_beta.leftCols(nob), Cvb = scf_result.C_beta.rightCols(nvb);
        eri_oovv_ab = exact_oovv(*integrals, Coa, Cva, Cob, Cvb);
    }
    Eigen::MatrixXd Bta, Btb;
    if (!exact) {
        Bta = pair_columns(B_ov_alpha);
        Btb = pair_columns(B_ov_beta);
    }
    // The dot product pairs alpha with beta columns, so both factor sets must have the same length
    // along the factor index.
    const bool have_factors = !exact && Bta.rows() > 0 && Btb.rows() == Bta.rows() && Btb.cols() > 0;

    t2_ab.resize(noa, nob, nva, nvb);
    // Each spin has its own start of the virtual block, since the occupied counts may differ.
    const Eigen::Index va0 = ea.size() - nva, vb0 = eb.size() - nvb;
    const long n_triples = static_cast<long>(nvb) * nva * nob;
    const double total = parallel_sums<1>(n_triples, [&](long BaJ, std::array<double, 1>& part) {
        // Undoes BaJ = (B * nva + a) * nob + J: with nob = 2 and nva = 3, BaJ = 11 gives J = 1, a
        // = 2 and B = 1.
        const int J = static_cast<int>(BaJ % nob);
        const long Ba = BaJ / nob;
        const int a = static_cast<int>(Ba % nva), B = static_cast<int>(Ba / nva);
        if (J < n_frozen) return;
        for (int i = n_frozen; i < noa; ++i) {
            const double D = ea(i) + eb(J) - ea(va0 + a) - eb(vb0 + B);
            if (std::abs(D) < 1e-12) {
                t2_ab(i, J, a, B) = 0.0;
                continue;
            }
            double K = 0.0;
            if (exact) {
                K = eri_oovv_ab(i, J, a, B);
            } else if (have_factors) {
                K = Bta.col(i * nva + a).dot(Btb.col(J * nvb + B));
            }
            const double t = K / D;
            t2_ab(i, J, a, B) = t;
            part[0] += t * K;
        }
    })[0];
    if (exact) release(eri_oovv_ab);
    return total;
}

MP2Result UMP2::compute() {
    // Teams follow the cores other processes leave free.
    utils::SteadyTeam team;
    auto t0 = std::chrono::system_clock::now();
    // Has to precede the three spin cases, which read the factors when the integrals are not
    // exact.
    transform_integrals();
    const double e_aa = compute_ss_alpha();
    const double e_bb = compute_ss_beta();
    const double e_ab = compute_os();
    auto t1 = std::chrono::system_clock::now();

    MP2Result r;
    r.energy_scf = scf_result.energy_total;
    // Both like-spin channels together form the same-spin part; the alpha-beta term alone is the
    // opposite-spin part.
    r.energy_mp2_ss = e_aa + e_bb;
    r.energy_mp2_os = e_ab;
    r.energy_mp2_corr = (e_aa + e_bb) + e_ab;
    r.energy_total = r.energy_mp2_corr + r.energy_scf;
    fill_counts(r);

    if (config.print_level > 0) {
        std::cout << "\n=== UMP2 Results (" << config.eri_method << ") ===\n";
        std::cout << std::fixed << std::setprecision(8);
        print_line("SS Energy (AA):  ", e_aa);
        print_line("SS Energy (BB):  ", e_bb);
        print_line("OS Energy (AB):  ", e_ab);
        print_line("Correlation E:   ", r.energy_mp2_corr);
        print_line("Total Energy:    ", r.energy_total);
        std::cout << "Time:            " << elapsed_seconds(t0, t1) << " s\n";
    }
    return r;
}

}  // namespace nivra
