#pragma once
// Spin-resolved one-particle density matrices of a CI wavefunction given as
// coefficients over Slater determinants, with their analyses:
//   gamma^sigma(p, q) = sum_IJ c_I c_J <D_I| a+_p,sigma a_q,sigma |D_J>
// (both orders of each single replacement, so the matrices are symmetric).
// The CI vector is not normalised here; with a normalised vector the two traces
// are the alpha and beta electron counts.
//
// Construction checks the arguments (std::invalid_argument, in this order):
//   "OPDM: CI coefficients and determinants size mismatch",
//   "OPDM: Number of orbitals must be positive",
//   "OPDM: Determinant list cannot be empty",
//   "OPDM: determinant k occupies orbital p, outside the n orbitals",
//   "OPDM: determinant j repeats determinant i" (ci::check_determinant_list);
// then builds both matrices with the CI layer's density kernel (ci::spin_rdm1: the
// string replacement lists when the list is a whole CAS/FCI space in string order,
// lookups of the single replacements of every determinant otherwise) and
// validates them (std::runtime_error):
//   Hermiticity (Frobenius norm of gamma - gamma^T above 1e-6), alpha before beta:
//   "OPDM validation failed: α-spin not Hermitian" / "... β-spin not Hermitian";
//   eigenvalues index by index, alpha then beta, within [-1e-6, 1.000001]:
//   "OPDM validation failed: α-spin eigenvalue out of [0,1]" / "... β-spin ...".
// A NaN fails these checks (and makes is_n_representable false) rather than
// passing every comparison. A total trace below 0 or above 2n only warns on
// standard error:
//   "Warning: OPDM trace = <t> seems unusual".
// The builder is private: the matrices are built once, by the constructor.

#include <Eigen/Dense>

#include <utility>
#include <vector>

#include "nivra/ci/determinant.hpp"

#include "nivra/export.hpp"

namespace nivra {

namespace foundation {

class NIVRA_API OPDM {
public:
    OPDM(const std::vector<double>& coefficients, const std::vector<ci::Determinant>& determinants,
         int n_orbitals);

    // Throws std::out_of_range "OPDM: Orbital index out of range" for p or q
    // outside [0, n).
    double operator()(int p, int q, bool alpha) const;
    // gamma^alpha + gamma^beta.
    Eigen::MatrixXd total() const;
    double trace(bool alpha) const;
    // Tr(gamma^sigma O); O must be n x n, else std::invalid_argument
    // "OPDM: Operator matrix size mismatch".
    double expectation_value(const Eigen::MatrixXd& O, bool alpha) const;
    // Tr((gamma^alpha + gamma^beta) h); h must be n x n, else std::invalid_argument
    // "OPDM: Core Hamiltonian size mismatch".
    double one_electron_energy(const Eigen::MatrixXd& h) const;

    // The consistency checks of construction (see above).
    void validate() const;

    // Analyses. Hermiticity within tolerance and every eigenvalue in
    // [-tolerance, 1 + tolerance]; never throws, ignores the trace.
    bool is_n_representable(double tolerance) const;
    // (occupations largest first, orbitals as columns in the same order); throws
    // std::runtime_error "OPDM: Failed to diagonalize density matrix".
    std::pair<Eigen::VectorXd, Eigen::MatrixXd> natural_orbitals(bool alpha) const;
    Eigen::VectorXd natural_occupations(bool alpha) const;
    // -sum_k [n_k ln n_k + (1 - n_k) ln(1 - n_k)] over 1e-12 <= n_k <= 0.999999999999,
    // in nats (natural logarithm).
    double entropy(bool alpha) const;
    // Reports on standard output; both leave it in fixed notation, precision 6.
    void print_statistics() const;
    void print_natural_orbitals() const;

    Eigen::MatrixXd gamma_alpha;
    Eigen::MatrixXd gamma_beta;
    int n_orbitals = 0;
    int n_determinants = 0;
    std::vector<double> coefficients;
    std::vector<ci::Determinant> determinants;

private:
    void compute_opdm();
};

}  // namespace foundation

}  // namespace nivra
