#pragma once
// First derivatives of the integrals with respect to nuclear coordinates, in the engine's
// function order and normalisation.
//
// The one-electron derivatives are built from l+1 and l-1 shells: for a primitive
// x^lx y^ly z^lz exp(-a r^2) centred at A,
//   d/dA_x = 2a x^(lx+1) ... - lx x^(lx-1) ...,
// evaluated as Cartesian integrals and turned into solid harmonics with the same
// coefficients the plain integrals use. The derivative with respect to the position of an
// attracting nucleus C follows from translational invariance of <i|1/|r-C||j>:
//   d/dC = -(d/dA_i + d/dA_j).
// The repulsion derivatives come from libint2's first-derivative four-centre integrals.
//
// Atoms are the engine's molecule's atoms; a shell belongs to the atom the engine placed it
// on. Shells above g throw std::runtime_error
// "Analytical gradient: angular momentum above g not supported".

#include <Eigen/Dense>

#include "nivra/integrals/integral_engine.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace integrals {

// d/dR(atom, coord) of the engine's overlap, kinetic, nuclear-attraction and core-Hamiltonian
// matrices (nbf x nbf, symmetric). coord 0, 1, 2 = x, y, z. std::out_of_range
// "Atom index out of range" / "Coordinate index must be 0, 1, or 2".
NIVRA_API Eigen::MatrixXd overlap_derivative(IntegralEngine const& engine, int atom, int coord);
NIVRA_API Eigen::MatrixXd kinetic_derivative(IntegralEngine const& engine, int atom, int coord);
NIVRA_API Eigen::MatrixXd nuclear_derivative(IntegralEngine const& engine, int atom, int coord);
NIVRA_API Eigen::MatrixXd core_hamiltonian_derivative(IntegralEngine const& engine, int atom, int coord);

// All 3N components (atom-major) of  sum P h^x - sum W S^x  for a total density P and an
// energy-weighted density W (both nbf x nbf, symmetric).
NIVRA_API Eigen::VectorXd one_electron_gradient(IntegralEngine const& engine, Eigen::MatrixXd const& P,
                                                Eigen::MatrixXd const& W);

// All 3N components of the derivative of
//   E2 = 1/2 sum [ Pt_mn Pt_ls - Pa_ml Pa_ns - Pb_ml Pb_ns ] (mn|ls),   Pt = Pa + Pb,
// in one OpenMP pass over the shell quartets of eight-fold symmetry (dynamic over bra
// pairs, one libint2 engine and one accumulator per thread). Quartets whose Schwarz bound
// Q(i,j) Q(k,l) (shell x shell, from integrals::Screening) times the largest density factor
// is below 1e-14 are skipped. For a closed shell pass Pa = Pb = P/2.
NIVRA_API Eigen::VectorXd two_electron_gradient(IntegralEngine const& engine, Eigen::MatrixXd const& P_alpha,
                                                Eigen::MatrixXd const& P_beta, Eigen::MatrixXd const& schwarz);

}  // namespace integrals
}  // namespace nivra
