#pragma once
// Tensor contractions by index strings, in the calling convention of the TBLIS
// library (tblis_init_tensor_d, tblis_tensor_mult), implemented on BLAS dgemm.
//
// A tensor is a strided view of memory that somebody else owns: ndim lengths,
// ndim strides (in elements, any sign-free layout: column-major, row-major, or
// a sub-block of a larger tensor), a data pointer and a scalar factor. Each
// index of a contraction is named by one character; the strings say which
// index of which operand is which.
//
//     len_type    len[4] = {n, n, n, n};
//     stride_type str[4] = {1, n, n * n, n * n * n};
//     tblis_tensor A, C1, T;
//     tblis_init_tensor_d(&A, 4, len, eri.data(), str);
//     ...
//     tblis_tensor_mult(nullptr, nullptr, &A, "abcd", &C1, "ae", &T, "ebcd");
//
// computes T(e,b,c,d) = alpha_A alpha_B sum_a A(a,b,c,d) C1(a,e) + beta_T T(e,b,c,d),
// where the alphas and beta are the scalar factors of the three views
// (tblis_init_tensor_scaled_d sets them; tblis_init_tensor_d sets 1). When the
// output's factor is 0 the output is overwritten and never read, so it may be
// uninitialised memory.
//
// How it is done: the labels are sorted into batch indices (in all three
// operands), contracted indices (in both inputs only), and free indices of either
// input (in that input and the output). Each operand whose memory already is a
// matrix over its two index groups is handed to dgemm in place; any other one is
// permuted into a packed matrix first (and the output permuted back afterwards).
// When the output or an input is a matrix only after fixing some of its slowly
// varying free indices, those indices are looped over instead of copying the
// operand, as long as every single product stays large enough to run at BLAS
// speed. Permutations and loops of products run on OpenMP threads; called from
// inside a parallel region everything runs on the calling thread.
//
// Beyond the plain product, an index found in only one input is summed over,
// and an index found only in the output receives the same value for each of its
// positions. A label may appear only once per operand, and an index shared by
// two operands must have the same length in both; violations throw
// std::invalid_argument. The output must not overlap either input.
//
// The communicator and configuration arguments exist for call-site
// compatibility and are ignored (pass nullptr); threads follow OpenMP's
// settings. Ranks up to tblis_max_ndim are supported.

#include <cstddef>

#include "nivra/export.hpp"

namespace nivra {

using len_type = std::ptrdiff_t;
using stride_type = std::ptrdiff_t;
using label_type = char;

/// Placeholder types of TBLIS's threading and blocking arguments (ignored).
struct NIVRA_API tblis_comm {};
struct NIVRA_API tblis_config {};

constexpr int tblis_max_ndim = 16;

/// Strided view of a rank-ndim double tensor with a scalar factor. The lengths
/// and strides are copied at initialisation; the data stay with the caller.
struct NIVRA_API tblis_tensor {
    double scalar = 1.0;
    int conj = 0;             // real data: no effect
    double* data = nullptr;
    int ndim = 0;
    len_type len[tblis_max_ndim] = {};
    stride_type stride[tblis_max_ndim] = {};
};

/// View with scalar factor 1. Throws std::invalid_argument for ndim outside
/// [0, tblis_max_ndim] or a negative length.
NIVRA_API void tblis_init_tensor_d(tblis_tensor* t, int ndim, len_type const* len, double* data,
                                   stride_type const* stride);

/// View with the given scalar factor.
NIVRA_API void tblis_init_tensor_scaled_d(tblis_tensor* t, double scalar, int ndim, len_type const* len,
                                          double* data, stride_type const* stride);

/// C = A.scalar * B.scalar * contract(A, B) + C.scalar * C, the labels naming the
/// indices of each operand (idx_X holds X->ndim characters).
NIVRA_API void tblis_tensor_mult(tblis_comm const* comm, tblis_config const* cfg, tblis_tensor const* A,
                                 label_type const* idx_A, tblis_tensor const* B, label_type const* idx_B,
                                 tblis_tensor* C, label_type const* idx_C);

/// B = A.scalar * A (indices permuted as the labels say) + B.scalar * B. Every
/// label of A must occur in B; labels only in B broadcast.
NIVRA_API void tblis_tensor_add(tblis_comm const* comm, tblis_config const* cfg, tblis_tensor const* A,
                                label_type const* idx_A, tblis_tensor* B, label_type const* idx_B);

}  // namespace nivra
