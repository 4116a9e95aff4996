/*
 * Provides what the numerical and analytical gradients have in common: the per-atom table, the
 * nuclear repulsion term, RMS and maximum values, a convergence test and a printed report. The
 * flat gradient holds x, y, z of the first atom, then of the second, and so on; the table and the
 * repulsion term both depend on that order.
 */
#include "nivra/properties/gradient_result.hpp"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

namespace nivra {
namespace gradient {

namespace {

// Any number without a case, including a ghost atom with Z = 0, prints as a question mark.
std::string report_symbol(int Z) {
    switch (Z) {
        case 1: return "H";
        case 2: return "He";
        case 3: return "Li";
        case 4: return "Be";
        case 6: return "C";
        case 7: return "N";
        case 8: return "O";
        case 9: return "F";
        default: return "?";
    }
}

}  // namespace

// The size is tested before anything is written, so a mismatch leaves the old table in place. For
// two atoms six entries are expected, and entry 4 goes to row 1, column 1.
void GradientResult::populate_gradient_by_atom(int n_atoms) {
    const long expected = 3L * n_atoms;
    if (gradient.size() != expected)
        throw std::runtime_error("Gradient size mismatch: expected " + std::to_string(expected) + " but got " +
                                 std::to_string(gradient.size()));
    Eigen::MatrixXd rows(n_atoms, 3);
    for (int i = 0; i < n_atoms; ++i)
        for (int k = 0; k < 3; ++k) rows(i, k) = gradient[3 * i + k];
    gradient_by_atom = std::move(rows);
}

// Differentiates Z_A Z_B / r for each ordered pair and updates only the row of A; B gets its share
// when the loops swap roles. Two protons 2 bohr apart on x, A at the origin, give f = 1/8 and dx =
// -2, so A receives +0.25 and B -0.25.
Eigen::VectorXd AnalyticalGradient::compute_nuclear_gradient(Molecule const& molecule) {
    const std::size_t n = molecule.n_atoms();
    Eigen::VectorXd g = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(3 * n));
    for (std::size_t a = 0; a < n; ++a) {
        Atom const& A = molecule.atom(a);
        // Ghost atoms (Z = 0) carry basis functions but no charge: no repulsion, and a
        // ghost placed on a real atom must not divide zero by zero.
        if (A.atomic_number == 0) continue;
        for (std::size_t b = 0; b < n; ++b) {
            if (b == a) continue;
            Atom const& B = molecule.atom(b);
            if (B.atomic_number == 0) continue;
            const double dx = A.x - B.x, dy = A.y - B.y, dz = A.z - B.z;
            const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
            const double f = static_cast<double>(A.atomic_number * B.atomic_number) / (r * r * r);
            g[static_cast<Eigen::Index>(3 * a)] -= f * dx;
            g[static_cast<Eigen::Index>(3 * a + 1)] -= f * dy;
            g[static_cast<Eigen::Index>(3 * a + 2)] -= f * dz;
        }
    }
    return g;
}

bool is_gradient_converged(Eigen::VectorXd const& gradient, double rms_threshold, double max_threshold) {
    const double rms = gradient.norm() / std::sqrt(static_cast<double>(gradient.size()));
    // For an empty vector rms is 0/0, a NaN. The negated test then returns false before maxCoeff()
    // is asked for the maximum of nothing.
    if (!(rms < rms_threshold)) return false;
    return gradient.cwiseAbs().maxCoeff() < max_threshold;
}

void gradient_statistics(Eigen::VectorXd const& v, double& rms, double& max) {
    // Eigen's maxCoeff() needs at least one entry, so an empty vector is answered with zeros.
    if (v.size() == 0) {
        rms = max = 0.0;
        return;
    }
    rms = std::sqrt(v.squaredNorm() / static_cast<double>(v.size()));
    max = v.cwiseAbs().maxCoeff();
}

void print_gradient(GradientResult const& result, Molecule const& molecule) {
    const int n = static_cast<int>(molecule.n_atoms());
    GradientResult filled;
    GradientResult const* r = &result;
    if (result.gradient_by_atom.rows() < n || result.gradient_by_atom.cols() != 3) {
        // The argument is const, so a missing table is built in a copy. A flat gradient of the
        // wrong size throws here, before any output.
        filled = result;
        filled.populate_gradient_by_atom(n);
        r = &filled;
    }
    const std::string rule(40, '=');
    std::cout << "\n" << rule << "\n";
    std::cout << "  Gradient Results (" << r->method << ")\n" << rule << "\n";
    std::cout << "Energy: " << std::fixed << std::setprecision(10) << r->energy << " Ha\n";
    std::cout << "Type:   " << (r->is_analytical ? "Analytical" : "Numerical") << "\n\n";
    std::cout << "Gradient by atom (Ha/bohr):\n";
    std::cout << "Atom     Element         X               Y               Z\n";
    std::cout << std::string(64, '-') << "\n";
    std::cout << std::scientific << std::setprecision(6);
    for (int i = 0; i < n; ++i) {
        std::cout << std::right << std::setw(4) << i + 1 << "     " << std::left << std::setw(2)
                  << report_symbol(molecule.atom(static_cast<std::size_t>(i)).atomic_number) << "       "
                  << std::right << std::setw(15) << r->gradient_by_atom(i, 0) << " " << std::setw(15)
                  << r->gradient_by_atom(i, 1) << " " << std::setw(15) << r->gradient_by_atom(i, 2) << "\n";
    }
    std::cout << "\nStatistics:\n" << std::scientific << std::setprecision(4);
    std::cout << "  RMS gradient: " << r->rms_gradient << " Ha/bohr\n";
    std::cout << "  Max gradient: " << r->max_gradient << " Ha/bohr\n\n";
    // Judged afresh from the flat gradient, not from the stored RMS and maximum printed above.
    std::cout << "Convergence:  " << (is_gradient_converged(r->gradient, 3e-4, 4.5e-4) ? "YES" : "NO") << "\n"
              << rule << "\n";
}

}  // namespace gradient
}  // namespace nivra
