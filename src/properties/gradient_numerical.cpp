/*
 * Differentiates an energy with respect to the nuclear coordinates by finite differences.
 * NumericalGradient knows only a callable from molecule to energy; the RHF and UHF functors supply
 * one that moves the basis along with the atoms and runs a new SCF. compute() evaluates the
 * undisplaced energy first, lends it to compute_component() through reference_energy while the
 * loop runs, then fills in statistics and the per-atom table. The two driver functions at the end
 * select central differences and relabel the result.
 */
#include "nivra/properties/gradient_numerical.hpp"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "nivra/scf/rhf.hpp"
#include "nivra/scf/uhf.hpp"

namespace nivra {
namespace gradient {

namespace {

const std::string kRule(40, '=');
constexpr char kAxes[3] = {'x', 'y', 'z'};

// A run that missed convergence still delivers its energy. The only sign is the warning on stderr,
// and the difference quotient goes on with that value.
double converged_energy(SCFResult const& result) {
    if (!result.converged) std::cerr << "Warning: SCF did not converge at displaced geometry\n";
    return result.energy_total;
}

}  // namespace

NumericalGradient::NumericalGradient(std::function<double(Molecule const&)> energy, double delta, bool central)
    : energy(std::move(energy)), delta(delta), central(central) {
    // The step becomes a divisor in compute_component(), so zero has to be stopped before any
    // energy is computed.
    if (delta <= 0.0) throw std::invalid_argument("Delta must be positive");
}

// Builds a shifted copy and leaves the input untouched. Atom order must stay the same, because
// recentre_basis() finds the atom of a shell by its index.
Molecule NumericalGradient::displace_coordinate(Molecule const& molecule, int atom, int coord, double d) const {
    if (atom < 0 || static_cast<std::size_t>(atom) >= molecule.n_atoms())
        throw std::out_of_range("Atom index out of range");
    if (coord < 0 || coord > 2) throw std::out_of_range("Coordinate index must be 0, 1, or 2");
    Molecule moved(molecule.charge(), molecule.multiplicity());
    for (std::size_t i = 0; i < molecule.n_atoms(); ++i) {
        Atom a = molecule.atom(i);
        if (static_cast<int>(i) == atom) {
            if (coord == 0) a.x += d;
            if (coord == 1) a.y += d;
            if (coord == 2) a.z += d;
        }
        moved.add_atom(a.atomic_number, a.x, a.y, a.z);
    }
    return moved;
}

double NumericalGradient::compute_component(Molecule const& molecule, int atom, int coord) {
    const double h = delta;
    // The central form cancels the even-order error terms at the price of two displaced energies.
    // For E = x^3 at x = 1 with h = 0.1 it gives (1.331 - 0.729) / 0.2 = 3.01, the forward form
    // 3.31; the exact slope is 3.
    if (central) {
        const Molecule plus = displace_coordinate(molecule, atom, coord, h);
        const Molecule minus = displace_coordinate(molecule, atom, coord, -h);
        const double e_plus = energy(plus);
        const double e_minus = energy(minus);
        return (e_plus - e_minus) / (2.0 * h);
    }
    const Molecule plus = displace_coordinate(molecule, atom, coord, h);
    // Within compute() the base energy is already stored, so it is not recomputed for each
    // coordinate. A call from elsewhere finds the slot empty and evaluates it here.
    const double e_ref = reference_energy ? *reference_energy : energy(molecule);
    return (energy(plus) - e_ref) / h;
}

GradientResult NumericalGradient::compute(Molecule const& molecule) {
    const int n = static_cast<int>(molecule.n_atoms());
    std::cout << "\n" << kRule << "\n  Numerical Gradient Calculation\n" << kRule << "\n";
    std::cout << "Method:     " << (central ? "Central" : "Forward") << " difference\n";
    std::cout << "Step size:  " << delta << " au (" << 0.529177 * delta << " Å)\n";
    std::cout << "Atoms:      " << n << "\n";
    std::cout << "Evaluations:" << (central ? 6 * n : 3 * n + 1) << "\n";
    std::cout << kRule << "\n\n";

    // Needed in central mode too, since it is reported as the energy of the result.
    const double e_ref = energy(molecule);
    std::cout << "Reference energy: " << std::fixed << std::setprecision(10) << e_ref << " Ha\n\n";
    std::cout << "Computing gradient components...\n";
    std::cout << "Atom  Coord      dE/dR (Ha/bohr)\n" << std::string(36, '-') << "\n";

    struct ReferenceScope {  // the reference belongs to this call only, also when it throws
        std::optional<double>& slot;
        ~ReferenceScope() { slot.reset(); }
    } scope{reference_energy};
    // A value left behind would serve as the base energy of a later compute_component() call on
    // another geometry.
    reference_energy = e_ref;

    Eigen::VectorXd g(3 * n);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            // Coordinates run fastest: y of the second atom (i = 1, k = 1) lands at index 4.
            g[3 * i + k] = compute_component(molecule, i, k);
            std::cout << std::right << std::setw(4) << i + 1 << "  " << kAxes[k] << "    " << std::scientific
                      << std::setprecision(10) << std::setw(18) << g[3 * i + k] << "\n";
        }

    GradientResult result;
    gradient_statistics(g, result.rms_gradient, result.max_gradient);
    std::cout << "\nGradient statistics:\n" << std::scientific << std::setprecision(4);
    std::cout << "  RMS gradient: " << result.rms_gradient << " Ha/bohr\n";
    std::cout << "  Max gradient: " << result.max_gradient << " Ha/bohr\n";
    std::cout << "  Norm:         " << g.norm() << " Ha/bohr\n\n";
    // Moving empties g, so the statistics and the norm have to be taken above.
    // populate_gradient_by_atom() reads result.gradient and must follow.
    result.gradient = std::move(g);
    result.energy = e_ref;
    result.method = "Numerical";
    result.is_analytical = false;
    result.populate_gradient_by_atom(n);
    return result;
}

// A shell stores its own position beside the atom index. Without this update the functions would
// stay at the old geometry while the nuclei move.
BasisSet recentre_basis(BasisSet const& basis, Molecule const& molecule) {
    BasisSet moved;
    moved.set_spherical(basis.spherical());
    for (std::size_t s = 0; s < basis.n_shells(); ++s) {
        Shell sh = basis.shell(s);
        if (sh.center < 0 || static_cast<std::size_t>(sh.center) >= molecule.n_atoms())
            throw std::invalid_argument("recentre_basis: shell " + std::to_string(s) + " belongs to no atom");
        sh.center_pos = molecule.atom(static_cast<std::size_t>(sh.center)).position();
        moved.add_shell(sh);
    }
    return moved;
}

SCFConfig fixed_scf_settings() {
    SCFConfig c;
    c.max_iterations = 100;
    // Energy noise is divided by the step: with central differences and a step of 0.001, an error
    // of 1e-10 in one energy becomes 5e-8 in the derivative.
    c.energy_threshold = 1e-10;
    c.density_threshold = 1e-8;
    c.print_level = 0;
    c.diis_threshold = 0.01;
    c.diis_max_vectors = 8;
    c.scf_type = "direct";
    c.eri_method = "exact";
    c.df_threshold = 1e-10;
    c.cholesky_threshold = 1e-9;
    c.use_df = false;
    c.aux_basis_name = "cc-pVDZ-JKFIT";
    return c;
}

// Basis and integral engine are rebuilt on every call because the integrals depend on the shell
// centers.
double rhf_displaced_energy::operator()(Molecule const& displaced) const {
    const BasisSet moved = recentre_basis(basis, displaced);
    auto engine = std::make_shared<IntegralEngine>(displaced, moved);
    RHF scf(displaced, moved, engine, nullptr, nullptr, settings);
    return converged_energy(scf.compute());
}

// The spin occupations are fixed when the functor is built, so every displaced point uses the same
// electron counts.
double uhf_displaced_energy::operator()(Molecule const& displaced) const {
    const BasisSet moved = recentre_basis(basis, displaced);
    auto engine = std::make_shared<IntegralEngine>(displaced, moved);
    UHF scf(displaced, moved, engine, nullptr, nullptr, n_alpha, n_beta, settings);
    return converged_energy(scf.compute());
}

GradientResult compute_rhf_gradient_numerical(Molecule const& molecule, BasisSet const& basis,
                                              std::shared_ptr<IntegralEngine>, int, SCFConfig const& settings,
                                              double step) {
    NumericalGradient numerical(rhf_displaced_energy{basis, settings}, step, true);
    GradientResult result = numerical.compute(molecule);
    result.method = "RHF (numerical)";
    return result;
}

// Solves n_alpha + n_beta = n_e and n_alpha - n_beta = multiplicity - 1. Ten electrons with one
// removed and multiplicity 2 give (9 + 2 - 1) / 2 = 5 and (9 - 2 + 1) / 2 = 4.
std::pair<int, int> uhf_occupations(Molecule const& molecule, int removed_electrons, int multiplicity) {
    const int n_e = molecule.total_nuclear_charge() - molecule.charge() - removed_electrons;
    // n_e and 2S + 1 of one species always differ in parity.
    if ((n_e + multiplicity) % 2 == 0)
        throw std::invalid_argument("UHF gradient: multiplicity incompatible with electron count");
    return {(n_e + multiplicity - 1) / 2, (n_e - multiplicity + 1) / 2};
}

GradientResult compute_uhf_gradient_numerical(Molecule const& molecule, BasisSet const& basis,
                                              std::shared_ptr<IntegralEngine>, int removed_electrons,
                                              int multiplicity, SCFConfig const& settings, double step) {
    // An impossible multiplicity throws here, before the first SCF run.
    const auto [n_alpha, n_beta] = uhf_occupations(molecule, removed_electrons, multiplicity);
    NumericalGradient numerical(uhf_displaced_energy{basis, settings, n_alpha, n_beta}, step, true);
    GradientResult result = numerical.compute(molecule);
    result.method = "UHF (numerical)";
    return result;
}

}  // namespace gradient
}  // namespace nivra
