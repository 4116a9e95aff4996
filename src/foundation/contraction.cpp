#include "nivra/foundation/contraction.hpp"
#include "foundation/detail/thread_policy.hpp"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/detail/error_trap.hpp"

extern "C" void dgemm_(char const* transa, char const* transb, int const* m, int const* n,
                       int const* k, double const* alpha, double const* a, int const* lda,
                       double const* b, int const* ldb, double const* beta, double* c,
                       int const* ldc);

namespace nivra {
namespace {

// Below this many multiply-adds per product a dgemm call costs more than it
// computes; such contractions are summed directly.
constexpr long long kNaiveWork = 1024;
// A loop of in-place products is preferred over copying an operand only when each
// product has at least this many multiply-adds.
constexpr long long kMinLoopWork = 32768;
// Strided copies smaller than this stay on one thread.
constexpr long long kParallelCopy = 1 << 15;
constexpr len_type kTile = 32;

enum Op { kA = 0, kB = 1, kC = 2 };

// One index of the contraction with its stride in each operand (0 where absent).
struct Index {
    char label;
    len_type len;
    stride_type s[3];
    bool in[3];
};
using Group = std::vector<Index>;

len_type group_size(Group const& g) {
    len_type n = 1;
    for (auto const& d : g) n *= d.len;
    return n;
}

stride_type abs_stride(stride_type s) { return s < 0 ? -s : s; }

// ---------------------------------------------------------------------------
// dst = alpha * src + beta * dst over a box of `len`, both sides strided. With
// beta == 0 dst is not read.
void strided_update(std::vector<len_type> len, std::vector<stride_type> ss,
                    std::vector<stride_type> ds, double const* src, double* dst, double alpha,
                    double beta) {
    // Drop unit dimensions; a zero extent means nothing to do.
    {
        std::vector<len_type> l2;
        std::vector<stride_type> s2, d2;
        for (std::size_t i = 0; i < len.size(); ++i) {
            if (len[i] == 0) return;
            if (len[i] == 1) continue;
            l2.push_back(len[i]);
            s2.push_back(ss[i]);
            d2.push_back(ds[i]);
        }
        len.swap(l2);
        ss.swap(s2);
        ds.swap(d2);
    }
    int r = static_cast<int>(len.size());
    if (r == 0) {
        *dst = beta == 0.0 ? alpha * *src : alpha * *src + beta * *dst;
        return;
    }
    // Sort by destination stride and fuse neighbours that are contiguous on both
    // sides, so that plain copies become one long loop.
    {
        std::vector<int> order(r);
        for (int i = 0; i < r; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return abs_stride(ds[a]) < abs_stride(ds[b]);
        });
        std::vector<len_type> l2;
        std::vector<stride_type> s2, d2;
        for (int i : order) {
            if (!l2.empty() && ds[i] == d2.back() * l2.back() && ss[i] == s2.back() * l2.back()) {
                l2.back() *= len[i];
                continue;
            }
            l2.push_back(len[i]);
            s2.push_back(ss[i]);
            d2.push_back(ds[i]);
        }
        len.swap(l2);
        ss.swap(s2);
        ds.swap(d2);
        r = static_cast<int>(len.size());
    }
    long long total = 1;
    for (auto l : len) total *= l;

    // Dimension 0 is the destination's fastest; find the source's fastest.
    int is = 0;
    for (int i = 1; i < r; ++i) {
        if (ss[i] == 0) continue;
        if (ss[is] == 0 || abs_stride(ss[i]) < abs_stride(ss[is])) is = i;
    }
    bool const do_parallel = total >= kParallelCopy && !omp_in_parallel();

    if (is == 0 || abs_stride(ss[0]) <= 1 || ss[is] == 0) {
        // One inner loop along dimension 0, everything else flattened outside it.
        len_type const n0 = len[0];
        stride_type const s0 = ss[0], d0 = ds[0];
        long long const outer = total / n0;
#pragma omp parallel for schedule(static) if (do_parallel)
        for (long long o = 0; o < outer; ++o) {
            long long rem = o;
            stride_type so = 0, dof = 0;
            for (int k = 1; k < r; ++k) {
                len_type const ik = rem % len[k];
                rem /= len[k];
                so += ik * ss[k];
                dof += ik * ds[k];
            }
            double const* sp = src + so;
            double* dp = dst + dof;
            if (beta == 0.0) {
                for (len_type i = 0; i < n0; ++i) dp[i * d0] = alpha * sp[i * s0];
            } else {
                for (len_type i = 0; i < n0; ++i) dp[i * d0] = alpha * sp[i * s0] + beta * dp[i * d0];
            }
        }
        return;
    }

    // Transposition: walk tiles of (dim 0, dim is) so both sides stay in cache.
    len_type const n0 = len[0], n1 = len[is];
    len_type const t0 = (n0 + kTile - 1) / kTile, t1 = (n1 + kTile - 1) / kTile;
    long long outer = 1;
    for (int k = 1; k < r; ++k)
        if (k != is) outer *= len[k];
    long long const work = outer * t0 * t1;
#pragma omp parallel for schedule(static) if (do_parallel)
    for (long long w = 0; w < work; ++w) {
        long long rem = w;
        len_type const b0 = rem % t0;
        rem /= t0;
        len_type const b1 = rem % t1;
        rem /= t1;
        stride_type so = 0, dof = 0;
        for (int k = 1; k < r; ++k) {
            if (k == is) continue;
            len_type const ik = rem % len[k];
            rem /= len[k];
            so += ik * ss[k];
            dof += ik * ds[k];
        }
        len_type const i0 = b0 * kTile, e0 = std::min(n0, i0 + kTile);
        len_type const j0 = b1 * kTile, e1 = std::min(n1, j0 + kTile);
        for (len_type j = j0; j < e1; ++j) {
            double const* sp = src + so + j * ss[is];
            double* dp = dst + dof + j * ds[is];
            if (beta == 0.0) {
                for (len_type i = i0; i < e0; ++i) dp[i * ds[0]] = alpha * sp[i * ss[0]];
            } else {
                for (len_type i = i0; i < e0; ++i)
                    dp[i * ds[0]] = alpha * sp[i * ss[0]] + beta * dp[i * ds[0]];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Matrix layouts.

// True when the group's strides in operand `op` are first, first*l0, first*l0*l1, ...
bool chained(Group const& g, int op, stride_type first) {
    stride_type expect = first;
    for (auto const& d : g) {
        if (d.s[op] != expect) return false;
        expect *= d.len;
    }
    return true;
}

struct Layout {
    bool ok = false;
    bool rows_fastest = true;  // column-major rows x cols; otherwise cols x rows
    len_type ld = 1;
};

// Is operand `op` a column-major matrix over (rows, cols) in one orientation or
// the other, with the index order inside each group as given?
Layout matrix_layout(Group const& rows, Group const& cols, int op) {
    Layout l;
    len_type const R = group_size(rows), Cn = group_size(cols);
    if (chained(rows, op, 1)) {
        stride_type ld = cols.empty() ? std::max<len_type>(R, 1) : cols.front().s[op];
        if (ld >= std::max<len_type>(R, 1) && chained(cols, op, ld)) {
            l.ok = true;
            l.rows_fastest = true;
            l.ld = ld;
            return l;
        }
    }
    if (chained(cols, op, 1)) {
        stride_type ld = rows.empty() ? std::max<len_type>(Cn, 1) : rows.front().s[op];
        if (ld >= std::max<len_type>(Cn, 1) && chained(rows, op, ld)) {
            l.ok = true;
            l.rows_fastest = false;
            l.ld = ld;
        }
    }
    return l;
}

int blas_int(len_type v) {
    if (v > INT_MAX)
        throw std::length_error("tblis_tensor_mult: matrix dimension exceeds the BLAS integer range");
    return static_cast<int>(v);
}

// C(m x n) = alpha * A(m x k) B(k x n) + beta * C for operands in the given layouts.
void product(Layout const& la, double const* a, Layout const& lb, double const* b,
             Layout const& lc, double* c, len_type m, len_type n, len_type k, double alpha,
             double beta) {
    int const M = blas_int(m), N = blas_int(n), K = blas_int(k);
    int const lda = blas_int(la.ld), ldb = blas_int(lb.ld), ldc = blas_int(lc.ld);
    char const ta = la.rows_fastest ? 'N' : 'T';
    char const tb = lb.rows_fastest ? 'N' : 'T';
    if (lc.rows_fastest) {
        dgemm_(&ta, &tb, &M, &N, &K, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
    } else {
        // C is stored transposed: compute C^T = B^T A^T.
        char const tb2 = lb.rows_fastest ? 'T' : 'N';
        char const ta2 = la.rows_fastest ? 'T' : 'N';
        dgemm_(&tb2, &ta2, &N, &M, &K, &alpha, b, &ldb, a, &lda, &beta, c, &ldc);
    }
}

// Offsets of flattened index `idx` over `loops` in each operand.
void decode(Group const& loops, long long idx, stride_type off[3]) {
    off[0] = off[1] = off[2] = 0;
    for (auto const& d : loops) {
        len_type const i = idx % d.len;
        idx /= d.len;
        for (int op = 0; op < 3; ++op) off[op] += i * d.s[op];
    }
}

struct Operands {
    double const* a;
    double const* b;
    double* c;
};

// Runs the n_loop products C_i = alpha A_i B_i + beta C_i (each m x n x k, operand
// pointers from ptrs(i)). With fewer products than a few per thread, each is cut
// along its longer side into pieces, because BLAS threads tall-and-skinny shapes
// poorly; all pieces then run on OpenMP threads, each BLAS call single-threaded.
template <class Ptrs>
void run_products(long long n_loop, Ptrs&& ptrs, Layout const& la, Layout const& lb,
                  Layout const& lc, len_type m, len_type n, len_type k, double alpha, double beta) {
    // Outside a parallel region the pieces and the BLAS calls get the free cores only.
    std::unique_ptr<utils::SteadyTeam> team;
    if (!omp_in_parallel()) team = std::make_unique<utils::SteadyTeam>();
    int const T = omp_in_parallel() ? 1 : omp_get_max_threads();
    bool const split_n = n >= m;
    len_type const side = split_n ? n : m;
    long long chunks = 1;
    if (T > 1 && n_loop < 4LL * T) {
        chunks = (4LL * T + n_loop - 1) / n_loop;
        chunks = std::min<long long>(chunks, std::max<len_type>(1, side / 64));
    }
    len_type const piece = (side + chunks - 1) / chunks;
    chunks = (side + piece - 1) / piece;
    long long const tasks = n_loop * chunks;
    auto task = [&](long long t) {
        Operands o = ptrs(t / chunks);
        len_type const p0 = (t % chunks) * piece;
        len_type const cnt = std::min(piece, side - p0);
        if (split_n) {
            product(la, o.a, lb, o.b + (lb.rows_fastest ? p0 * lb.ld : p0), lc,
                    o.c + (lc.rows_fastest ? p0 * lc.ld : p0), m, cnt, k, alpha, beta);
        } else {
            product(la, o.a + (la.rows_fastest ? p0 : p0 * la.ld), lb, o.b, lc,
                    o.c + (lc.rows_fastest ? p0 : p0 * lc.ld), cnt, n, k, alpha, beta);
        }
    };
    if (T == 1 || tasks == 1) {
        for (long long t = 0; t < tasks; ++t) task(t);
        return;
    }
    ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1)
    for (long long t = 0; t < tasks; ++t) trap.run([&] { task(t); });
    trap.rethrow();
}

std::string labels_of(label_type const* idx, int n) { return std::string(idx, idx + n); }

// Collect the labels of the three operands (C may be absent for tensor_add).
std::vector<Index> collect(tblis_tensor const* const t[3], label_type const* const idx[3],
                           char const* who) {
    std::vector<Index> all;
    for (int op = 0; op < 3; ++op) {
        if (!t[op]) continue;
        for (int i = 0; i < t[op]->ndim; ++i) {
            char const c = idx[op][i];
            auto it = std::find_if(all.begin(), all.end(), [&](Index const& d) { return d.label == c; });
            if (it == all.end()) {
                Index d{};
                d.label = c;
                d.len = t[op]->len[i];
                all.push_back(d);
                it = all.end() - 1;
            } else if (it->in[op]) {
                throw std::invalid_argument(std::string(who) + ": label '" + c +
                                            "' repeated in " +
                                            labels_of(idx[op], t[op]->ndim));
            } else if (it->len != t[op]->len[i]) {
                throw std::invalid_argument(std::string(who) + ": label '" + c +
                                            "' has different lengths in two operands");
            }
            it->in[op] = true;
            it->s[op] = t[op]->stride[i];
        }
    }
    return all;
}

void check_tensor(tblis_tensor const* t, label_type const* idx, char const* who) {
    if (!t || (t->ndim > 0 && !idx))
        throw std::invalid_argument(std::string(who) + ": null tensor or index string");
    if (t->ndim < 0 || t->ndim > tblis_max_ndim)
        throw std::invalid_argument(std::string(who) + ": rank out of range");
}

// C = beta * C over C's whole extent.
void scale_output(tblis_tensor const* C, double beta) {
    std::vector<len_type> len(C->len, C->len + C->ndim);
    std::vector<stride_type> st(C->stride, C->stride + C->ndim);
    if (beta == 0.0) {
        // Overwrite, never multiply: the output may hold uninitialised values.
        static double const zero = 0.0;
        strided_update(len, std::vector<stride_type>(len.size(), 0), st, &zero, C->data, 1.0, 0.0);
    } else {
        strided_update(len, st, st, C->data, C->data, beta, 0.0);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

void tblis_init_tensor_scaled_d(tblis_tensor* t, double scalar, int ndim, len_type const* len,
                                double* data, stride_type const* stride) {
    if (!t) throw std::invalid_argument("tblis_init_tensor_d: null tensor");
    if (ndim < 0 || ndim > tblis_max_ndim)
        throw std::invalid_argument("tblis_init_tensor_d: rank " + std::to_string(ndim) +
                                    " outside 0.." + std::to_string(tblis_max_ndim));
    t->scalar = scalar;
    t->conj = 0;
    t->data = data;
    t->ndim = ndim;
    for (int i = 0; i < tblis_max_ndim; ++i) {
        t->len[i] = i < ndim ? len[i] : 0;
        t->stride[i] = i < ndim ? stride[i] : 0;
        if (i < ndim && len[i] < 0) throw std::invalid_argument("tblis_init_tensor_d: negative length");
    }
}

void tblis_init_tensor_d(tblis_tensor* t, int ndim, len_type const* len, double* data,
                         stride_type const* stride) {
    tblis_init_tensor_scaled_d(t, 1.0, ndim, len, data, stride);
}

void tblis_tensor_add(tblis_comm const*, tblis_config const*, tblis_tensor const* A,
                      label_type const* idx_A, tblis_tensor* B, label_type const* idx_B) {
    char const* who = "tblis_tensor_add";
    check_tensor(A, idx_A, who);
    check_tensor(B, idx_B, who);
    tblis_tensor const* t[3] = {A, B, nullptr};
    label_type const* idx[3] = {idx_A, idx_B, nullptr};
    auto all = collect(t, idx, who);
    std::vector<len_type> len;
    std::vector<stride_type> sa, sb;
    for (auto const& d : all) {
        if (!d.in[kB])
            throw std::invalid_argument(std::string(who) + ": label '" + d.label +
                                        "' of the source is missing in the destination");
        len.push_back(d.len);
        sa.push_back(d.in[kA] ? d.s[kA] : 0);
        sb.push_back(d.s[kB]);
    }
    strided_update(len, sa, sb, A->data, B->data, A->scalar, B->scalar);
}

void tblis_tensor_mult(tblis_comm const*, tblis_config const*, tblis_tensor const* A,
                       label_type const* idx_A, tblis_tensor const* B, label_type const* idx_B,
                       tblis_tensor* C, label_type const* idx_C) {
    char const* who = "tblis_tensor_mult";
    check_tensor(A, idx_A, who);
    check_tensor(B, idx_B, who);
    check_tensor(C, idx_C, who);
    tblis_tensor const* t[3] = {A, B, C};
    label_type const* idx[3] = {idx_A, idx_B, idx_C};
    auto all = collect(t, idx, who);

    double const alpha = A->scalar * B->scalar;
    double const beta = C->scalar;

    len_type c_size = 1;
    for (int i = 0; i < C->ndim; ++i) c_size *= C->len[i];
    if (c_size == 0) return;
    bool empty_sum = false;
    for (auto const& d : all)
        if (d.len == 0) empty_sum = true;  // a summed index of length 0
    if (empty_sum || alpha == 0.0) {
        scale_output(C, beta);
        return;
    }

    // Sort the indices into groups; unit extents play no role.
    Group batch, K, M, N;
    for (auto d : all) {
        if (d.len == 1) continue;
        bool const a = d.in[kA], b = d.in[kB], c = d.in[kC];
        if (a && b && c) {
            batch.push_back(d);
        } else if (a && b) {
            K.push_back(d);
        } else if (a && c) {
            M.push_back(d);
        } else if (b && c) {
            N.push_back(d);
        } else if (a || b) {
            // Found in one input only: summed over, the other input repeated along it.
            K.push_back(d);
        } else {
            // Found in the output only: every position gets the same value.
            M.push_back(d);
        }
    }
    len_type const Ms = group_size(M), Ns = group_size(N), Ks = group_size(K), Bs = group_size(batch);

    auto by_stride = [](int op) {
        return [op](Index const& x, Index const& y) { return abs_stride(x.s[op]) < abs_stride(y.s[op]); };
    };
    std::stable_sort(M.begin(), M.end(), by_stride(kC));
    std::stable_sort(N.begin(), N.end(), by_stride(kC));
    len_type a_size = 1, b_size = 1;
    for (int i = 0; i < A->ndim; ++i) a_size *= A->len[i];
    for (int i = 0; i < B->ndim; ++i) b_size *= B->len[i];
    std::stable_sort(K.begin(), K.end(), by_stride(a_size >= b_size ? kA : kB));

    // Tiny products: sum directly.
    if (static_cast<long long>(Ms) * Ns * Ks < kNaiveWork) {
        Group outer = batch;
        outer.insert(outer.end(), M.begin(), M.end());
        outer.insert(outer.end(), N.begin(), N.end());
        std::vector<stride_type> ka(Ks), kb(Ks);
        for (long long k = 0; k < Ks; ++k) {
            stride_type off[3];
            decode(K, k, off);
            ka[k] = off[kA];
            kb[k] = off[kB];
        }
        long long const n_out = static_cast<long long>(Bs) * Ms * Ns;
        double const* ad = A->data;
        double const* bd = B->data;
        double* cd = C->data;
#pragma omp parallel for schedule(static) if (n_out * Ks >= kParallelCopy && !omp_in_parallel())
        for (long long o = 0; o < n_out; ++o) {
            stride_type off[3];
            decode(outer, o, off);
            double sum = 0.0;
            for (long long k = 0; k < Ks; ++k) sum += ad[off[kA] + ka[k]] * bd[off[kB] + kb[k]];
            double& out = cd[off[kC]];
            out = beta == 0.0 ? alpha * sum : alpha * sum + beta * out;
        }
        return;
    }

    // Try to use all three operands in place, looping over batch indices and over
    // the slowest free indices that keep an operand from being a matrix.
    {
        int best_m = -1, best_n = -1;
        long long best_work = 0;
        Layout best_la, best_lb, best_lc;
        for (int mi = static_cast<int>(M.size()); mi >= 0; --mi) {
            Group Mi(M.begin(), M.begin() + mi);
            for (int ni = static_cast<int>(N.size()); ni >= 0; --ni) {
                Group Ni(N.begin(), N.begin() + ni);
                long long const work = static_cast<long long>(group_size(Mi)) * group_size(Ni) * Ks;
                if (work <= best_work) continue;
                Layout la = matrix_layout(Mi, K, kA);
                if (!la.ok) continue;
                Layout lb = matrix_layout(K, Ni, kB);
                if (!lb.ok) continue;
                Layout lc = matrix_layout(Mi, Ni, kC);
                if (!lc.ok) continue;
                best_m = mi;
                best_n = ni;
                best_work = work;
                best_la = la;
                best_lb = lb;
                best_lc = lc;
            }
        }
        bool const whole = best_m == static_cast<int>(M.size()) && best_n == static_cast<int>(N.size());
        if (best_m >= 0 && (whole || best_work >= kMinLoopWork)) {
            Group Mi(M.begin(), M.begin() + best_m), Ni(N.begin(), N.begin() + best_n);
            Group loops = batch;
            loops.insert(loops.end(), M.begin() + best_m, M.end());
            loops.insert(loops.end(), N.begin() + best_n, N.end());
            len_type const m = group_size(Mi), n = group_size(Ni);
            long long const n_loop = group_size(loops);
            run_products(
                n_loop,
                [&](long long i) {
                    stride_type off[3];
                    decode(loops, i, off);
                    return Operands{A->data + off[kA], B->data + off[kB], C->data + off[kC]};
                },
                best_la, best_lb, best_lc, m, n, Ks, alpha, beta);
            return;
        }
    }

    // General case: permute each operand that is not a matrix into a packed one
    // (batch indices outermost), multiply, and permute the result back.
    Layout la = matrix_layout(M, K, kA);
    Layout lb = matrix_layout(K, N, kB);
    Layout lc = matrix_layout(M, N, kC);

    // The indices (g1, g2, batch) with operand op's own strides and those of a packed
    // buffer (first index fastest); returns the packed size.
    auto packed_layout = [&](Group const& g1, Group const& g2, int op, std::vector<len_type>& len,
                             std::vector<stride_type>& own, std::vector<stride_type>& packed) {
        Group dims = g1;
        dims.insert(dims.end(), g2.begin(), g2.end());
        dims.insert(dims.end(), batch.begin(), batch.end());
        stride_type s = 1;
        for (auto const& d : dims) {
            len.push_back(d.len);
            own.push_back(d.s[op]);
            packed.push_back(s);
            s *= d.len;
        }
        return s;
    };
    auto pack = [&](Group const& g1, Group const& g2, int op, double const* src, std::vector<double>& buf) {
        std::vector<len_type> len;
        std::vector<stride_type> own, packed;
        buf.resize(static_cast<std::size_t>(packed_layout(g1, g2, op, len, own, packed)));
        strided_update(len, own, packed, src, buf.data(), 1.0, 0.0);
    };

    std::vector<double> Ap, Bp, Cp;
    if (!la.ok) {
        pack(M, K, kA, A->data, Ap);
        la.ok = true;
        la.rows_fastest = true;
        la.ld = std::max<len_type>(Ms, 1);
    }
    if (!lb.ok) {
        pack(K, N, kB, B->data, Bp);
        lb.ok = true;
        lb.rows_fastest = true;
        lb.ld = std::max<len_type>(Ks, 1);
    }
    Layout lc_run = lc;
    if (!lc.ok) {
        Cp.resize(static_cast<std::size_t>(Ms * Ns * Bs));
        lc_run.ok = true;
        lc_run.rows_fastest = true;
        lc_run.ld = std::max<len_type>(Ms, 1);
    }
    double const beta_run = lc.ok ? beta : 0.0;
    run_products(
        Bs,
        [&](long long bi) {
            stride_type off[3];
            decode(batch, bi, off);
            return Operands{Ap.empty() ? A->data + off[kA] : Ap.data() + bi * Ms * Ks,
                            Bp.empty() ? B->data + off[kB] : Bp.data() + bi * Ks * Ns,
                            Cp.empty() ? C->data + off[kC] : Cp.data() + bi * Ms * Ns};
        },
        la, lb, lc_run, Ms, Ns, Ks, alpha, beta_run);
    if (!Cp.empty()) {
        std::vector<len_type> len;
        std::vector<stride_type> own, packed;
        packed_layout(M, N, kC, len, own, packed);
        strided_update(len, packed, own, Cp.data(), C->data, 1.0, beta);
    }
}

}  // namespace nivra
