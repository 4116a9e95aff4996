#pragma once
// Pivoted (incomplete) Cholesky factorisation of the repulsion-integral supermatrix
// V(pq, rs) = (pq|rs), pair index pq = p*n + q:  (pq|rs) ~= sum_K L(pq, K) L(rs, K).

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/molecule/basis_set.hpp"

#include "nivra/export.hpp"

namespace nivra {

class IntegralEngine;

namespace integrals {

struct NIVRA_API CholeskyDecompositionResult {
    int n_vectors = 0;             // M
    int n_basis = 0;               // n
    double threshold = 0.0;        // the threshold used
    double max_residual = 0.0;     // largest residual diagonal at the stop
    double compression_ratio = 0.0;
    bool converged = false;        // true for every finished decomposition
};

class NIVRA_API CholeskyERI {
public:
    // Threshold-only object: decompose(), load_from_hdf5() and the accessors work; compute()
    // reports the missing engine. A threshold <= 0 (or NaN) throws std::invalid_argument.
    explicit CholeskyERI(double threshold);
    // Integral-direct object over `basis` (kept by reference: it must outlive this object)
    // and a shared engine built on that basis. Threshold 1e-6.
    CholeskyERI(BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals);

    // Tensor variant: factorises the n x n x n x n tensor T(p,q,r,s) = (pq|rs) and prints a
    // short report on std::cout when print_level > 0 (leaves the stream fixed, precision 2).
    // A tensor that is not n x n x n x n throws std::invalid_argument.
    CholeskyDecompositionResult decompose(Eigen::Tensor<double, 4> const& eri);

    // Integral-direct variant from the engine's shell blocks; prints nothing. Returns silently
    // without basis set or engine.
    void decompose_direct();
    // decompose_direct(), or an error line on std::cerr when the basis set or engine is absent.
    void compute();

    // sum_K L(p*n+q, K) L(r*n+s, K); 0.0 before any decomposition. After one, indices outside
    // 0..n-1 throw std::out_of_range.
    double reconstruct(int p, int q, int r, int s) const;
    // The n^4 tensor of sum_K L L (element (p,q,r,s)); empty (all dimensions 0) before any
    // decomposition.
    Eigen::Tensor<double, 4> reconstruct_full() const;
    // max |T(p,q,r,s) - sum_K L(pq,K) L(rs,K)| over all elements; T must be n x n x n x n
    // (std::invalid_argument otherwise). Before any decomposition the factor counts as zero.
    double validate_reconstruction(Eigen::Tensor<double, 4> const& T) const;

    // n^4 / max(M n^2, 1), 0.0 when n = 0.
    double compression_ratio() const;
    // Bytes held by the factor matrix.
    std::size_t storage_bytes() const;
    // Drops the factor (M = 0, not decomposed); n, threshold, print level, basis, engine stay.
    void reset();
    // Hands the factor over without copying it and then resets as reset() does: for callers
    // that keep the factor themselves and need no second copy.
    Eigen::MatrixXd take_L_mat();

    // Writes dataset {M, n, n, 1} (chunk {1, n, n, 1}), element [K][p][q][0] = L(p*n+q, K), into
    // a new or emptied file. Does nothing (no file) when not decomposed or M = 0.
    void save_to_hdf5(std::string const& filename, std::string const& dataset) const;
    // Reads such a dataset: M = d0, n = d1. The dataset must have rank 4, d1 = d2 and d3 = 1
    // (std::runtime_error otherwise).
    void load_from_hdf5(std::string const& filename, std::string const& dataset);

    // Throws std::invalid_argument for a threshold <= 0 (or NaN); acts on the next run.
    void set_threshold(double threshold);
    void set_print_level(int level) { print_level_ = level; }
    double threshold() const { return threshold_; }
    int n_vectors() const { return M_; }
    int n_basis() const { return n_; }
    bool decomposed() const { return decomposed_; }
    bool is_decomposed() const { return decomposed_; }
    Eigen::MatrixXd const& get_L_mat() const { return L_mat_; }

    // What the last decomposition knows, on std::cout (the stream's format is kept): vectors
    // kept, largest remaining diagonal against the threshold, compression ratio; `verbose`
    // adds the factor's storage. One line when nothing is decomposed. A factor read from a
    // file or extended by append_vector has no known residual and says so.
    void print_statistics(bool verbose = false) const;

    // One step of the pivoted iteration, for callers that drive it themselves:
    //   u = find_pivot(D); L = compute_new_vector(T, D, u); append_vector(L);
    //   D -= L.cwiseAbs2(), negative entries set to 0;
    // repeated until threshold() > D(find_pivot(D)), reproduces decompose(T)'s vectors.
    // Position of the largest entry of the residual diagonal, the lowest one among equal
    // maxima. An empty diagonal throws std::invalid_argument.
    int find_pivot(Eigen::VectorXd const& diagonal) const;
    // The next vector for pivot pair u = P*n + Q: (T(:, :, P, Q) - sum_K L(:, K) L(u, K)) /
    // sqrt(D(u)), over the vectors this object holds. Not stored. Throws
    // std::invalid_argument for a tensor that is not n^4, a diagonal not of length n*n, a
    // pivot outside it, a held factor of another n, or D(u) <= 0 (nothing left to factor).
    Eigen::VectorXd compute_new_vector(Eigen::Tensor<double, 4> const& eri,
                                       Eigen::VectorXd const& diagonal, int pivot) const;
    // Appends one vector of length n*n to the factor (M + 1; decomposed). On an object
    // without vectors and without a basis set, n is taken from the length. A length that is
    // not n*n throws std::invalid_argument.
    void append_vector(Eigen::VectorXd const& v);

private:
    // Shared pivoted iteration over the residual diagonal D (length N = n*n); `column(P, Q, c)`
    // fills c(pq) = (pq|PQ) for the pivot pair (P, Q).
    template <class ColumnFn>
    void run_iteration(Eigen::VectorXd& D, ColumnFn&& column);

    BasisSet const* basis_ = nullptr;
    std::shared_ptr<IntegralEngine> engine_;
    int print_level_ = 1;
    Eigen::MatrixXd L_mat_;
    std::vector<int> function_to_shell_;
    int n_ = 0;
    int M_ = 0;
    double threshold_ = 1e-6;
    bool decomposed_ = false;
    // Largest residual diagonal at the end of the last decomposition; NaN when not known
    // (nothing decomposed, a factor read from a file or extended by hand).
    double max_residual_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace integrals
}  // namespace nivra
