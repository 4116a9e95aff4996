#pragma once
// Spin-resolved natural orbitals of one CI wavefunction given as a determinant list
// and a coefficient vector: the alpha and beta 1-RDMs in the orbital basis of the
// determinants, their eigenvalues (natural spin occupations, each between 0 and 1)
// and eigenvectors, occupation classes and a scalar correlation measure.

#include <Eigen/Dense>
#include <vector>

#include "nivra/ci/determinant.hpp"

#include "nivra/export.hpp"

namespace nivra::ci {

struct NIVRA_API NaturalOrbitalResult {
    Eigen::VectorXd occupations_alpha;       // ascending
    Eigen::VectorXd occupations_beta;        // ascending
    Eigen::MatrixXd natural_orbitals_alpha;  // one eigenvector per column
    Eigen::MatrixXd natural_orbitals_beta;
    double total_alpha = 0.0;
    double total_beta = 0.0;
    double correlation_measure = 0.0;  // Σ |n - nearest integer| over all spin occupations
    // Classes of the per-spin occupations: > 1.95, < 0.05, and everything else. The
    // thresholds are those of spatial occupations, so for an ordinary density
    // n_strongly_occupied is 0 and every occupied spin orbital counts as fractional.
    int n_strongly_occupied = 0;
    int n_weakly_occupied = 0;
    int n_fractional = 0;

    // Both print on std::cout and leave it in fixed notation with the last precision set.
    void print_summary() const;
    void print_occupations(int n_show) const;
};

class NIVRA_API NaturalOrbitalAnalysis {
public:
    // Keeps references to both arguments; they must outlive the analysis. A
    // coefficient vector shorter than the determinant list is refused
    // (std::invalid_argument), here and again when the density is built.
    NaturalOrbitalAnalysis(std::vector<Determinant> const& determinants,
                           Eigen::VectorXd const& coefficients);
    // Temporaries would leave dangling references.
    NaturalOrbitalAnalysis(std::vector<Determinant>&&, Eigen::VectorXd const&) = delete;
    NaturalOrbitalAnalysis(std::vector<Determinant> const&, Eigen::VectorXd&&) = delete;
    NaturalOrbitalAnalysis(std::vector<Determinant>&&, Eigen::VectorXd&&) = delete;

    // Builds and diagonalises both spin 1-RDMs over orbitals 0 .. n_orbitals-1
    // (higher orbitals are dropped); prints a short progress block.
    NaturalOrbitalResult compute(int n_orbitals) const;

    // alpha(p, q) = Σ_IJ c_I c_J <D_I| a†_q a_p |D_J> within the alpha spin, beta alike;
    // pairs with |c_I c_J| < 1e-12 are skipped. Both are resized to n x n.
    void build_1rdm(int n, Eigen::MatrixXd& alpha, Eigen::MatrixXd& beta) const;

    // <d1| a†_q a_p |d2> within one spin: the move of an electron from p to q.
    double rdm_element(Determinant const& d1, Determinant const& d2, int p, int q,
                       bool alpha) const;

    // Σ_k |v_k - round(v_k)|, halfway cases rounded away from zero; 0 for an empty vector.
    double compute_correlation_measure(Eigen::VectorXd const& occupations) const;

private:
    void check_sizes() const;

    std::vector<Determinant> const& determinants_;
    Eigen::VectorXd const& coefficients_;
};

}  // namespace nivra::ci
