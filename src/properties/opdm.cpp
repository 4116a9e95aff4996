/*
 * Turns a CI expansion into one-particle density matrices for alpha and beta spin and derives
 * expectation values, natural orbitals and entropies from them. The constructor checks its input,
 * computes and symmetrises both matrices, then validates them, so a constructed object starts from
 * densities that passed those tests. The other methods are const and work from the two matrices;
 * natural orbitals are diagonalised anew at each request, and occupations and entropy are built on
 * them.
 */
#include "nivra/properties/opdm.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "nivra/ci/cas_space.hpp"

namespace nivra::foundation {

namespace {

// Frobenius norm of the antisymmetric difference: zero for a symmetric matrix, NaN as soon as an
// entry is NaN or infinite.
double hermiticity_error(Eigen::MatrixXd const& g) { return (g - g.transpose()).norm(); }

// The solver reads only one triangle and would not notice a nonsymmetric matrix, which is why both
// callers test the Hermiticity error first.
Eigen::VectorXd eigenvalues(Eigen::MatrixXd const& g) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(g, Eigen::EigenvaluesOnly);
    return es.eigenvalues();
}

// Entropy terms take part only for occupations inside these bounds.
constexpr double kLowOccupation = 1e-12;
constexpr double kHighOccupation = 0.999999999999;

}  // namespace

OPDM::OPDM(const std::vector<double>& coefficients_in,
           const std::vector<ci::Determinant>& determinants_in, int n_orbitals_in)
    : n_orbitals(n_orbitals_in),
      n_determinants(static_cast<int>(determinants_in.size())),
      coefficients(coefficients_in),
      determinants(determinants_in) {
    // compute_opdm() hands over the coefficients as a bare pointer without a length, so the two
    // lists must agree in size.
    if (coefficients.size() != determinants.size())
        throw std::invalid_argument("OPDM: CI coefficients and determinants size mismatch");
    if (n_orbitals < 1) throw std::invalid_argument("OPDM: Number of orbitals must be positive");
    if (determinants.empty())
        throw std::invalid_argument("OPDM: Determinant list cannot be empty");
    ci::check_determinant_list(determinants, n_orbitals, "OPDM");
    gamma_alpha = Eigen::MatrixXd::Zero(n_orbitals, n_orbitals);
    gamma_beta = Eigen::MatrixXd::Zero(n_orbitals, n_orbitals);
    // The coefficients are used as given; they are not normalised here.
    compute_opdm();
    validate();
}

void OPDM::compute_opdm() {
    // Every pair of determinants that a one-body operator couples, both orders, so
    // each matrix is symmetric; the two orders are averaged to make it exactly so.
    ci::SpinDensities const d = ci::spin_rdm1(determinants, coefficients.data(),
                                              coefficients.data(), n_orbitals);
    gamma_alpha = 0.5 * (d.alpha + d.alpha.transpose());
    gamma_beta = 0.5 * (d.beta + d.beta.transpose());
}

// After the symmetrisation in compute_opdm() the two Hermiticity tests can fail only on NaN or
// infinite entries. Testing them first also keeps such entries away from the eigenvalue solver.
void OPDM::validate() const {
    // The tests are written so that a NaN fails them: a non-finite coefficient must
    // not pass as a valid density.
    if (!(hermiticity_error(gamma_alpha) <= 1e-6))
        throw std::runtime_error("OPDM validation failed: α-spin not Hermitian");
    if (!(hermiticity_error(gamma_beta) <= 1e-6))
        throw std::runtime_error("OPDM validation failed: β-spin not Hermitian");
    Eigen::VectorXd const la = eigenvalues(gamma_alpha);
    Eigen::VectorXd const lb = eigenvalues(gamma_beta);
    // Leaves 1e-6 of slack for rounding at both ends: -5e-7 passes, 1.00001 throws.
    auto outside = [](double x) { return !(x >= -1e-6 && x <= 1.000001); };
    for (int k = 0; k < n_orbitals; ++k) {
        if (outside(la[k]))
            throw std::runtime_error("OPDM validation failed: α-spin eigenvalue out of [0,1]");
        if (outside(lb[k]))
            throw std::runtime_error("OPDM validation failed: β-spin eigenvalue out of [0,1]");
    }
    // The trace is the sum of eigenvalues already found within 1e-6 of [0, 1], so only a tiny
    // excess can show up here, and it draws a warning instead of an exception.
    double const t = trace(true) + trace(false);
    if (t < 0.0 || t > 2.0 * n_orbitals)
        std::cerr << "Warning: OPDM trace = " << t << " seems unusual\n";
}

double OPDM::operator()(int p, int q, bool alpha) const {
    // Tested explicitly because Eigen's own index check is an assertion and vanishes when NDEBUG
    // is defined.
    if (p < 0 || q < 0 || std::max(p, q) >= n_orbitals)
        throw std::out_of_range("OPDM: Orbital index out of range");
    return (alpha ? gamma_alpha : gamma_beta)(p, q);
}

Eigen::MatrixXd OPDM::total() const { return gamma_alpha + gamma_beta; }

double OPDM::trace(bool alpha) const { return (alpha ? gamma_alpha : gamma_beta).trace(); }

// Tr(γO), the sum over p and q of γ(p,q) O(q,p), for one spin. O must be given in the same
// orbitals as the density. Occupations (1, 0) with diagonal elements (-0.5, 0.3) give -0.5.
double OPDM::expectation_value(const Eigen::MatrixXd& O, bool alpha) const {
    if (O.rows() != n_orbitals || O.cols() != O.rows())
        throw std::invalid_argument("OPDM: Operator matrix size mismatch");
    return ((alpha ? gamma_alpha : gamma_beta) * O).trace();
}

// Uses the spin-summed density, so the same h acts on both spins.
double OPDM::one_electron_energy(const Eigen::MatrixXd& h) const {
    if (h.rows() != n_orbitals || h.cols() != h.rows())
        throw std::invalid_argument("OPDM: Core Hamiltonian size mismatch");
    return (total() * h).trace();
}

// Puts much the same questions as validate(), but answers with false instead of throwing. The
// caller's tolerance serves both the symmetry error and the bounds on the occupations.
bool OPDM::is_n_representable(double tolerance) const {
    // Negated comparisons: a NaN anywhere makes the density not representable.
    if (!(hermiticity_error(gamma_alpha) <= tolerance)) return false;
    if (!(hermiticity_error(gamma_beta) <= tolerance)) return false;
    Eigen::VectorXd const la = eigenvalues(gamma_alpha);
    Eigen::VectorXd const lb = eigenvalues(gamma_beta);
    auto inside = [tolerance](double x) { return x >= -tolerance && x <= 1.0 + tolerance; };
    for (int k = 0; k < n_orbitals; ++k)
        if (!inside(la[k]) || !inside(lb[k])) return false;
    return true;
}

// Column m of the matrix belongs to occupation m, largest first. The sign of a column is
// arbitrary, and so is the choice of orbitals among equal occupations.
std::pair<Eigen::VectorXd, Eigen::MatrixXd> OPDM::natural_orbitals(bool alpha) const {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(alpha ? gamma_alpha : gamma_beta);
    if (es.info() != Eigen::Success)
        throw std::runtime_error("OPDM: Failed to diagonalize density matrix");
    // The solver returns eigenvalues in ascending order. Sorting them together with their index
    // keeps the vectors matched: (0.1, 0.9) becomes (0.9, 0.1), and eigenvector 1 moves to column
    // 0.
    std::vector<std::pair<double, int>> order(static_cast<std::size_t>(n_orbitals));
    for (int k = 0; k < n_orbitals; ++k) order[k] = {es.eigenvalues()[k], k};
    std::sort(order.begin(), order.end(),
              [](auto const& a, auto const& b) { return a.first > b.first; });
    Eigen::VectorXd occ(n_orbitals);
    Eigen::MatrixXd orbitals(n_orbitals, n_orbitals);
    for (int m = 0; m < n_orbitals; ++m) {
        occ[m] = order[m].first;
        orbitals.col(m) = es.eigenvectors().col(order[m].second);
    }
    return {occ, orbitals};
}

Eigen::VectorXd OPDM::natural_occupations(bool alpha) const {
    return natural_orbitals(alpha).first;
}

// Sums -x ln x - (1 - x) ln(1 - x) over the occupations. One of 0.5 adds ln 2 = 0.693, the largest
// possible share; empty and filled orbitals add nothing.
double OPDM::entropy(bool alpha) const {
    Eigen::VectorXd const n = natural_occupations(alpha);
    double s = 0.0;
    for (Eigen::Index k = 0; k < n.size(); ++k) {
        double const x = n[k];
        // At exactly 0 or 1 one product would be 0 times minus infinity, a NaN that spoils the
        // whole sum. Values slightly outside [0, 1], which validate() tolerates, would put a
        // negative number into a logarithm.
        if (x < kLowOccupation || x > kHighOccupation) continue;
        s -= x * std::log(x) + (1.0 - x) * std::log(1.0 - x);
    }
    return s;
}

void OPDM::print_statistics() const {
    std::ostream& out = std::cout;
    out << "\n=== OPDM Statistics ===\n";
    out << "Dimensions: " << n_orbitals << " × " << n_orbitals << "\n";
    out << "Determinants: " << n_determinants << "\n\n";
    out << std::fixed << std::setprecision(6);
    double const ta = trace(true), tb = trace(false);
    out << "Trace(γ^α): " << ta << "\n";
    out << "Trace(γ^β): " << tb << "\n";
    out << "Total electrons: " << ta + tb << "\n\n";
    Eigen::VectorXd const na = natural_orbitals(true).first;
    Eigen::VectorXd const nb = natural_orbitals(false).first;
    out << "Natural occupation range:\n";
    out << "  α: [" << na.minCoeff() << ", " << na.maxCoeff() << "]\n";
    out << "  β: [" << nb.minCoeff() << ", " << nb.maxCoeff() << "]\n\n";
    out << "Hermiticity error:\n" << std::scientific << std::setprecision(6);
    out << "  α: " << hermiticity_error(gamma_alpha) << "\n";
    out << "  β: " << hermiticity_error(gamma_beta) << "\n\n";
    out << "N-representable: " << (is_n_representable(1e-6) ? "YES ✓" : "NO ✗") << "\n";
    double const sa = entropy(true), sb = entropy(false);
    out << "\nEntropy (correlation measure):\n";
    out << std::fixed << std::setprecision(6);
    out << "  S^α: " << sa << " nats\n";
    out << "  S^β: " << sb << " nats\n";
    // Both spins must stay under the limit. A single occupation of 1e-8 adds only about 1.9e-7 and
    // still counts as one determinant.
    if (sa < 1e-6 && sb < 1e-6)
        out << "  → Single determinant (Hartree-Fock)\n";
    else
        out << "  → Multireference character present\n";
}

// Each spin is diagonalised and sorted on its own, so a row pairs the m-th largest alpha
// occupation with the m-th largest beta one. The two need not belong to the same spatial orbital.
void OPDM::print_natural_orbitals() const {
    std::ostream& out = std::cout;
    out << "\n=== Natural Orbitals ===\n\n";
    Eigen::VectorXd const na = natural_orbitals(true).first;
    Eigen::VectorXd const nb = natural_orbitals(false).first;
    // setw counts bytes: the Greek labels (two bytes each) take 4 of their 12.
    out << std::setw(10) << "Orbital" << std::setw(12) << "n_α" << std::setw(12) << "n_β"
        << std::setw(12) << "Total" << "\n";
    out << std::string(46, '-') << "\n";
    out << std::fixed << std::setprecision(6);
    for (int m = 0; m < n_orbitals; ++m)
        out << std::setw(10) << m << std::setw(12) << na[m] << std::setw(12) << nb[m]
            << std::setw(12) << na[m] + nb[m] << "\n";
    out << "\n";
}

}  // namespace nivra::foundation
