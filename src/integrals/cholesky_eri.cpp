/*
 * Factors the matrix of two-electron integrals (pq|rs) into L L^T by pivoted Cholesky, with the
 * pair (p,q) at row p*n + q. decompose() takes its columns from a full tensor, decompose_direct()
 * computes them from shell blocks when a pivot asks for them. Both fill the diagonal and pass a
 * column callback to run_iteration(), which sets L_mat_, M_ and decomposed_. Reconstruction,
 * validation, saving and printing read those members; load_from_hdf5() and append_vector() also
 * fill them, but leave the largest residual unknown.
 */
#include "nivra/integrals/cholesky_eri.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "nivra/integrals/hdf5_tensor_io.hpp"
#include "foundation/detail/error_trap.hpp"
#include "foundation/detail/thread_policy.hpp"
#include "foundation/detail/memory.hpp"
#include "nivra/integrals/utils.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/cint_layer.hpp"

#ifndef EIGEN_USE_BLAS
// Called directly so that a row of the factor can be passed as a strided vector and its leading
// columns as a matrix, both without a copy.
extern "C" int dgemv_(char const* trans, int const* m, int const* n, double const* alpha,
                      double const* a, int const* lda, double const* x, int const* incx,
                      double const* beta, double* y, int const* incy);
#endif  // with EIGEN_USE_BLAS, Eigen's BLAS header declares it

namespace nivra {
namespace integrals {

namespace {

// The negated comparison refuses NaN as well, with which the threshold test in run_iteration would
// never hold.
void check_threshold(double threshold) {
    // Stopping at a residual of 0 would let the iteration pick a zero pivot and divide by it.
    if (!(threshold > 0.0))
        throw std::invalid_argument("CholeskyERI: threshold must be positive, got " +
                                    std::to_string(threshold));
}

bool is_hypercube(Eigen::Tensor<double, 4> const& T, long n) {
    return T.dimension(0) == n && T.dimension(1) == n && T.dimension(2) == n &&
           T.dimension(3) == n;
}

// Largest entry and its position; the lowest position wins among equal maxima.
void find_max(Eigen::VectorXd const& D, double& dmax, long& u) {
    dmax = 0.0;
    u = 0;
    // An empty diagonal reports 0 at position 0, so callers that need a real position must check
    // the size first, as find_pivot does.
    if (D.size() == 0) return;
    dmax = D(0);
    for (long k = 1; k < D.size(); ++k)
        if (D(k) > dmax) {
            dmax = D(k);
            u = k;
        }
}

}  // namespace

CholeskyERI::CholeskyERI(double threshold) : threshold_(threshold) { check_threshold(threshold); }

// Only the address of the basis is kept, so the basis must outlive this object; the engine is
// shared.
CholeskyERI::CholeskyERI(BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals)
    : basis_(&basis),
      engine_(std::move(integrals)),
      n_(static_cast<int>(basis.n_basis_functions())),
      threshold_(1e-6) {
    // Maps a basis function to its shell: shells of 1, 3 and 1 functions give 0, 1, 1, 1, 2. The
    // entries never decrease, which decompose_direct relies on when it orders a pivot's shells.
    function_to_shell_.reserve(n_);
    for (std::size_t s = 0; s < basis.n_shells(); ++s)
        for (int f = 0; f < basis.shell(s).n_functions(); ++f)
            function_to_shell_.push_back(static_cast<int>(s));
}

// Takes effect at the next decomposition; a factor already held stays as it is. A refused value
// leaves the old threshold.
void CholeskyERI::set_threshold(double threshold) {
    check_threshold(threshold);
    threshold_ = threshold;
}

// Drops the factor but keeps n_, the basis and the threshold. NaN stands for a residual that is
// not known.
void CholeskyERI::reset() {
    L_mat_.resize(0, 0);
    M_ = 0;
    decomposed_ = false;
    max_residual_ = std::numeric_limits<double>::quiet_NaN();
}

Eigen::MatrixXd CholeskyERI::take_L_mat() {
    Eigen::MatrixXd L = std::move(L_mat_);
    // Without this, M_ and decomposed_ would still describe the matrix that has just been moved
    // out.
    reset();
    return L;
}

double CholeskyERI::compression_ratio() const {
    if (n_ == 0) return 0.0;
    double const n = static_cast<double>(n_);
    double const stored = static_cast<double>(M_) * n * n;
    // Equals n^2 / M_: 10 functions and 50 vectors give 10000 / 5000 = 2. The lower bound of 1
    // avoids a division by zero when no vector was kept.
    return n * n * n * n / std::max(stored, 1.0);
}

std::size_t CholeskyERI::storage_bytes() const {
    return static_cast<std::size_t>(L_mat_.rows()) * static_cast<std::size_t>(L_mat_.cols()) *
           sizeof(double);
}

// Left-looking pivoted Cholesky. On entry D is the full diagonal; it is reduced in place and ends
// as the residual diagonal, which the caller may read. column(P, Q, c) must set all N entries of c
// to the original column of the pair (P,Q), because c still holds the previous vector's data; the
// part covered by earlier vectors is subtracted here.
template <class ColumnFn>
void CholeskyERI::run_iteration(Eigen::VectorXd& D, ColumnFn&& column) {
    int const n = n_;
    int const N = n * n;
    // First guess at the number of vectors: n = 10 gives 100 columns, which is all N, and n = 100
    // gives 500, doubled to 1000 if they run out.
    long cap = std::min<long>(N, std::max<long>(200, 5L * n));
    Eigen::MatrixXd W(N, cap);
    Eigen::VectorXd c(N), update(N);

    int i = 0;
    for (;; ++i) {
        double dmax;
        long u;
        find_max(D, dmax, u);
        // N vectors are the most a matrix of N rows can need. A residual equal to the threshold is
        // still factored, and as the threshold is positive, so is each pivot used below.
        if (i == N || threshold_ > dmax) break;
        // Keeps the columns made so far but may move the storage, so W.data() is fetched anew on
        // each pass.
        if (i >= W.cols()) W.conservativeResize(Eigen::NoChange, 2 * W.cols());

        // Undoes p*n + q: with n = 4, position 11 is the pair (2, 3).
        int const P = static_cast<int>(u / n);
        int const Q = static_cast<int>(u % n);
        column(P, Q, c);

        if (i > 0) {
            // c -= W(:, 0..i-1) * W(u, 0..i-1)^T
            char const trans = 'N';
            int const lda = N;
            int const inc = 1;
            double const one = 1.0;
            // The product is added to update (beta is 1), so the previous pass's result must be
            // cleared.
            update.setZero();
            // The vector argument is row u of W. Its entries lie N apart in column-major storage,
            // hence lda as its increment; i limits the product to the finished columns.
            dgemv_(&trans, &N, &i, &one, W.data(), &lda, W.data() + u, &lda, &one, update.data(),
                   &inc);
            c -= update;
        }

        // Makes the new vector account for the pivot exactly: with dmax = 4 the reduced column
        // holds 4 at u, the vector gets 2 there, and D(u) falls to 4 - 4 = 0.
        W.col(i) = c * (1.0 / std::sqrt(dmax));
        D -= W.col(i).cwiseAbs2();
        // Rounding can push an exhausted entry slightly below zero; a residual diagonal cannot be
        // negative.
        D = D.cwiseMax(0.0);
    }

    M_ = i;
    decomposed_ = true;
    // Shrinking in place and handing the storage over keeps one factor alive, not two.
    W.conservativeResize(Eigen::NoChange, M_);
    L_mat_ = std::move(W);
    // For a positive semidefinite matrix this also bounds the error of the off-diagonal elements,
    // by the Cauchy-Schwarz inequality.
    max_residual_ = D.size() > 0 ? D.maxCoeff() : 0.0;
}

CholeskyDecompositionResult CholeskyERI::decompose(Eigen::Tensor<double, 4> const& eri) {
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    long const n_long = eri.dimension(0);
    if (!is_hypercube(eri, n_long))
        throw std::invalid_argument("CholeskyERI::decompose: tensor is not n x n x n x n");
    // Pair indices and BLAS dimensions are int: n = 46340 gives 2147395600 pairs and fits, 46341
    // does not.
    if (n_long * n_long > static_cast<long>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("CholeskyERI::decompose: too many basis-function pairs");

    // Comes after the checks, so a refused tensor leaves the held factor alone. From here n_
    // follows the tensor, even on an object built with a basis.
    reset();
    n_ = static_cast<int>(n_long);
    int const n = n_;
    int const N = n * n;
    double const* T = eri.data();
    long const nn = static_cast<long>(n) * n;

    if (print_level_ > 0) {
        std::cout << "\n"
                  << std::string(70, '=') << "\n"
                  << "  Cholesky Decomposition (Tensor Mode - Exact)\n"
                  << std::string(70, '=') << "\n"
                  << "  Basis: " << n << " | Pairs: " << N << "\n";
    }

    // D(p*n + q) = T(p, q, p, q); the tensor is column-major, T(p,q,r,s) at p + n q + n^2 (r + n s).
    Eigen::VectorXd D(N);
#pragma omp parallel for collapse(2) schedule(static)
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            D(p * n + q) = T[p + static_cast<long>(n) * q + nn * (p + static_cast<long>(n) * q)];

    if (print_level_ > 0) {
        double const maxdiag = D.size() > 0 ? D.maxCoeff() : 0.0;
        std::cout << "  Max Diag: " << std::scientific << maxdiag
                  << " | Threshold: " << threshold_ << "\n";
    }

    run_iteration(D, [&](int P, int Q, Eigen::VectorXd& c) {
        // A pivot's column is one contiguous stretch of the tensor, but with p running fastest, so
        // it is reordered to rows p*n + q. For n = 2 and the pivot (1, 0) it starts at offset 4,
        // and c(1), the pair (0, 1), comes from col[2].
        double const* col = T + nn * (P + static_cast<long>(n) * Q);
#pragma omp parallel for collapse(2) schedule(static)
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q) c(p * n + q) = col[p + static_cast<long>(n) * q];
    });

    if (print_level_ > 0) {
        std::cout << "  Done. Vectors: " << M_ << " | Ratio: " << std::fixed << std::setprecision(2)
                  << compression_ratio() << "x\n";
    }

    CholeskyDecompositionResult result;
    result.n_vectors = M_;
    result.n_basis = n_;
    result.threshold = threshold_;
    // run_iteration has reduced D in place, so this is the residual, not the original diagonal.
    result.max_residual = D.size() > 0 ? D.maxCoeff() : 0.0;
    result.compression_ratio = compression_ratio();
    result.converged = true;
    return result;
}

// A missing basis or engine is reported on stderr only: nothing is thrown, and a factor held
// before stays in place.
void CholeskyERI::compute() {
    if (!basis_ || !engine_) {
        std::cerr << "[Error] CholeskyERI: Missing Engine/Basis! Cannot run compute().\n";
        return;
    }
    decompose_direct();
}

void CholeskyERI::decompose_direct() {
    if (!basis_ || !engine_) return;
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    IntegralEngine& engine = *engine_;
    BasisSet const& basis = *basis_;

    reset();
    // A tensor decomposition on this object may have changed n; the direct factor is over the basis.
    n_ = static_cast<int>(basis.n_basis_functions());
    int const n = n_;
    int const N = n * n;
    int const nshell = static_cast<int>(basis.n_shells());
    std::vector<int> offset(nshell), size(nshell);
    // Running sum of the shell sizes: sizes 1, 3, 1 give the offsets 0, 1, 4.
    for (int s = 0, f = 0; s < nshell; ++s) {
        offset[s] = f;
        size[s] = basis.shell(s).n_functions();
        f += size[s];
    }

    // Diagonal (pq|pq) from the blocks (jk|jk), and the shell-pair bound
    // S(j,k) = sqrt(max |(pq|pq)|) that screens whole pairs out of every column.
    Eigen::VectorXd D = Eigen::VectorXd::Zero(N);
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(nshell, nshell);
    for (int j = 0; j < nshell; ++j) {
        for (int k = 0; k <= j; ++k) {
            int const nj = size[j], nk = size[k];
            if (nj == 0 || nk == 0) continue;
            std::vector<double> const& block = engine.compute_shell_block(j, k, j, k);
            // The block is column-major over (nj, nk, nj, nk), so the element (ab|ab) sits at (a +
            // nj*b) * (1 + nj*nk). For nj = 3, nk = 2, a = b = 1 that is 4 * 7 = 28.
            long const stride = 1L + static_cast<long>(nj) * nk;
            double vmax = 0.0;
            for (int a = 0; a < nj; ++a)
                for (int b = 0; b < nk; ++b) {
                    double const v = block[a * stride + static_cast<long>(b) * nj * stride];
                    int const p = offset[j] + a, q = offset[k] + b;
                    D(p * n + q) = v;
                    // (p,q) and (q,p) are separate rows with equal integrals. When one of them is
                    // the pivot, its vector takes away the residual of the other too, so the
                    // mirror does not cost a vector of its own.
                    D(q * n + p) = v;
                    vmax = std::max(vmax, std::abs(v));
                }
            // vmax is taken from absolute values, so a diagonal that rounding made slightly
            // negative cannot turn the bound into NaN.
            S(j, k) = S(k, j) = std::sqrt(vmax);
        }
    }

    run_iteration(D, [&](int P, int Q, Eigen::VectorXd& c) {
        // Swapping P and Q does not change the integrals. Ordering them gives s_hi >= s_lo, which
        // the triangular pair index and the loop over k <= j below both assume.
        int const f_lo = std::min(P, Q), f_hi = std::max(P, Q);
        int const s_lo = function_to_shell_[f_lo], s_hi = function_to_shell_[f_hi];
        int const a_lo = f_lo - offset[s_lo], a_hi = f_hi - offset[s_hi];
        int const n_lo = size[s_lo], n_hi = size[s_hi];
        // Numbers the shell pairs row by row through the lower triangle: (3, 1) becomes 6 + 1 = 7.
        long const pivot_pair = static_cast<long>(s_hi) * (s_hi + 1) / 2 + s_lo;
        double const S_pivot = S(s_hi, s_lo);
        // Screened shell pairs are never written below, so without this they would keep values of
        // the previous column.
        c.setZero();

        // Each j owns the entries of its shell pairs (j, k <= j) and their mirrors, so the
        // threads write disjoint entries and the column does not depend on the thread count.
        ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1)
        // Row j has j + 1 shell pairs and screening thins the rows unevenly, so the threads take
        // one row at a time.
        for (int j = 0; j < nshell; ++j) {
            // OpenMP requires an exception to be caught inside the region by the thread that threw
            // it, hence the trap around the body and rethrow() only after the loop.
            trap.run([&] {
                for (int k = 0; k <= j; ++k) {
                    // Schwarz bound: no integral of the block exceeds S(j,k) * S_pivot in
                    // magnitude. With 1e-7 and 1e-6 the product is 1e-13, so the block is skipped
                    // and its entries stay zero. The cutoff does not depend on threshold_.
                    if (S(j, k) * S_pivot < 1e-12) continue;
                    int const nj = size[j], nk = size[k];
                    if (nj == 0 || nk == 0) continue;
                    long const pair = static_cast<long>(j) * (j + 1) / 2 + k;
                    // The pair with the larger triangular index is the bra.
                    bool const pivot_is_bra = pair < pivot_pair;
                    // Two shell pairs are requested in the same order whichever of them holds the
                    // pivot, so their integrals come from the same call in both columns.
                    std::vector<double> const& block =
                        pivot_is_bra ? engine.compute_shell_block(s_hi, s_lo, j, k)
                                     : engine.compute_shell_block(j, k, s_hi, s_lo);
                    for (int a = 0; a < nj; ++a)
                        for (int b = 0; b < nk; ++b) {
                            // The first index of the block runs fastest, and the pivot's indices
                            // come first or last depending on the order of the call. With n_hi =
                            // nj = 3, n_lo = nk = 1, a_hi = 2, a = 1 and the others 0, the
                            // position is 2 + 3*1 = 5 if the pivot is the bra and 1 + 3*2 = 7 if
                            // not.
                            long const pos =
                                pivot_is_bra
                                    ? a_hi + static_cast<long>(n_hi) *
                                                 (a_lo + static_cast<long>(n_lo) *
                                                             (a + static_cast<long>(nj) * b))
                                    : a + static_cast<long>(nj) *
                                              (b + static_cast<long>(nk) *
                                                       (a_hi + static_cast<long>(n_hi) * a_lo));
                            double const v = block[pos];
                            int const p = offset[j] + a, q = offset[k] + b;
                            c(p * n + q) = v;
                            // Only k <= j is computed, so the mirrored row is filled here. For j
                            // == k the loops meet both orders themselves and write each value
                            // twice, on the same thread.
                            if (p != q) c(q * n + p) = v;
                        }
                }
            });
        }
        // An exception raised here leaves run_iteration before it stores a factor, so the object
        // stays as reset() left it: not decomposed.
        trap.rethrow();
    });
    // One team per column: the engines stay warm across columns and go once all are made.
    cint::release_team_engines();
}

// Gives 0 without a factor, before the indices are checked. Otherwise it is the product of two
// rows of L, M_ multiplications per element.
double CholeskyERI::reconstruct(int p, int q, int r, int s) const {
    if (!decomposed_) return 0.0;
    auto bad = [this](int x) { return x < 0 || x >= n_; };
    if (bad(p) || bad(q) || bad(r) || bad(s))
        throw std::out_of_range("CholeskyERI::reconstruct: index outside 0.." +
                                std::to_string(n_ - 1));
    long const a = static_cast<long>(p) * n_ + q;
    long const b = static_cast<long>(r) * n_ + s;
    double sum = 0.0;
    for (int K = 0; K < M_; ++K) sum += L_mat_(a, K) * L_mat_(b, K);
    return sum;
}

namespace {

// Rows of L reordered from p*n + q to the tensor's column-major pair order p + n*q, so that
// the product L' L'^T laid out column-major is the tensor (p,q,r,s) itself.
Eigen::MatrixXd tensor_ordered_rows(Eigen::MatrixXd const& L, int n) {
    // A second matrix of the factor's full size; for n = 2, row 1, the pair (0, 1), moves to row
    // 2.
    Eigen::MatrixXd Lt(L.rows(), L.cols());
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) Lt.row(p + static_cast<long>(n) * q) = L.row(static_cast<long>(p) * n + q);
    return Lt;
}

}  // namespace

Eigen::Tensor<double, 4> CholeskyERI::reconstruct_full() const {
    // No factor gives a tensor with zero extents, while a factor with no vectors gives an n x n x
    // n x n tensor of zeros.
    if (!decomposed_) return Eigen::Tensor<double, 4>(0, 0, 0, 0);
    long const n = n_;
    long const N = n * n;
    Eigen::Tensor<double, 4> T(n, n, n, n);
    // G is a view of the tensor's own memory, so the product is written straight into the result.
    // That memory grows as n^4: 0.8 GB for n = 100.
    Eigen::Map<Eigen::MatrixXd> G(T.data(), N, N);
    if (M_ == 0) {
        G.setZero();
        return T;
    }
    Eigen::MatrixXd const Lt = tensor_ordered_rows(L_mat_, n_);
    G.noalias() = Lt * Lt.transpose();
    return T;
}

double CholeskyERI::validate_reconstruction(Eigen::Tensor<double, 4> const& T) const {
    if (!is_hypercube(T, n_))
        throw std::invalid_argument(
            "CholeskyERI::validate_reconstruction: tensor is not n x n x n x n for n = " +
            std::to_string(n_));
    long const N = static_cast<long>(n_) * n_;
    if (N == 0) return 0.0;
    Eigen::Map<Eigen::MatrixXd const> ref(T.data(), N, N);
    // Without vectors the reconstruction counts as zero, so the error is the tensor's largest
    // element in magnitude.
    if (!decomposed_ || M_ == 0) return ref.cwiseAbs().maxCoeff();

    // Column blocks of L' L'^T keep the extra memory at a few columns of the supermatrix.
    Eigen::MatrixXd const Lt = tensor_ordered_rows(L_mat_, n_);
    long const block = 256;
    double err = 0.0;
    Eigen::MatrixXd G;
    // The last block may be narrower: N = 600 is done as 256, 256 and 88 columns. At N = 10000 a
    // block takes about 20 MB, where the whole product would take 800 MB.
    for (long j0 = 0; j0 < N; j0 += block) {
        long const nb = std::min(block, N - j0);
        G.noalias() = Lt * Lt.middleRows(j0, nb).transpose();
        err = std::max(err, (ref.middleCols(j0, nb) - G).cwiseAbs().maxCoeff());
    }
    return err;
}

void CholeskyERI::save_to_hdf5(std::string const& filename, std::string const& dataset) const {
    // With nothing to store, no file is created or truncated, and the caller is not told.
    if (!decomposed_ || M_ == 0) return;
    long const n = n_;
    utils::HDF5TensorIO io(filename, utils::HDF5TensorIO::Mode::Truncate);
    io.create_dataset_4d(dataset, {M_, n, n, 1}, {1, n, n, 1});
    // Column K is L(p*n + q, K) with q fastest: exactly the row-major box [K][p][q][0].
    for (int K = 0; K < M_; ++K)
        io.write_slice_4d(dataset, {K, 0, 0, 0}, {1, n, n, 1}, L_mat_.col(K).data());
    io.close();  // a failed write is reported here, with the old file left in place
}

void CholeskyERI::load_from_hdf5(std::string const& filename, std::string const& dataset) {
    utils::HDF5TensorIO io(filename, utils::HDF5TensorIO::Mode::ReadOnly);
    // Check the rank before reading the extents: the extent array below holds four.
    int const rank = io.dataset_rank(dataset);
    if (rank != 4)
        throw std::runtime_error("CholeskyERI::load_from_hdf5: dataset " + dataset + " has rank " +
                                 std::to_string(rank) + ", expected 4");
    std::vector<hsize_t> const d = io.dataset_dims(dataset);
    if (d[1] != d[2] || d[3] != 1)
        throw std::runtime_error("CholeskyERI::load_from_hdf5: dataset " + dataset +
                                 " is not {M, n, n, 1}");
    // Both limits are tested on the unsigned file extents, before the casts to int below could
    // change them.
    if (d[0] > static_cast<hsize_t>(std::numeric_limits<int>::max()) ||
        d[1] * d[1] > static_cast<hsize_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("CholeskyERI::load_from_hdf5: dataset " + dataset +
                                 " is too large");
    int const M = static_cast<int>(d[0]);
    int const n = static_cast<int>(d[1]);
    // Vectors of another basis would pass for this one's pairs and give wrong integrals.
    if (basis_ && n != n_)
        throw std::runtime_error("CholeskyERI::load_from_hdf5: dataset " + dataset + " in " + filename +
                                 " holds vectors for " + std::to_string(n) +
                                 " basis functions, this object's basis has " + std::to_string(n_));
    if (M == 0)
        throw std::runtime_error("CholeskyERI::load_from_hdf5: dataset " + dataset + " in " + filename +
                                 " holds no vectors");
    // Computed in double, so the product cannot wrap: n = 200 and M = 1000 give 3.2e8 bytes.
    // Testing before the allocation matters because Linux may grant memory it cannot back and end
    // the process once it is used.
    double const bytes = 8.0 * static_cast<double>(n) * n * M;
    if (bytes > memory::available_bytes())
        throw std::runtime_error("CholeskyERI::load_from_hdf5: dataset " + dataset + " in " + filename +
                                 " needs " + std::to_string(bytes / 1e9) + " GB, more than is available");
    long const N = static_cast<long>(n) * n;
    // Read into a fresh matrix so that a failed read leaves the object as it was.
    Eigen::MatrixXd L(N, M);
    for (int K = 0; K < M; ++K)
        io.read_slice_4d(dataset, {K, 0, 0, 0}, {1, n, n, 1}, L.col(K).data());
    // Reached only after the last read succeeded. Until then the old factor and the new one are
    // both in memory.
    L_mat_.swap(L);
    n_ = n;
    M_ = M;
    decomposed_ = true;
    max_residual_ = std::numeric_limits<double>::quiet_NaN();
}

void CholeskyERI::print_statistics(bool verbose) const {
    // Formatting goes to a separate stream, so the precision and notation flags of std::cout stay
    // unchanged.
    std::ostringstream os;
    if (!decomposed_) {
        os << "  Cholesky statistics: no factor\n";
        std::cout << os.str();
        return;
    }
    long const N = static_cast<long>(n_) * n_;
    os << "  Cholesky vectors kept: " << M_ << " (basis " << n_ << ", pairs " << N << ")\n";
    os << std::scientific << std::setprecision(3);
    // NaN is what loading and appending leave behind, as neither computes a residual.
    if (std::isnan(max_residual_))
        os << "  Largest remaining diagonal: not known | Threshold: " << threshold_ << "\n";
    else
        os << "  Largest remaining diagonal: " << max_residual_ << " | Threshold: " << threshold_
           << "\n";
    os << std::fixed << std::setprecision(2) << "  Compression: " << compression_ratio() << "x\n";
    if (verbose)
        os << "  Storage: " << storage_bytes() << " bytes (" << std::setprecision(3)
           << static_cast<double>(storage_bytes()) / (1024.0 * 1024.0) << " MB)\n";
    std::cout << os.str();
}

// Among equal maxima the lowest position wins, as in run_iteration, because both use find_max.
int CholeskyERI::find_pivot(Eigen::VectorXd const& diagonal) const {
    if (diagonal.size() == 0)
        throw std::invalid_argument("CholeskyERI::find_pivot: empty diagonal");
    if (diagonal.size() > static_cast<Eigen::Index>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("CholeskyERI::find_pivot: diagonal too long");
    double dmax;
    long u;
    find_max(diagonal, dmax, u);
    return static_cast<int>(u);
}

// One step of run_iteration for a caller who drives the loop: find_pivot, this, then
// append_vector. `diagonal` must be the residual left by the vectors already held, since its pivot
// entry sets the scale. It is not updated here: the caller subtracts the squares of the new vector
// before choosing the next pivot.
Eigen::VectorXd CholeskyERI::compute_new_vector(Eigen::Tensor<double, 4> const& eri,
                                                Eigen::VectorXd const& diagonal, int pivot) const {
    long const n = eri.dimension(0);
    if (!is_hypercube(eri, n))
        throw std::invalid_argument("CholeskyERI::compute_new_vector: tensor is not n x n x n x n");
    long const N = n * n;
    if (diagonal.size() != N)
        throw std::invalid_argument("CholeskyERI::compute_new_vector: diagonal has " +
                                    std::to_string(diagonal.size()) + " entries, expected " +
                                    std::to_string(N));
    if (pivot < 0 || pivot >= N)
        throw std::invalid_argument("CholeskyERI::compute_new_vector: pivot " +
                                    std::to_string(pivot) + " outside 0.." + std::to_string(N - 1));
    if (decomposed_ && M_ > 0 && n != n_)
        throw std::invalid_argument("CholeskyERI::compute_new_vector: the held factor is for " +
                                    std::to_string(n_) + " basis functions, the tensor has " +
                                    std::to_string(n));
    double const d = diagonal(pivot);
    // The negated test refuses NaN along with zero and negative values, for which the root or the
    // division below has no finite result.
    if (!(d > 0.0))
        throw std::invalid_argument("CholeskyERI::compute_new_vector: diagonal at the pivot is " +
                                    std::to_string(d) + ", nothing left to factor");

    long const P = pivot / n, Q = pivot % n;
    double const* col = eri.data() + N * (P + n * Q);
    Eigen::VectorXd c(N);
    for (long p = 0; p < n; ++p)
        for (long q = 0; q < n; ++q) c(p * n + q) = col[p + n * q];
    if (decomposed_ && M_ > 0) {
        // Row `pivot` of the factor holds the weights with which the earlier vectors contribute to
        // this column.
        Eigen::VectorXd const update = L_mat_ * L_mat_.row(pivot).transpose();
        c -= update;
    }
    return c * (1.0 / std::sqrt(d));
}

void CholeskyERI::append_vector(Eigen::VectorXd const& v) {
    long n = n_;
    if ((!decomposed_ || M_ == 0) && !basis_) {
        // With neither a factor nor a basis to fix n, it comes from the length: 9 entries give 3,
        // while 10 also round to 3 and are refused below, because 3*3 is not 10.
        n = std::lround(std::sqrt(static_cast<double>(v.size())));
        // Tests n*n against the int range without forming the product; -1 sends an oversized
        // vector to the error below.
        if (n > std::numeric_limits<int>::max() / std::max(n, 1L)) n = -1;
    }
    if (n < 0 || v.size() != n * n)
        throw std::invalid_argument("CholeskyERI::append_vector: vector has " +
                                    std::to_string(v.size()) + " entries, expected n*n for n = " +
                                    std::to_string(n));
    // The first vector sets the number of rows, which the column-wise growth below keeps. Later
    // ones must match n_.
    if (!decomposed_ || M_ == 0) L_mat_.resize(v.size(), 0);
    L_mat_.conservativeResize(Eigen::NoChange, L_mat_.cols() + 1);
    L_mat_.col(L_mat_.cols() - 1) = v;
    n_ = static_cast<int>(n);
    M_ = static_cast<int>(L_mat_.cols());
    decomposed_ = true;
    // The vector's effect on the residual diagonal is not followed here, so an earlier figure
    // would no longer hold.
    max_residual_ = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace integrals
}  // namespace nivra
