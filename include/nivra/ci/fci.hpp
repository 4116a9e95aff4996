#pragma once
// Full CI: every determinant of n_alpha alpha and n_beta beta electrons in
// n_orbitals spatial orbitals. Up to 10,000 determinants the Hamiltonian is
// diagonalised densely (LAPACK, only the roots asked for); above that the Davidson
// solver runs with the library's string-driven sigma product (the
// determinant on-the-fly product beyond 64 orbitals). More than 5,000,000
// determinants are refused.
//
// Memory above the dense limit, N determinants: the Davidson subspace of at most
// string_max_subspace + 1 vectors and their products plus the diagonal,
// (2 string_max_subspace + 3) N doubles = 15 N doubles (plus one vector per root
// already found), then, once solved, the determinant list of FCIResult (about 120
// bytes per determinant with up to 64 orbitals) beside the root vectors.
// 1,656,369 determinants: about 200 MB while iterating, about 215 MB at the end.

#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

#include "nivra/ci/determinant.hpp"
#include "nivra/ci/slater_condon.hpp"

#include "nivra/export.hpp"

namespace nivra::ci {

struct NIVRA_API FCIResult {
    double energy_fci = 0.0;          // lowest eigenvalue (includes e_nuc)
    double energy_hf = 0.0;           // diagonal element of the reference determinant
    double energy_correlation = 0.0;  // energy_fci - energy_hf
    int n_determinants = 0;
    bool converged = false;
    int iterations = 0;                    // Davidson iterations (0 when dense)
    std::vector<Determinant> determinants;  // alpha strings outer, beta strings inner
    Eigen::VectorXd ci_vector;              // ground-state coefficients
    double weight_hf = 0.0;
    double weight_singles = 0.0;
    double weight_doubles = 0.0;
    double weight_higher = 0.0;
    std::vector<double> excited_energies;         // roots 2, 3, ... ascending (total energies)
    std::vector<Eigen::VectorXd> excited_vectors;  // their coefficient vectors
};

// Binomial coefficient in unsigned 64-bit arithmetic; 0 when n < k.
NIVRA_API uint64_t fci_binomial(int n, int k);
NIVRA_API uint64_t fci_determinant_count(int n_orbitals, int n_alpha, int n_beta);
NIVRA_API bool is_fci_feasible(int n_orbitals, int n_alpha, int n_beta, uint64_t max_determinants);

class NIVRA_API FCI {
public:
    // Keeps a pointer to ints: the record must outlive the object and every compute().
    FCI(CIIntegrals const& ints, int n_orbitals, int n_alpha, int n_beta, int n_roots = 1);

    FCIResult compute();
    FCIResult compute_with_comparison(double reference_energy, std::string const& method_name);

    uint64_t estimate_n_determinants() const;
    std::vector<std::vector<int>> generate_combinations(int n, int k);
    std::vector<Determinant> generate_all_determinants();
    std::vector<Determinant> get_determinants();
    void analyze_wavefunction(Eigen::VectorXd const& c, std::vector<Determinant> const& dets,
                              FCIResult& result);

    int n_orbitals() const { return n_orbitals_; }
    int n_alpha() const { return n_alpha_; }
    int n_beta() const { return n_beta_; }
    int n_roots() const { return n_roots_; }

    static constexpr uint64_t max_determinants = 5000000;
    static constexpr int dense_limit = 10000;
    // Davidson subspace limit of the string path (collapse to 3 Ritz vectors).
    static constexpr int string_max_subspace = 6;

private:
    Determinant reference() const;

    CIIntegrals const* ints_;
    int n_orbitals_;
    int n_alpha_;
    int n_beta_;
    int n_roots_;
};

}  // namespace nivra::ci
