#pragma once
// Finite-difference nuclear gradients of any energy function of a molecule, and the RHF and
// UHF drivers whose every displaced geometry gets its own integral engine and SCF run.

#include <functional>
#include <memory>
#include <optional>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/properties/gradient_result.hpp"
#include "nivra/scf/scf_records.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace gradient {

class NIVRA_API NumericalGradient {
public:
    // delta in bohr; delta <= 0 throws std::invalid_argument "Delta must be positive".
    NumericalGradient(std::function<double(Molecule const&)> energy, double delta, bool central);

    // Copy of the molecule with coordinate coord of atom moved by delta. std::out_of_range
    // "Atom index out of range" (tested first) or "Coordinate index must be 0, 1, or 2".
    Molecule displace_coordinate(Molecule const& molecule, int atom, int coord, double delta) const;
    // dE/dR of one coordinate. Forward differences use the reference energy of the compute()
    // in progress; called on its own, the component evaluates that energy itself.
    double compute_component(Molecule const& molecule, int atom, int coord);
    // All 3N components with the report on std::cout: 6N + 1 energies (central) or 3N + 1
    // (forward). Label "Numerical".
    GradientResult compute(Molecule const& molecule);

private:
    std::function<double(Molecule const&)> energy;
    double delta;
    bool central;
    std::optional<double> reference_energy;  // set only while compute() runs
};

// The basis set with every shell moved onto the position its atom (Shell::center) has in
// molecule; no file is read. std::invalid_argument for a shell whose atom is not in molecule.
NIVRA_API BasisSet recentre_basis(BasisSet const& basis, Molecule const& molecule);

// The SCF settings of the gradient drivers: the defaults of SCFConfig with print_level 0.
NIVRA_API SCFConfig fixed_scf_settings();

// Energy functions of displaced geometries: the caller's basis set re-centred on the
// displaced atoms, a fresh engine, an SCF run without symmetry ("Warning: SCF did not
// converge at displaced geometry" on std::cerr when it does not converge), its total energy.
// They keep references to the basis set and the settings.
struct NIVRA_API rhf_displaced_energy {
    BasisSet const& basis;
    SCFConfig const& settings;
    double operator()(Molecule const& displaced) const;
};

struct NIVRA_API uhf_displaced_energy {
    BasisSet const& basis;
    SCFConfig const& settings;
    int n_alpha;
    int n_beta;
    double operator()(Molecule const& displaced) const;
};

// Central differences of RHF energies; the engine and the int are not used. "RHF (numerical)".
NIVRA_API GradientResult compute_rhf_gradient_numerical(Molecule const& molecule, BasisSet const& basis,
                                                        std::shared_ptr<IntegralEngine> engine, int unused,
                                                        SCFConfig const& settings, double step);
// Central differences of UHF energies with n_e = Z - charge - removed electrons and the spin
// multiplicity: n_alpha = (n_e + m - 1) / 2, n_beta = (n_e - m + 1) / 2. A multiplicity whose
// parity does not fit n_e throws std::invalid_argument
// "UHF gradient: multiplicity incompatible with electron count". "UHF (numerical)".
NIVRA_API GradientResult compute_uhf_gradient_numerical(Molecule const& molecule, BasisSet const& basis,
                                                        std::shared_ptr<IntegralEngine> engine, int removed_electrons,
                                                        int multiplicity, SCFConfig const& settings, double step);

// The alpha and beta counts above, after the parity check.
NIVRA_API std::pair<int, int> uhf_occupations(Molecule const& molecule, int removed_electrons, int multiplicity);

}  // namespace gradient
}  // namespace nivra
