/*
 * Turns a CI vector over a determinant list into natural orbitals, one set per spin. compute() has
 * build_1rdm() form the alpha and beta density matrices, diagonalises each one, and stores
 * eigenvalues as occupations and eigenvectors as orbitals in a NaturalOrbitalResult, along with
 * totals and the distance from whole-number occupations. The result's print functions read only
 * those stored values, and print_occupations() relies on the ascending order the eigensolver gives
 * them. rdm_element() works out one coupling between two determinants from their occupation lists,
 * in the same (from, to) index order as the matrices.
 */
#include "nivra/ci/natural_orbitals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "nivra/ci/cas_space.hpp"

namespace nivra::ci {

namespace {
// Compared with the product of two coefficients, not with either alone: 1e-5 and 1e-8 multiply to
// 1e-13, so that pair is dropped.
constexpr double kPairCut = 1e-12;
}  // namespace

NaturalOrbitalAnalysis::NaturalOrbitalAnalysis(std::vector<Determinant> const& determinants,
                                               Eigen::VectorXd const& coefficients)
    : determinants_(determinants), coefficients_(coefficients) {
    check_sizes();
}

// A longer coefficient vector passes. A shorter one must not, because build_1rdm() hands on a bare
// pointer that carries no length.
void NaturalOrbitalAnalysis::check_sizes() const {
    if (static_cast<std::size_t>(coefficients_.size()) < determinants_.size()) {
        throw std::invalid_argument(
            "NaturalOrbitalAnalysis: coefficient vector shorter than determinant list");
    }
}

// Element for the move from p, occupied only in d2, to q, occupied only in d1, within one spin.
// The result is 0, +1 or -1 and leaves out the CI coefficients. Both occupation lists must be
// ascending, since the binary search and the set differences depend on it.
double NaturalOrbitalAnalysis::rdm_element(Determinant const& d1, Determinant const& d2, int p,
                                           int q, bool alpha) const {
    std::vector<int> const occ1 = alpha ? d1.alpha_occupations() : d1.beta_occupations();
    std::vector<int> const occ2 = alpha ? d2.alpha_occupations() : d2.beta_occupations();

    if (d1 == d2) {
        return (p == q && std::binary_search(occ1.begin(), occ1.end(), p)) ? 1.0 : 0.0;
    }
    // A one-body operator of one spin cannot change the other spin's string, so any difference
    // there makes the element zero.
    bool const other_same = alpha ? d1.beta_occupations() == d2.beta_occupations()
                                  : d1.alpha_occupations() == d2.alpha_occupations();
    if (!other_same) return 0.0;

    std::vector<int> only1, only2;
    std::set_difference(occ1.begin(), occ1.end(), occ2.begin(), occ2.end(),
                        std::back_inserter(only1));
    std::set_difference(occ2.begin(), occ2.end(), occ1.begin(), occ1.end(),
                        std::back_inserter(only2));
    // Exactly one orbital may differ each way, and it must be the requested pair in the requested
    // direction; swapping p and q gives 0.
    if (only1.size() != 1 || only2.size() != 1 || only2[0] != p || only1[0] != q) return 0.0;

    // The sign is the parity of the electrons jumped over. With occ1 = {0, 1} and occ2 = {1, 2}, q
    // is 0 and p is 2; orbital 1 lies between, so the result is -1. Counting in occ2 would give
    // the same number, as the lists differ only at p and q.
    int const lo = std::min(p, q), hi = std::max(p, q);
    int between = 0;
    for (int x : occ1) {
        if (x > lo && x < hi) ++between;
    }
    return (between % 2) ? -1.0 : 1.0;
}

void NaturalOrbitalAnalysis::build_1rdm(int n, Eigen::MatrixXd& alpha,
                                        Eigen::MatrixXd& beta) const {
    check_sizes();
    if (n < 0) {
        throw std::invalid_argument("NaturalOrbitalAnalysis: negative orbital count");
    }
    // Every pair (I, J) with |c_I c_J| >= 1e-12 that a one-body operator couples; on
    // the diagonal only determinants equal to each other (operator==, as rdm_element
    // reads them). The kernel's (p, q) is <D_I|a+_p a_q|D_J>, the move from q to p,
    // so this matrix, indexed (from, to), is its transpose.
    SpinDensities const d = spin_rdm1(determinants_, coefficients_.data(),
                                      coefficients_.data(), n, PairRules{kPairCut, true});
    alpha = d.alpha.transpose();
    beta = d.beta.transpose();
}

// Sums each value's distance to its nearest integer, so one entry adds at most 0.5. Occupations
// 0.98 and 0.02 give 0.04; an empty vector gives 0.
double NaturalOrbitalAnalysis::compute_correlation_measure(Eigen::VectorXd const& v) const {
    double s = 0.0;
    for (Eigen::Index k = 0; k < v.size(); ++k) s += std::abs(v(k) - std::round(v(k)));
    return s;
}

NaturalOrbitalResult NaturalOrbitalAnalysis::compute(int n_orbitals) const {
    int const n = n_orbitals;
    std::cout << "\n=== Natural Orbital Analysis ===\n";
    std::cout << "Orbitals: " << n << "\n";
    std::cout << "Determinants: " << static_cast<std::uint64_t>(determinants_.size()) << "\n\n";
    std::cout << "Building 1-electron reduced density matrix...\n";

    Eigen::MatrixXd alpha, beta;
    // A negative n throws here, before any vector below is sized from it.
    build_1rdm(n, alpha, beta);

    std::cout << "Diagonalizing 1-RDM...\n";
    NaturalOrbitalResult r;
    if (n > 0) {
        // The solver reads one triangle only, which is enough because the density matrix of a
        // single real state is symmetric. Column k of the eigenvectors belongs to eigenvalue k, so
        // the two must be reordered together if at all.
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ea(alpha);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eb(beta);
        r.occupations_alpha = ea.eigenvalues();
        r.natural_orbitals_alpha = ea.eigenvectors();
        r.occupations_beta = eb.eigenvalues();
        r.natural_orbitals_beta = eb.eigenvectors();
    } else {
        r.occupations_alpha.resize(0);
        r.occupations_beta.resize(0);
        r.natural_orbitals_alpha.resize(0, 0);
        r.natural_orbitals_beta.resize(0, 0);
    }
    // The sum of the eigenvalues equals the trace of the density matrix, so diagonalising leaves
    // the electron count of each spin unchanged up to rounding.
    r.total_alpha = r.occupations_alpha.sum();
    r.total_beta = r.occupations_beta.sum();

    auto classify = [&r](double x) {
        if (x > 1.95) {
            ++r.n_strongly_occupied;
        } else if (x < 0.05) {
            ++r.n_weakly_occupied;
        } else {
            ++r.n_fractional;  // also a NaN occupation
        }
    };
    for (int k = 0; k < n; ++k) {
        classify(r.occupations_alpha(k));
        classify(r.occupations_beta(k));
    }

    // Both spins go into one vector, so the measure adds up alpha and beta deviations without
    // letting them cancel.
    Eigen::VectorXd all(2 * n);
    all << r.occupations_alpha, r.occupations_beta;
    r.correlation_measure = compute_correlation_measure(all);

    std::cout << "Natural orbital analysis complete.\n\n";
    return r;
}

void NaturalOrbitalResult::print_summary() const {
    // Fixed notation and precision stay set on std::cout after the call; later output is left with
    // the 4 digits chosen further down.
    std::cout << std::fixed << std::setprecision(6);
    std::cout << "=== Natural Orbital Summary ===\n\n";
    std::cout << "Total occupation (α): " << total_alpha << "\n";
    std::cout << "Total occupation (β): " << total_beta << "\n";
    std::cout << "Total electrons:      " << (total_alpha + total_beta) << "\n\n";
    std::cout << "Occupation character:\n";
    std::cout << "  Strongly occupied (n > 1.95): " << n_strongly_occupied << "\n";
    std::cout << "  Fractional (0.05 < n < 1.95):  " << n_fractional << "\n";
    std::cout << "  Weakly occupied (n < 0.05):    " << n_weakly_occupied << "\n\n";
    std::cout << std::fixed << std::setprecision(4);
    std::cout << "Correlation measure: " << correlation_measure << "\n";
    std::cout << "  (deviation from integer occupations)\n";
    std::cout << "  0.000 = Hartree-Fock\n";
    std::cout << "  Larger = more electron correlation\n\n";
}

void NaturalOrbitalResult::print_occupations(int n_show) const {
    std::cout << "=== Natural Orbital Occupations ===\n\n";
    std::cout << std::fixed << std::setprecision(6);
    std::cout << " Orbital     α Occupation     β Occupation     Total\n";
    std::cout << std::string(56, '-') << "\n";
    int const N = static_cast<int>(occupations_alpha.size());
    // Caps the rows at the orbitals there are. With n_show at 0 or below the loop prints no row.
    int const m = std::min(n_show, N);
    for (int k = 1; k <= m; ++k) {
        // For N = 10, row 1 reads index 9 and row 10 reads index 0.
        int const i = N - k;  // largest occupations first
        // Row k pairs the k-th largest of each spin, not one orbital's two spins.
        double const b = i < occupations_beta.size() ? occupations_beta(i) : 0.0;
        std::cout << std::setw(4) << k << "  " << std::setw(14) << occupations_alpha(i) << "  "
                  << std::setw(14) << b << "  " << std::setw(14) << occupations_alpha(i) + b
                  << "\n";
    }
    if (n_show < N) {
        std::cout << " ... (showing top " << m << " of " << N << " orbitals)\n";
    }
    std::cout << "\n";
}

}  // namespace nivra::ci
