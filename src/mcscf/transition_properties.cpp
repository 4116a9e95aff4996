/*
 * Derives photophysical quantities for a transition from its energy in hartree and its dipole in
 * atomic units, then prints the transitions out of state 0 as a table. The energy and dipole must
 * be set before the derived fields are computed, and those fields before printing, since the table
 * reads the stored wavelength and oscillator strength and recomputes neither.
 */
#include "nivra/mcscf/transition_properties.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <string>

namespace nivra::mcscf {

namespace {
constexpr double kHartreeToWavenumber = 219474.6313632;
constexpr double kWavenumberToNm = 1e7;
// One absolute cutoff serves three tests in different units: a wavenumber, an energy in hartree
// and a dimensionless oscillator strength.
constexpr double kTiny = 1e-10;
constexpr double kTwoThirds = 0.6666666666666666;
constexpr double kFourAlphaCubed = 1.5543756349100944e-6;  // 4α³, α = 1/137.035999084
constexpr double kAtomicRateToPerSecond = 4.13413733e16;
constexpr double kHartreeToEv = 27.211386245988;
}  // namespace

void TransitionProperties::compute_derived_quantities() {
    double const dE = excitation_energy;
    double const adE = std::abs(dE);
    wavenumber_cm = dE * kHartreeToWavenumber;
    // The sign of the energy carries into the wavelength, and a near-zero gap gives 0 instead of a
    // division by zero. For dE = 0.1 the wavenumber is about 21947.5 and the wavelength about
    // 455.6 nm.
    wavelength_nm = std::abs(wavenumber_cm) > kTiny ? kWavenumberToNm / wavenumber_cm : 0.0;
    dipole_strength = transition_dipole.squaredNorm();
    oscillator_strength = adE * kTwoThirds * dipole_strength;
    // Spontaneous emission needs a positive gap, so a zero or negative one gives rate 0. With dE =
    // 0.1 and squared dipole 1.5 the rate is about 3.21e7 per second.
    einstein_A = dE > 0.0 ? adE * kFourAlphaCubed * adE * adE / 3.0 * dipole_strength *
                                kAtomicRateToPerSecond
                          : 0.0;
    if (adE > kTiny) {
        // Reads einstein_A, so it must follow that assignment; the guard keeps the cubed energy
        // out of the denominator when it nearly vanishes.
        einstein_B_abs = einstein_A / (4.0 * adE * adE * adE);
        einstein_B_em = einstein_B_abs;
    } else {
        einstein_B_abs = einstein_B_em = 0.0;
    }
}

Eigen::Vector3d compute_transition_dipole(Eigen::VectorXd const&, Eigen::VectorXd const&,
                                          Eigen::MatrixXd const&,
                                          std::vector<Eigen::MatrixXd> const&) {
    return Eigen::Vector3d::Zero();
}

double compute_oscillator_strength(double dE, Eigen::Vector3d const& mu) {
    return std::abs(dE) * kTwoThirds * (mu.x() * mu.x() + mu.y() * mu.y() + mu.z() * mu.z());
}

// Takes the squared norm of the dipole, not its length.
double compute_einstein_A(double dE, double mu2) {
    if (dE <= 0.0) return 0.0;
    return dE * kFourAlphaCubed * dE * dE / 3.0 * mu2 * kAtomicRateToPerSecond;
}

void print_spectrum(std::vector<std::vector<TransitionProperties>> const& table, double threshold) {
    std::ostream& os = std::cout;
    os << "\n"
       << "========================================\n"
       << "  Absorption Spectrum\n"
       << "========================================\n"
       << "Transition    Energy      Wavelength    f_osc       Intensity\n"
       << "              (eV)        (nm)                      (relative)\n"
       << std::string(64, '-') << "\n";
    if (table.empty() || table[0].empty()) return;
    auto const& row = table[0];
    double f_max = 0.0;
    // Starts at 1 because entry 0 is the state paired with itself.
    for (std::size_t j = 1; j < row.size(); ++j) f_max = std::max(f_max, row[j].oscillator_strength);
    auto line = [&](std::size_t j, double rel) {
        TransitionProperties const& t = row[j];
        os << "0 → " << j << "        " << std::fixed << std::setprecision(4) << std::setw(10)
           << t.excitation_energy * kHartreeToEv << "  " << std::setw(10) << t.wavelength_nm
           << "  " << std::scientific << std::setprecision(4) << std::setw(12)
           << t.oscillator_strength << "  " << std::fixed << std::setprecision(3)
           << std::setw(10) << rel << "\n";
    };
    if (f_max > kTiny) {
        for (std::size_t j = 1; j < row.size(); ++j) {
            // The threshold is a fraction of the strongest line: strengths 0.2 and 0.05 give 1.0
            // and 0.25, so a threshold of 0.3 keeps just the first.
            double const rel = row[j].oscillator_strength / f_max;
            if (rel >= threshold) line(j, rel);
        }
    } else if (threshold <= 0.0) {
        for (std::size_t j = 1; j < row.size(); ++j) line(j, 0.0);
    }
    os << "========================================\n\n";
}

}  // namespace nivra::mcscf
