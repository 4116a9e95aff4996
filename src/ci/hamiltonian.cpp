/*
 * Evaluates the CI Hamiltonian over a determinant list as a dense matrix, a diagonal, a
 * matrix-free product or a sparse matrix. The dense, diagonal and product loops run in parallel,
 * with each iteration writing elements no other one touches; exceptions are caught by an ErrorTrap
 * inside the loop and rethrown after it. The sparse path collects coordinate triples serially,
 * then sorts and merges them into compressed rows for multiplication.
 */
#include "nivra/ci/hamiltonian.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "foundation/detail/error_trap.hpp"

namespace nivra::ci {

namespace {

void check_dimensions(int r, int c) {
    if (r < 0 || c < 0) throw std::invalid_argument("Negative dimension");
}

// Number of holes of bra relative to ket (the excitation level of find_excitation)
// without building any list.
int hole_level(Determinant const& bra, Determinant const& ket) {
    auto count = [](std::vector<uint64_t> const& x, std::vector<uint64_t> const& y) {
        int n = 0;
        // Counts bits set in x but not in y: 0111 against 1011 leaves 0100, one hole. Words beyond
        // the end of y are treated as unoccupied.
        for (std::size_t w = 0; w < x.size(); ++w)
            n += __builtin_popcountll(x[w] & ~(w < y.size() ? y[w] : 0));
        return n;
    };
    return count(bra.alpha_bits(), ket.alpha_bits()) + count(bra.beta_bits(), ket.beta_bits());
}

}  // namespace

SparseCOO::SparseCOO(int n_rows, int n_cols) { set_dimensions(n_rows, n_cols); }

// Changes the shape only; triples already stored are neither removed nor checked against the new
// bounds.
void SparseCOO::set_dimensions(int n_rows, int n_cols) {
    check_dimensions(n_rows, n_cols);
    rows = n_rows;
    cols = n_cols;
}

void SparseCOO::add(int r, int c, double v) {
    // Checked before the first push so that a rejected entry leaves the three arrays equally long.
    // Repeated positions are allowed and are summed by from_coo.
    if (r < 0 || c < 0 || r >= rows || c >= cols)
        throw std::out_of_range("SparseCOO: index out of bounds");
    row.push_back(r);
    col.push_back(c);
    val.push_back(v);
}

// Row r occupies positions rp[r] up to rp[r + 1], hence the extra entry. Only sizes are verified:
// the caller must supply non-decreasing offsets and column indices below n_cols, which matvec uses
// unchecked.
SparseCSR::SparseCSR(int n_rows, int n_cols, std::vector<int> rp, std::vector<int> c,
                     std::vector<double> v) {
    check_dimensions(n_rows, n_cols);
    if (rp.size() != static_cast<std::size_t>(n_rows) + 1)
        throw std::runtime_error("SparseCSR: row_ptr size mismatch");
    if (c.size() != v.size()) throw std::runtime_error("SparseCSR: col/val size mismatch");
    rows = n_rows;
    cols = n_cols;
    row_ptr = std::move(rp);
    col = std::move(c);
    val = std::move(v);
}

SparseCSR SparseCSR::from_coo(SparseCOO const& coo) {
    std::size_t const nnz = coo.val.size();
    if (coo.rows == 0 || coo.cols == 0) {
        if (nnz > 0) throw std::runtime_error("SparseCOO: non-empty with zero dimension");
        // Even without columns, the row offsets need rows + 1 zeros to satisfy the constructor.
        return SparseCSR(coo.rows, coo.cols, std::vector<int>(coo.rows + 1, 0), {}, {});
    }
    // Sorting a permutation leaves the input untouched and keeps row, column and value together.
    // The stable sort also adds duplicates in insertion order, so rounding is repeatable.
    std::vector<std::size_t> perm(nnz);
    std::iota(perm.begin(), perm.end(), std::size_t(0));
    std::stable_sort(perm.begin(), perm.end(), [&](std::size_t x, std::size_t y) {
        if (coo.row[x] != coo.row[y]) return coo.row[x] < coo.row[y];
        return coo.col[x] < coo.col[y];
    });
    std::vector<int> rp(static_cast<std::size_t>(coo.rows) + 1, 0);
    std::vector<int> c;
    std::vector<double> v;
    c.reserve(nnz);
    v.reserve(nnz);
    std::size_t k = 0;
    for (int r = 0; r < coo.rows; ++r) {
        rp[r] = static_cast<int>(c.size());
        // k advances through the sorted entries once across all rows. A row without entries takes
        // none, so its start and end offsets coincide.
        for (; k < nnz && coo.row[perm[k]] == r; ++k) {
            int const cc = coo.col[perm[k]];
            double const vv = coo.val[perm[k]];
            // The size test prevents merging into the previous row. Entries (0,2,1.0), (0,2,0.5),
            // (1,2,3.0) in a two-row matrix give values {1.5, 3.0} and offsets {0, 1, 2}.
            if (static_cast<int>(c.size()) > rp[r] && c.back() == cc)
                v.back() += vv;
            else {
                c.push_back(cc);
                v.push_back(vv);
            }
        }
    }
    rp[coo.rows] = static_cast<int>(c.size());
    return SparseCSR(coo.rows, coo.cols, std::move(rp), std::move(c), std::move(v));
}

std::vector<double> SparseCSR::matvec(std::vector<double> const& x) const {
    if (x.size() != static_cast<std::size_t>(cols))
        throw std::runtime_error("SparseCSR::matvec: x size mismatch");
    std::vector<double> y(static_cast<std::size_t>(rows), 0.0);
    for (int r = 0; r < rows; ++r) {
        double s = 0.0;
        for (int k = row_ptr[r]; k < row_ptr[r + 1]; ++k) s += val[k] * x[col[k]];
        y[r] = s;
    }
    return y;
}

// Evaluates the upper triangle and mirrors it. Row i costs N - i elements, so rows are handed out
// dynamically to balance the shrinking work.
Eigen::MatrixXd build_hamiltonian(std::vector<Determinant> const& dets, CIIntegrals const& ints) {
    int const N = static_cast<int>(dets.size());
    Eigen::MatrixXd H(N, N);
    ErrorTrap err;
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < N; ++i) {
        // An exception must not leave an OpenMP loop body, so it is held here until rethrow()
        // after the loop.
        err.run([&] {
            H(i, i) = hamiltonian_element(dets[i], dets[i], ints);
            for (int j = i + 1; j < N; ++j) {
                double const v = hamiltonian_element(dets[i], dets[j], ints);
                H(i, j) = v;
                H(j, i) = v;
            }
        });
    }
    err.rethrow();
    return H;
}

Eigen::VectorXd hamiltonian_diagonal(std::vector<Determinant> const& dets,
                                     CIIntegrals const& ints) {
    int const N = static_cast<int>(dets.size());
    Eigen::VectorXd D(N);
    ErrorTrap err;
    // Plain static schedule: one contiguous block per thread.
#pragma omp parallel for schedule(static)
    for (int k = 0; k < N; ++k) {
        err.run([&] {
            D(k) = diagonal_element(dets[k], ints);
        });
    }
    err.rethrow();
    return D;
}

Eigen::VectorXd sigma_vector(std::vector<Determinant> const& dets, Eigen::VectorXd const& c,
                             CIIntegrals const& ints) {
    int const N = static_cast<int>(dets.size());
    Eigen::VectorXd sigma = Eigen::VectorXd::Zero(N);
    // Columns that can contribute, found once instead of once per row.
    std::vector<int> cols;
    for (int j = 0; j < N; ++j)
        if (std::abs(c[j]) > 1e-12) cols.push_back(j);
    ErrorTrap err;
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < N; ++i) {
        err.run([&] {
            double s = 0.0;
            for (int j : cols) s += hamiltonian_element(dets[i], dets[j], ints) * c[j];
            sigma[i] = s;
        });
    }
    err.rethrow();
    return sigma;
}

void build_hamiltonian_coo(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                           SparseCOO& coo, double threshold) {
    if (dets.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("Negative dimension");
    int const N = static_cast<int>(dets.size());
    coo.set_dimensions(N, N);
    // Reserving only limits reallocation; rows with more entries still fit. The current size is
    // included because new triples are appended to existing ones.
    coo.row.reserve(coo.row.size() + 9 * static_cast<std::size_t>(N));
    coo.col.reserve(coo.col.size() + 9 * static_cast<std::size_t>(N));
    coo.val.reserve(coo.val.size() + 9 * static_cast<std::size_t>(N));
    if (N == 0) return;
    for (int i = 0; i < N; ++i) {
        double const d = diagonal_element(dets[i], ints);
        // The comparison is inclusive, so a threshold of 0 stores exact zeros as well.
        if (std::abs(d) >= threshold) coo.add(i, i, d);
    }
    for (int i = 0; i + 1 < N; ++i)
        for (int j = i + 1; j < N; ++j) {
            // A two-body Hamiltonian has no element between determinants differing by more than
            // two orbitals, so the bit count avoids the costlier evaluation.
            if (hole_level(dets[i], dets[j]) > 2) continue;
            double const h = hamiltonian_element(dets[i], dets[j], ints);
            if (std::abs(h) >= threshold) {
                // Both triangles are stored because matvec applies no symmetry.
                coo.add(i, j, h);
                coo.add(j, i, h);
            }
        }
}

// The index is ignored; the result is that of the plain pair loop.
void build_hamiltonian_coo_hash(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                                std::unordered_map<Determinant, int> const& /*index*/,
                                SparseCOO& coo, double threshold) {
    build_hamiltonian_coo(dets, ints, coo, threshold);
}

// Replaces whatever csr held, going through a temporary coordinate matrix.
void build_hamiltonian_csr(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                           SparseCSR& csr, double threshold) {
    SparseCOO coo;
    build_hamiltonian_coo(dets, ints, coo, threshold);
    csr = SparseCSR::from_coo(coo);
}

void build_hamiltonian_csr_hash(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                                std::unordered_map<Determinant, int> const& /*index*/,
                                SparseCSR& csr, double threshold) {
    build_hamiltonian_csr(dets, ints, csr, threshold);
}

Eigen::VectorXd sigma_vector_sparse(SparseCSR const& H, Eigen::VectorXd const& x) {
    std::vector<double> xv(x.data(), x.data() + x.size());
    std::vector<double> y = H.matvec(xv);
    // The map only views y, so converting it to the returned vector copies the data before y is
    // destroyed.
    return Eigen::Map<Eigen::VectorXd>(y.data(), static_cast<Eigen::Index>(y.size()));
}

}  // namespace nivra::ci
