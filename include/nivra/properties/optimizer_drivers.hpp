#pragma once
// One-call RHF and UHF geometry optimisations on analytical gradients (SCF settings of
// fixed_scf_settings()). The named basis set is read once for the starting geometry; every
// later geometry re-centres those shells. The central-difference callbacks (1e-5 bohr) stay
// for callers who want them: GeometryOptimizer(rhf_numerical_gradient_callback{...}, config).

#include <string>

#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/properties/gradient_result.hpp"
#include "nivra/properties/optimizer.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace gradient {

// Gradient functions: own the basis name and the basis read for it. The drivers use the
// analytical pair; the numerical pair costs 6N + 1 SCF runs per gradient.
struct NIVRA_API rhf_analytical_gradient_callback {
    std::string basis_name;
    BasisSet basis;
    GradientResult operator()(Molecule const& current) const;
};

struct NIVRA_API uhf_analytical_gradient_callback {
    std::string basis_name;
    BasisSet basis;
    int removed_electrons;
    int multiplicity;
    GradientResult operator()(Molecule const& current) const;
};

struct NIVRA_API rhf_numerical_gradient_callback {
    std::string basis_name;
    BasisSet basis;
    GradientResult operator()(Molecule const& current) const;
};

struct NIVRA_API uhf_numerical_gradient_callback {
    std::string basis_name;
    BasisSet basis;
    int removed_electrons;
    int multiplicity;
    GradientResult operator()(Molecule const& current) const;
};

NIVRA_API OptResult optimize_rhf(Molecule const& molecule, std::string const& basis_name, OptConfig const& config);
// a electrons are removed from the neutral-minus-charge count, m is the spin multiplicity; a
// multiplicity whose parity does not fit the electron count throws std::invalid_argument
// "UHF gradient: multiplicity incompatible with electron count" before anything is computed.
NIVRA_API OptResult optimize_uhf(Molecule const& molecule, std::string const& basis_name, int a, int m,
                                 OptConfig const& config);

}  // namespace gradient
}  // namespace nivra
