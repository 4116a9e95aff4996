#include "nivra/integrals/eri_transformer.hpp"
#include "foundation/detail/thread_policy.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "nivra/integrals/contraction.hpp"
#include "foundation/detail/error_trap.hpp"
#include "nivra/integrals/hdf5_tensor_io.hpp"

namespace nivra {
namespace integrals {
namespace {

using Tensor4 = ERITransformer::Tensor4;

void check_eri(Tensor4 const& eri, int nbf) {
    if (nbf < 0) throw std::invalid_argument("ERITransformer: negative basis size");
    for (int i = 0; i < 4; ++i)
        if (eri.dimension(i) != nbf)
            throw std::invalid_argument("ERITransformer: AO tensor is not " + std::to_string(nbf) +
                                        "^4");
}

void check_matrix(Eigen::MatrixXd const& C, int nbf, int n) {
    if (C.rows() != nbf || C.cols() != n)
        throw std::invalid_argument("ERITransformer: coefficient matrix is " +
                                    std::to_string(C.rows()) + " x " + std::to_string(C.cols()) +
                                    ", expected " + std::to_string(nbf) + " x " + std::to_string(n));
}

tblis_tensor matrix_view(Eigen::MatrixXd const& C) {
    // Inputs of a contraction are only read.
    len_type len[2] = {C.rows(), C.cols()};
    stride_type stride[2] = {1, C.rows()};
    tblis_tensor t;
    tblis_init_tensor_d(&t, 2, len, const_cast<double*>(C.data()), stride);
    return t;
}

tblis_tensor tensor_view(Tensor4 const& T) {
    len_type len[4] = {T.dimension(0), T.dimension(1), T.dimension(2), T.dimension(3)};
    stride_type stride[4] = {1, len[0], len[0] * len[1], len[0] * len[1] * len[2]};
    tblis_tensor t;
    tblis_init_tensor_d(&t, 4, len, const_cast<double*>(T.data()), stride);
    return t;
}

// out = contract(in, C) with the output overwritten (its scalar factor 0).
void contract(Tensor4 const& in, char const* idx_in, Eigen::MatrixXd const& C, char const* idx_c,
              Tensor4& out, char const* idx_out) {
    tblis_tensor a = tensor_view(in);
    tblis_tensor b = matrix_view(C);
    tblis_tensor c = tensor_view(out);
    c.scalar = 0.0;
    tblis_tensor_mult(nullptr, nullptr, &a, idx_in, &b, idx_c, &c, idx_out);
}

// (pq|rs) = sum C1(a,p) C2(b,q) C3(c,r) C4(d,s) (ab|cd), the AO indices transformed fourth
// to first, each quarter one or a few plain matrix products over the column-major tensor (no
// index permutation is needed in this order). Every step shrinks one index from nbf to N, and
// each intermediate is released once the next one holds its content, so at most two of them
// are alive beside the AO tensor.
Tensor4 transform_in_order(Tensor4 const& eri, Eigen::MatrixXd const& C1, Eigen::MatrixXd const& C2,
                           Eigen::MatrixXd const& C3, Eigen::MatrixXd const& C4, int nbf, int N1, int N2,
                           int N3, int N4) {
    using Eigen::MatrixXd;
    Eigen::Index const n = nbf, n2 = n * n, n3 = n2 * n;
    // (ab c|s): the tensor read as (abc) x d, times C4.
    MatrixXd X1(n3, N4);
    X1.noalias() = Eigen::Map<MatrixXd const>(eri.data(), n3, n) * C4;
    // (ab|r s): one product per s.
    MatrixXd X2(n2, static_cast<Eigen::Index>(N3) * N4);
    {
        ErrorTrap trap;
#pragma omp parallel for schedule(static) num_threads(utils::team_size(2.0 * n3 * N3 * N4))
        for (int s = 0; s < N4; ++s)
            trap.run([&] {
                Eigen::Map<MatrixXd const> in(X1.data() + s * n3, n2, n);
                Eigen::Map<MatrixXd> out(X2.data() + s * n2 * N3, n2, N3);
                out.noalias() = in * C3;
            });
        trap.rethrow();
    }
    X1.resize(0, 0);
    // (a q|r s): one product per (r, s).
    Eigen::Index const rs_count = static_cast<Eigen::Index>(N3) * N4;
    MatrixXd X3(n * N2, rs_count);
    {
        ErrorTrap trap;
#pragma omp parallel for schedule(static) num_threads(utils::team_size(2.0 * n2 * N2 * rs_count))
        for (Eigen::Index rs = 0; rs < rs_count; ++rs)
            trap.run([&] {
                Eigen::Map<MatrixXd const> in(X2.data() + rs * n2, n, n);
                Eigen::Map<MatrixXd> out(X3.data() + rs * n * N2, n, N2);
                out.noalias() = in * C2;
            });
        trap.rethrow();
    }
    X2.resize(0, 0);
    // (p q|r s) = C1^T (a, q r s): one product.
    Tensor4 out(N1, N2, N3, N4);
    Eigen::Map<MatrixXd>(out.data(), N1, static_cast<Eigen::Index>(N2) * rs_count).noalias() =
        C1.transpose() * Eigen::Map<MatrixXd const>(X3.data(), n, static_cast<Eigen::Index>(N2) * rs_count);
    return out;
}

// The quarters run from the fourth index to the first, so the intermediates hold
// n^3 N4 and n^2 N3 N4 values at once. Real orbitals make (pq|rs) = (qp|rs) =
// (pq|sr) = (rs|pq): the transform runs in whichever of those eight orders keeps
// the largest pair of live arrays smallest (an (ov|vv) block in the written order
// would hold two n^3 v-sized intermediates beside the tensor) and the result is
// permuted back. The written order wins ties.
Tensor4 transform_four_index(Tensor4 const& eri, Eigen::MatrixXd const& C1,
                             Eigen::MatrixXd const& C2, Eigen::MatrixXd const& C3,
                             Eigen::MatrixXd const& C4, int nbf, int N1, int N2, int N3, int N4) {
    check_eri(eri, nbf);
    check_matrix(C1, nbf, N1);
    check_matrix(C2, nbf, N2);
    check_matrix(C3, nbf, N3);
    check_matrix(C4, nbf, N4);
    static constexpr std::array<std::array<int, 4>, 8> kOrders = {{{0, 1, 2, 3}, {1, 0, 2, 3}, {0, 1, 3, 2},
                                                                  {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 0, 1},
                                                                  {2, 3, 1, 0}, {3, 2, 1, 0}}};
    std::array<Eigen::MatrixXd const*, 4> const C = {&C1, &C2, &C3, &C4};
    std::array<double, 4> const N = {double(N1), double(N2), double(N3), double(N4)};
    double const n = nbf;
    auto peak = [&](std::array<int, 4> const& k) {
        double const a = N[k[0]], b = N[k[1]], c = N[k[2]], d = N[k[3]];
        double const x1 = n * n * n * d, x2 = n * n * c * d, x3 = n * b * c * d, out = a * b * c * d;
        return std::max({x1 + x2, x2 + x3, x3 + out});
    };
    std::size_t best = 0;
    for (std::size_t o = 1; o < kOrders.size(); ++o)
        if (peak(kOrders[o]) < peak(kOrders[best])) best = o;
    auto const& k = kOrders[best];
    if (best == 0) return transform_in_order(eri, C1, C2, C3, C4, nbf, N1, N2, N3, N4);
    std::array<int, 4> const dims = {N1, N2, N3, N4};
    Tensor4 const T = transform_in_order(eri, *C[k[0]], *C[k[1]], *C[k[2]], *C[k[3]], nbf, dims[k[0]], dims[k[1]],
                                         dims[k[2]], dims[k[3]]);
    // Output index i is the original position i, found at position j of T where k[j] = i.
    std::array<int, 4> shuffle{};
    for (int j = 0; j < 4; ++j) shuffle[k[j]] = j;
    return T.shuffle(shuffle);
}

// (ia|jb) at (i, a, j, b) with both occupied indices transformed first, so the
// second intermediate holds no^2 nbf^2 values instead of no nv nbf^2.
Tensor4 transform_four_index_1324(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                  Eigen::MatrixXd const& Cv, int nbf, int no, int nv) {
    check_eri(eri, nbf);
    check_matrix(Co, nbf, no);
    check_matrix(Cv, nbf, nv);
    Tensor4 T1(no, nbf, nbf, nbf);
    contract(eri, "abcd", Co, "ae", T1, "ebcd");
    Tensor4 T2(no, nbf, no, nbf);
    contract(T1, "ebcd", Co, "cf", T2, "ebfd");
    T1.resize(0, 0, 0, 0);
    Tensor4 T3(no, nv, no, nbf);
    contract(T2, "ebfd", Cv, "bg", T3, "egfd");
    T2.resize(0, 0, 0, 0);
    Tensor4 out(no, nv, no, nv);
    contract(T3, "egfd", Cv, "dh", out, "egfh");
    return out;
}

// Writes `result` as the file's only dataset and hands back an empty tensor, or
// returns it unchanged when not saving.
Tensor4 save_or_return(Tensor4&& result, bool save, std::string const& filename,
                       std::string const& dataset, char const* label) {
    if (!save) return std::move(result);
    {
        utils::HDF5TensorIO io(filename, utils::HDF5TensorIO::Mode::Truncate);
        std::array<long, 4> dims = {static_cast<long>(result.dimension(0)),
                                    static_cast<long>(result.dimension(1)),
                                    static_cast<long>(result.dimension(2)),
                                    static_cast<long>(result.dimension(3))};
        std::array<long, 4> chunk = {1, dims[1], dims[2], dims[3]};
        io.create_dataset_4d(dataset, dims, chunk);
        io.write_tensor_4d(dataset, result);
        io.close();
        std::cout << "[HDF5] Transformed " << label << " tensor saved to " << filename << "\n";
    }
    return Tensor4(0, 0, 0, 0);
}

int irrep_key(int g1, int g2, int g3, int g4) { return g1 << 9 | g2 << 6 | g3 << 3 | g4; }

// A list must stay inside its matrix, use irreps 0..7 and give each irrep a
// single run: a second run of one irrep would produce the same block keys and
// its blocks would replace the first run's, losing integrals without notice.
void check_runs(std::vector<IrrepSpace> const& runs, Eigen::Index cols) {
    bool seen[8] = {};
    for (auto const& r : runs) {
        if (r.irrep < 0 || r.irrep > 7)
            throw std::invalid_argument("ERITransformer: irrep " + std::to_string(r.irrep) +
                                        " outside 0..7");
        if (r.offset < 0 || r.length < 0 || r.offset + static_cast<Eigen::Index>(r.length) > cols)
            throw std::invalid_argument("ERITransformer: run (offset " + std::to_string(r.offset) +
                                        ", length " + std::to_string(r.length) +
                                        ") outside its orbital range of " + std::to_string(cols));
        if (r.length == 0) continue;
        if (seen[r.irrep])
            throw std::invalid_argument("ERITransformer: irrep " + std::to_string(r.irrep) +
                                        " occurs in more than one run; sort the orbitals of each "
                                        "range by irrep");
        seen[r.irrep] = true;
    }
}

// The copy cannot throw, so no exception can leave the parallel region.
Tensor4 slice(Tensor4 const& dense, IrrepSpace const& P, IrrepSpace const& Q, IrrepSpace const& R,
              IrrepSpace const& S, bool parallel) {
    Tensor4 block(P.length, Q.length, R.length, S.length);
    int const ni = P.length, na = Q.length, nj = R.length, nb = S.length;
#pragma omp parallel for collapse(2) schedule(static) if (parallel) num_threads(utils::team_size(double(ni) * na * nj * nb))
    for (int i = 0; i < ni; ++i)
        for (int a = 0; a < na; ++a)
            for (int j = 0; j < nj; ++j)
                for (int b = 0; b < nb; ++b)
                    block(i, a, j, b) = dense(P.offset + i, Q.offset + a, R.offset + j, S.offset + b);
    return block;
}

// The symmetry-allowed blocks of `dense` over runs (L1, L2, L3, L4), each block
// copied by all threads when `parallel`, else serially.
ERITransformer::BlockMap cut_blocks(Tensor4 const& dense, std::vector<IrrepSpace> const& L1,
                                    std::vector<IrrepSpace> const& L2,
                                    std::vector<IrrepSpace> const& L3,
                                    std::vector<IrrepSpace> const& L4, bool parallel) {
    ERITransformer::BlockMap blocks;
    for (auto const& P : L1) {
        if (P.length == 0) continue;
        for (auto const& Q : L2) {
            if (Q.length == 0) continue;
            for (auto const& R : L3) {
                if (R.length == 0) continue;
                for (auto const& S : L4) {
                    if (S.length == 0) continue;
                    if ((P.irrep ^ Q.irrep ^ R.irrep) != S.irrep) continue;
                    blocks[irrep_key(P.irrep, Q.irrep, R.irrep, S.irrep)] =
                        slice(dense, P, Q, R, S, parallel);
                }
            }
        }
    }
    return blocks;
}

}  // namespace

// ---------------------------------------------------------------------------
// Transforms without a file.

Tensor4 ERITransformer::transform_oovv_quarter(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                               Eigen::MatrixXd const& B, int nbf, int nA, int nB) {
    return transform_four_index(eri, A, B, A, B, nbf, nA, nB, nA, nB);
}

Tensor4 ERITransformer::transform_oovv_mixed(Tensor4 const& eri, Eigen::MatrixXd const& C1,
                                             Eigen::MatrixXd const& C2, Eigen::MatrixXd const& C3,
                                             Eigen::MatrixXd const& C4, int nbf, int N1, int N2,
                                             int N3, int N4) {
    // Occupied-1, occupied-2, virtual-1, virtual-2 in; (i a | j b) out.
    return transform_four_index(eri, C1, C3, C2, C4, nbf, N1, N3, N2, N4);
}

Tensor4 ERITransformer::transform_oo_vv_mixed(Tensor4 const& eri, Eigen::MatrixXd const& C1,
                                              Eigen::MatrixXd const& C2, Eigen::MatrixXd const& C3,
                                              Eigen::MatrixXd const& C4, int nbf, int N1, int N2,
                                              int N3, int N4) {
    return transform_four_index(eri, C1, C2, C3, C4, nbf, N1, N2, N3, N4);
}

Tensor4 ERITransformer::transform_custom(Tensor4 const& eri, Eigen::MatrixXd const& C1,
                                         Eigen::MatrixXd const& C2, Eigen::MatrixXd const& C3,
                                         Eigen::MatrixXd const& C4, int nbf, int N1, int N2, int N3,
                                         int N4) {
    return transform_four_index(eri, C1, C2, C3, C4, nbf, N1, N2, N3, N4);
}

Tensor4 ERITransformer::transform_vvov(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                       Eigen::MatrixXd const& B, int nbf, int nA, int nB) {
    return transform_four_index(eri, B, B, A, B, nbf, nB, nB, nA, nB);
}

Tensor4 ERITransformer::transform_oooo(Tensor4 const& eri, Eigen::MatrixXd const& M, int nbf,
                                       int n) {
    return transform_four_index(eri, M, M, M, M, nbf, n, n, n, n);
}

Tensor4 ERITransformer::transform_oooo_parallel(Tensor4 const& eri, Eigen::MatrixXd const& M,
                                                int nbf, int n, int /*k*/) {
    return transform_four_index(eri, M, M, M, M, nbf, n, n, n, n);
}

Tensor4 ERITransformer::transform_oooo_mixed(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                             Eigen::MatrixXd const& B, int nbf, int nA, int nB) {
    return transform_four_index(eri, A, A, B, B, nbf, nA, nA, nB, nB);
}

Tensor4 ERITransformer::transform_ovov_mixed(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                             Eigen::MatrixXd const& B, int nbf, int nA, int nB) {
    return transform_four_index(eri, A, B, A, B, nbf, nA, nB, nA, nB);
}

Tensor4 ERITransformer::transform_vvvo_mixed(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                             Eigen::MatrixXd const& B, Eigen::MatrixXd const& D,
                                             int nbf, int nA, int nB, int nD) {
    return transform_four_index(eri, B, D, B, A, nbf, nB, nD, nB, nA);
}

Tensor4 ERITransformer::transform_ooov(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                       Eigen::MatrixXd const& B, int nbf, int nA, int nB) {
    return transform_four_index(eri, A, A, A, B, nbf, nA, nA, nA, nB);
}

// ---------------------------------------------------------------------------
// Transforms with an optional file.

Tensor4 ERITransformer::transform_oovv(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                       Eigen::MatrixXd const& Cv, int nbf, int no, int nv,
                                       bool save, std::string const& filename) {
    return save_or_return(transform_four_index(eri, Co, Cv, Co, Cv, nbf, no, nv, no, nv), save,
                          filename, "oovv", "OOVV");
}

Tensor4 ERITransformer::transform_ovov(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                       Eigen::MatrixXd const& Cv, int nbf, int no, int nv,
                                       bool save, std::string const& filename) {
    return save_or_return(transform_four_index(eri, Co, Cv, Co, Cv, nbf, no, nv, no, nv), save,
                          filename, "ovov", "OVOV");
}

Tensor4 ERITransformer::transform_oo_vv(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                        Eigen::MatrixXd const& Cv, int nbf, int no, int nv,
                                        bool save, std::string const& filename) {
    return save_or_return(transform_four_index(eri, Co, Co, Cv, Cv, nbf, no, no, nv, nv), save,
                          filename, "oo_vv", "OO-VV");
}

Tensor4 ERITransformer::transform_vvvv(Tensor4 const& eri, Eigen::MatrixXd const& Cv, int nbf,
                                       int nv, bool save, std::string const& filename) {
    return save_or_return(transform_four_index(eri, Cv, Cv, Cv, Cv, nbf, nv, nv, nv, nv), save,
                          filename, "vvvv", "VVVV");
}

Tensor4 ERITransformer::transform_vvvv_mixed(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                             Eigen::MatrixXd const& B, int nbf, int nA, int nB,
                                             bool save, std::string const& filename) {
    return save_or_return(transform_four_index(eri, A, A, B, B, nbf, nA, nA, nB, nB), save,
                          filename, "vvvv_mixed", "VVVV_Mixed");
}

Tensor4 ERITransformer::transform_vvvo(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                       Eigen::MatrixXd const& Cv, int nbf, int no, int nv,
                                       bool save, std::string const& filename) {
    return save_or_return(transform_four_index(eri, Cv, Cv, Cv, Co, nbf, nv, nv, nv, no), save,
                          filename, "vvvo", "VVVO");
}

Tensor4 ERITransformer::transform_ovvv(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                       Eigen::MatrixXd const& Cv, int nbf, int no, int nv,
                                       bool save, std::string const& filename) {
    return save_or_return(transform_four_index(eri, Co, Cv, Cv, Cv, nbf, no, nv, nv, nv), save,
                          filename, "ovvv", "OVVV");
}

Tensor4 ERITransformer::transform_oovv_parallel(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                                Eigen::MatrixXd const& Cv, int nbf, int no, int nv,
                                                int /*k*/) {
    return transform_oovv(eri, Co, Cv, nbf, no, nv, false, "eri_oovv.h5");
}

Tensor4 ERITransformer::transform_vvvv_parallel(Tensor4 const& eri, Eigen::MatrixXd const& Cv,
                                                int nbf, int nv, int /*k*/) {
    return transform_vvvv(eri, Cv, nbf, nv, false, "eri_vvvv.h5");
}

// ---------------------------------------------------------------------------
// Irrep-blocked transforms.

ERITransformer::BlockMap ERITransformer::transform_oovv_blocked(
    Tensor4 const& eri, Eigen::MatrixXd const& Co, Eigen::MatrixXd const& Cv,
    std::vector<IrrepSpace> const& occ, std::vector<IrrepSpace> const& vir, int nbf) {
    check_runs(occ, Co.cols());
    check_runs(vir, Cv.cols());
    int const no = static_cast<int>(Co.cols()), nv = static_cast<int>(Cv.cols());
    BlockMap blocks =
        cut_blocks(transform_four_index_1324(eri, Co, Cv, nbf, no, nv), occ, vir, occ, vir, true);

    std::int64_t blocked_elements = 0;
    for (auto const& kv : blocks) blocked_elements += kv.second.size();
    double const to_mb = 8.0 * 9.5367431640625e-07;
    double const blocked_mb = static_cast<double>(blocked_elements) * to_mb;
    std::int64_t const dense_elements =
        static_cast<std::int64_t>(no) * nv * static_cast<std::int64_t>(no) * nv;
    double const dense_mb = static_cast<double>(dense_elements) * to_mb;
    // An empty dense class saves nothing; report 0 rather than divide by zero.
    double const saving = dense_mb > 0.0 ? (1.0 - blocked_mb / dense_mb) * 100.0 : 0.0;
    std::cout << "  [TBLIS] Dense-to-Slice OOVV Selesai! (" << blocks.size() << " blok non-zero)\n";
    std::cout << "  [Memory] OOVV Blocked RAM : " << std::fixed << std::setprecision(2) << blocked_mb
              << " MB (Hemat " << saving << "% vs Dense " << dense_mb << " MB)\n";
    return blocks;
}

ERITransformer::BlockMap ERITransformer::transform_ovvv_blocked(
    Tensor4 const& eri, Eigen::MatrixXd const& Co, Eigen::MatrixXd const& Cv,
    std::vector<IrrepSpace> const& occ, std::vector<IrrepSpace> const& vir, int nbf) {
    check_runs(occ, Co.cols());
    check_runs(vir, Cv.cols());
    int const no = static_cast<int>(Co.cols()), nv = static_cast<int>(Cv.cols());
    Tensor4 dense = transform_four_index(eri, Co, Cv, Cv, Cv, nbf, no, nv, nv, nv);
    return cut_blocks(dense, occ, vir, vir, vir, false);
}

ERITransformer::BlockMap ERITransformer::transform_ooov_blocked(
    Tensor4 const& eri, Eigen::MatrixXd const& Co, Eigen::MatrixXd const& Cv,
    std::vector<IrrepSpace> const& occ, std::vector<IrrepSpace> const& vir, int nbf) {
    check_runs(occ, Co.cols());
    check_runs(vir, Cv.cols());
    int const no = static_cast<int>(Co.cols()), nv = static_cast<int>(Cv.cols());
    Tensor4 dense = transform_four_index(eri, Co, Co, Co, Cv, nbf, no, no, no, nv);
    return cut_blocks(dense, occ, occ, occ, vir, false);
}

// ---------------------------------------------------------------------------

void ERITransformer::print_transform_info(char const* name, int n1, int n2, int n3, int n4,
                                          double time) {
    double const elements = static_cast<double>(n1) * n2 * n3 * n4;
    double const mb = elements * sizeof(double) / (1024.0 * 1024.0);
    // Formatted on a stream of its own: the caller's std::cout settings stay as they were.
    std::ostringstream os;
    os << "  Transform " << (name ? name : "") << ": " << n1 << " x " << n2 << " x " << n3 << " x "
       << n4 << " = " << std::fixed << std::setprecision(0) << elements << " elements, "
       << std::setprecision(3) << mb << " MB, " << time << " s\n";
    std::cout << os.str();
}

namespace {

// The tensor holds chemists' integrals (pq|rs) at (p, q, r, s); q and s run over the same
// space. In place, (p, q, r, s) becomes (pq|rs) - (ps|rq), which is the antisymmetrised
// physicists' integral <pr||qs> = <pr|qs> - <pr|sq>: the block keeps its own index order and
// its elements turn antisymmetric under exchanging the second and fourth index.
void antisymmetrize_24(Tensor4& t, std::array<long, 4> const& dims, char const* who) {
    for (int k = 0; k < 4; ++k)
        if (dims[k] < 0 || t.dimension(k) != dims[k])
            throw std::invalid_argument(
                std::string("ERITransformer::") + who + ": tensor is " +
                std::to_string(t.dimension(0)) + " x " + std::to_string(t.dimension(1)) + " x " +
                std::to_string(t.dimension(2)) + " x " + std::to_string(t.dimension(3)) +
                ", expected " + std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + " x " +
                std::to_string(dims[2]) + " x " + std::to_string(dims[3]));
    long const n0 = dims[0], n1 = dims[1], n2 = dims[2];
    double* d = t.data();
    auto at = [&](long p, long q, long r, long s) { return p + n0 * (q + n1 * (r + n2 * s)); };
    // Each (q, s) pair with q <= s is owned by one iteration: both partners are updated together.
#pragma omp parallel for schedule(dynamic, 1) if (n1 * n1 * n0 * n2 > 4096) num_threads(utils::thread_budget())
    for (long s = 0; s < n1; ++s)
        for (long q = 0; q <= s; ++q)
            for (long r = 0; r < n2; ++r)
                for (long p = 0; p < n0; ++p) {
                    long const a = at(p, q, r, s), b = at(p, s, r, q);
                    double const x = d[a], y = d[b];
                    d[a] = x - y;
                    d[b] = y - x;
                }
}

}  // namespace

void ERITransformer::antisymmetrize_vvvv(Tensor4& t, int nv) {
    antisymmetrize_24(t, {nv, nv, nv, nv}, "antisymmetrize_vvvv");
}
void ERITransformer::antisymmetrize_oooo(Tensor4& t, int no) {
    antisymmetrize_24(t, {no, no, no, no}, "antisymmetrize_oooo");
}
void ERITransformer::antisymmetrize_oovv(Tensor4& t, int no, int nv) {
    antisymmetrize_24(t, {no, nv, no, nv}, "antisymmetrize_oovv");
}
void ERITransformer::antisymmetrize_ovov(Tensor4& t, int no, int nv) {
    antisymmetrize_24(t, {no, nv, no, nv}, "antisymmetrize_ovov");
}

}  // namespace integrals
}  // namespace nivra
