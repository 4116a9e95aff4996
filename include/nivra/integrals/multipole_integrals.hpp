#pragma once
// Electric dipole integrals <μ|(r − O)_c|ν>, c = x, y, z, in the engine's function order
// and normalisation. No electron-charge sign is applied: the electronic dipole moment of
// a density P is −Σ P_μν D_c(μ, ν).

#include <array>
#include <vector>

#include <Eigen/Dense>

#include "nivra/integrals/integral_engine.hpp"

namespace nivra {
namespace integrals {

// Three nbf × nbf symmetric matrices (x, y, z) about the given origin (bohr).
std::vector<Eigen::MatrixXd> dipole_integrals(IntegralEngine const& engine,
                                              std::array<double, 3> const& origin = {0.0, 0.0, 0.0});

// Σ_A Z_A (R_A − O): the nuclear dipole moment about the origin (ghost atoms add nothing).
Eigen::Vector3d nuclear_dipole(Molecule const& molecule,
                               std::array<double, 3> const& origin = {0.0, 0.0, 0.0});

}  // namespace integrals
}  // namespace nivra
