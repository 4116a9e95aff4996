/*
 * Feeds nuclear gradients to the geometry optimizer. Each callback moves its stored basis set onto
 * the trial geometry, builds a new integral engine for that pair and passes both to an analytical
 * or numerical gradient routine under the same fixed SCF settings. The optimize functions
 * construct the basis once at the starting geometry, and GeometryOptimizer then works through an
 * analytical callback.
 */
#include "nivra/properties/optimizer_drivers.hpp"

#include <memory>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/properties/gradient_analytical.hpp"
#include "nivra/properties/gradient_numerical.hpp"

namespace nivra {
namespace gradient {

namespace {
constexpr double kStep = 1e-5;  // bohr
// Relative path, so it resolves against the process's working directory.
const char* const kBasisDir = "data/basis";
}  // namespace

GradientResult rhf_analytical_gradient_callback::operator()(Molecule const& current) const {
    const BasisSet moved = recentre_basis(basis, current);
    // Integrals depend on the nuclear positions, so an engine kept from an earlier geometry would
    // not fit the moved basis.
    auto engine = std::make_shared<IntegralEngine>(current, moved);
    return compute_rhf_gradient_analytical(current, moved, engine, fixed_scf_settings());
}

GradientResult uhf_analytical_gradient_callback::operator()(Molecule const& current) const {
    const BasisSet moved = recentre_basis(basis, current);
    auto engine = std::make_shared<IntegralEngine>(current, moved);
    const auto [n_alpha, n_beta] = uhf_occupations(current, removed_electrons, multiplicity);
    return compute_uhf_gradient_analytical(current, moved, engine, n_alpha, n_beta, fixed_scf_settings());
}

GradientResult rhf_numerical_gradient_callback::operator()(Molecule const& current) const {
    const BasisSet moved = recentre_basis(basis, current);
    auto engine = std::make_shared<IntegralEngine>(current, moved);
    // The 0 takes the place where the UHF version passes removed_electrons.
    return compute_rhf_gradient_numerical(current, moved, engine, 0, fixed_scf_settings(), kStep);
}

GradientResult uhf_numerical_gradient_callback::operator()(Molecule const& current) const {
    const BasisSet moved = recentre_basis(basis, current);
    auto engine = std::make_shared<IntegralEngine>(current, moved);
    return compute_uhf_gradient_numerical(current, moved, engine, removed_electrons, multiplicity,
                                          fixed_scf_settings(), kStep);
}

OptResult optimize_rhf(Molecule const& molecule, std::string const& basis_name, OptConfig const& config) {
    rhf_analytical_gradient_callback callback{basis_name, BasisSet(basis_name, molecule, kBasisDir)};
    GeometryOptimizer optimizer(callback, config);
    return optimizer.optimize(molecule);
}

OptResult optimize_uhf(Molecule const& molecule, std::string const& basis_name, int a, int m,
                       OptConfig const& config) {
    // The returned counts are dropped here; the callback derives them again from the current
    // molecule at every geometry.
    uhf_occupations(molecule, a, m);
    uhf_analytical_gradient_callback callback{basis_name, BasisSet(basis_name, molecule, kBasisDir), a, m};
    GeometryOptimizer optimizer(callback, config);
    return optimizer.optimize(molecule);
}

}  // namespace gradient
}  // namespace nivra
