#pragma once
// Analytical nuclear gradients of RHF and UHF energies from derivative integrals:
//   dE/dx = sum P h^x + 1/2 sum (Pt Pt - Pa Pa - Pb Pb)(mn|ls)^x - sum W S^x + V_nn^x,
// with the energy-weighted density W = sum_i eps_i C_i C_i^T over the occupied spin orbitals
// (2 sum_i eps_i C_i C_i^T for a closed shell). The SCF result must be converged tightly:
// the formula holds at the stationary point only.

#include <memory>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/properties/gradient_result.hpp"
#include "nivra/scf/scf_records.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace gradient {

// d/dR(atom, coord) of the overlap and core-Hamiltonian matrices (nbf x nbf) of the basis on
// the molecule, and 1/2 sum (P P - 1/2 P P)(mn|ls)^x for a closed-shell density P. Out of
// range: std::out_of_range "Atom index out of range" / "Coordinate index must be 0, 1, or 2".
// Each call builds its own integral engine (which marks the process-wide repulsion tensor
// stale); with an engine at hand the integrals:: functions of derivative_integrals.hpp avoid that.
NIVRA_API Eigen::MatrixXd compute_overlap_derivative(BasisSet const& basis, Molecule const& molecule, int atom, int coord);
NIVRA_API Eigen::MatrixXd compute_core_hamiltonian_derivative(BasisSet const& basis, Molecule const& molecule, int atom,
                                                              int coord);
NIVRA_API double compute_eri_derivative_contribution(BasisSet const& basis, Molecule const& molecule,
                                                     Eigen::MatrixXd const& density, int atom, int coord);

class NIVRA_API RHFAnalyticalGradient {
public:
    // Keeps references to molecule and basis (they must outlive the object); P = 2 C_occ C_occ^T
    // and W = 2 C_occ diag(eps_occ) C_occ^T from the result.
    RHFAnalyticalGradient(Molecule const& molecule, BasisSet const& basis, std::shared_ptr<IntegralEngine> engine,
                          SCFResult const& scf_result);

    // All components in one pass (one OpenMP sweep over the repulsion-integral quartets),
    // with the report on std::cout.
    GradientResult compute();
    Eigen::Vector3d compute_atom_gradient(int atom);
    Eigen::Vector3d compute_nuclear_gradient(int atom);
    Eigen::Vector3d compute_electronic_gradient(int atom);

    Eigen::MatrixXd const& density() const { return P; }
    Eigen::MatrixXd const& energy_weighted_density() const { return W; }

private:
    Molecule const& molecule;
    BasisSet const& basis;
    std::shared_ptr<IntegralEngine> engine;
    SCFResult scf_result;
    Eigen::MatrixXd P;
    Eigen::MatrixXd W;
};

class NIVRA_API UHFAnalyticalGradient {
public:
    // P_s = C_s,occ C_s,occ^T and W_s = C_s,occ diag(eps_s,occ) C_s,occ^T for both spins.
    UHFAnalyticalGradient(Molecule const& molecule, BasisSet const& basis, std::shared_ptr<IntegralEngine> engine,
                          SCFResult const& scf_result);

    GradientResult compute();
    Eigen::Vector3d compute_atom_gradient(int atom);
    Eigen::Vector3d compute_nuclear_gradient(int atom);
    Eigen::Vector3d compute_electronic_gradient(int atom);

private:
    Molecule const& molecule;
    BasisSet const& basis;
    std::shared_ptr<IntegralEngine> engine;
    SCFResult scf_result;
    Eigen::MatrixXd P_alpha;
    Eigen::MatrixXd P_beta;
    Eigen::MatrixXd W_alpha;
    Eigen::MatrixXd W_beta;
};

// Simplified response matrices: -P M P with P the occupied projector of Cmo (2 C_occ C_occ^T
// for RHF, C_s,occ C_s,occ^T per spin for UHF). They are not a coupled-perturbed solution;
// warnings on std::cerr say so. Orbital energies and the last matrix are not read.
NIVRA_API Eigen::MatrixXd compute_z_vector_rhf(Eigen::MatrixXd const& Cmo, Eigen::VectorXd const& orbital_energies, int n_occ,
                                               Eigen::MatrixXd const& M, Eigen::MatrixXd const& unused);
NIVRA_API std::pair<Eigen::MatrixXd, Eigen::MatrixXd> compute_z_vector_uhf(
              Eigen::MatrixXd const& Cmo_alpha, Eigen::MatrixXd const& Cmo_beta, Eigen::VectorXd const& eps_alpha,
              Eigen::VectorXd const& eps_beta, int n_alpha, int n_beta, Eigen::MatrixXd const& M_alpha,
              Eigen::MatrixXd const& M_beta, Eigen::MatrixXd const& unused);

// SCF without symmetry, then the analytical gradient ("WARNING: SCF did not converge" on
// std::cerr when the run did not converge; the result is used anyway).
NIVRA_API GradientResult compute_rhf_gradient_analytical(Molecule const& molecule, BasisSet const& basis,
                                                         std::shared_ptr<IntegralEngine> engine, SCFConfig const& config);
NIVRA_API GradientResult compute_uhf_gradient_analytical(Molecule const& molecule, BasisSet const& basis,
                                                         std::shared_ptr<IntegralEngine> engine, int n_alpha, int n_beta,
                                                         SCFConfig const& config);

// Analytical against central-difference RHF gradient (step in bohr); prints the comparison
// and returns the largest difference, or -1.0 for a method other than "RHF".
NIVRA_API double validate_analytical_gradient(Molecule const& molecule, BasisSet const& basis, std::string const& method,
                                              double step);

}  // namespace gradient
}  // namespace nivra
