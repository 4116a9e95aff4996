#pragma once
// CI Hamiltonians over a determinant list: dense matrix, diagonal, matrix-free
// products, and coordinate / compressed-row sparse forms. Row and column k belong
// to dets[k]; every element comes from the Slater-Condon rules.

#include <Eigen/Dense>

#include <unordered_map>
#include <vector>

#include "nivra/ci/determinant.hpp"
#include "nivra/ci/slater_condon.hpp"

#include "nivra/export.hpp"

namespace nivra::ci {

// Coordinate format; entries keep insertion order, repeated positions mean a sum.
struct NIVRA_API SparseCOO {
    int rows = 0;
    int cols = 0;
    std::vector<int> row;
    std::vector<int> col;
    std::vector<double> val;

    SparseCOO() = default;
    // Throws std::invalid_argument "Negative dimension".
    SparseCOO(int n_rows, int n_cols);
    void set_dimensions(int n_rows, int n_cols);
    // Throws std::out_of_range "SparseCOO: index out of bounds" outside the matrix.
    void add(int r, int c, double v);
    std::size_t nnz() const { return val.size(); }
};

// Compressed rows; columns ascending and unique within a row.
struct NIVRA_API SparseCSR {
    int rows = 0;
    int cols = 0;
    std::vector<int> row_ptr{0};
    std::vector<int> col;
    std::vector<double> val;

    SparseCSR() = default;
    // Validates: "Negative dimension", "SparseCSR: row_ptr size mismatch",
    // "SparseCSR: col/val size mismatch".
    SparseCSR(int n_rows, int n_cols, std::vector<int> row_ptr, std::vector<int> col,
              std::vector<double> val);

    // Sorts stably by (row, column) and sums repeated positions.
    static SparseCSR from_coo(SparseCOO const& coo);
    // y = A x; throws std::runtime_error "SparseCSR::matvec: x size mismatch".
    std::vector<double> matvec(std::vector<double> const& x) const;
    std::size_t nnz() const { return val.size(); }
};

// Dense N x N Hamiltonian, exactly symmetric (upper triangle computed, mirrored).
NIVRA_API Eigen::MatrixXd build_hamiltonian(std::vector<Determinant> const& dets, CIIntegrals const& ints);
// diagonal_element of every determinant.
NIVRA_API Eigen::VectorXd hamiltonian_diagonal(std::vector<Determinant> const& dets,
                                               CIIntegrals const& ints);
// H c over all determinant pairs; columns with |c_j| <= 1e-12 are skipped.
NIVRA_API Eigen::VectorXd sigma_vector(std::vector<Determinant> const& dets, Eigen::VectorXd const& c,
                                       CIIntegrals const& ints);

// Appends the elements with |H_ij| >= threshold: all diagonal entries first, then
// each kept pair (i < j) as (i, j) and (j, i). Sequential.
NIVRA_API void build_hamiltonian_coo(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                                     SparseCOO& coo, double threshold);
NIVRA_API void build_hamiltonian_coo_hash(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                                          std::unordered_map<Determinant, int> const& index, SparseCOO& coo,
                                          double threshold);
// Replaces csr by the screened Hamiltonian.
NIVRA_API void build_hamiltonian_csr(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                                     SparseCSR& csr, double threshold);
NIVRA_API void build_hamiltonian_csr_hash(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                                          std::unordered_map<Determinant, int> const& index, SparseCSR& csr,
                                          double threshold);
NIVRA_API Eigen::VectorXd sigma_vector_sparse(SparseCSR const& H, Eigen::VectorXd const& x);

}  // namespace nivra::ci
