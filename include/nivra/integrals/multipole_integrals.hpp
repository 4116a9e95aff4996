#pragma once
// Electric dipole and quadrupole (second-moment) integrals about an origin O, in the engine's
// function order and normalisation. Dipole: <μ|(r − O)_c|ν>, c = x, y, z. No electron-charge
// sign is applied: the electronic dipole moment of a density P is −Σ P_μν D_c(μ, ν).

#include <array>
#include <vector>

#include <Eigen/Dense>

#include "nivra/integrals/integral_engine.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace integrals {

// Three nbf × nbf symmetric matrices (x, y, z) about the given origin (bohr).
NIVRA_API std::vector<Eigen::MatrixXd> dipole_integrals(IntegralEngine const& engine,
                                                        std::array<double, 3> const& origin = {0.0, 0.0, 0.0});

// Σ_A Z_A (R_A − O): the nuclear dipole moment about the origin (ghost atoms add nothing).
NIVRA_API Eigen::Vector3d nuclear_dipole(Molecule const& molecule,
                                         std::array<double, 3> const& origin = {0.0, 0.0, 0.0});

// Second-moment integrals <μ|(r − O)_a (r − O)_b|ν>, six nbf × nbf symmetric matrices in the
// order xx, xy, xz, yy, yz, zz.
NIVRA_API std::vector<Eigen::MatrixXd> quadrupole_integrals(IntegralEngine const& engine,
                                                            std::array<double, 3> const& origin = {0.0, 0.0, 0.0});

// Σ_A Z_A (R_A − O)_a (R_A − O)_b (ghost atoms add nothing).
NIVRA_API Eigen::Matrix3d nuclear_quadrupole(Molecule const& molecule,
                                             std::array<double, 3> const& origin = {0.0, 0.0, 0.0});

// Cartesian (not traceless) quadrupole moment Θ_ab = Σ_A Z_A R_a R_b − Σ P_μν <μ|r_a r_b|ν>
// of nuclei and electrons of the AO density P (both spins) about the origin, e·bohr²; Q from
// quadrupole_integrals at the same origin. The traceless form is Θ − tr(Θ)/3 · 1.
NIVRA_API Eigen::Matrix3d quadrupole_moment(Eigen::MatrixXd const& P, std::vector<Eigen::MatrixXd> const& Q,
                                            Molecule const& molecule,
                                            std::array<double, 3> const& origin = {0.0, 0.0, 0.0});

}  // namespace integrals
}  // namespace nivra
