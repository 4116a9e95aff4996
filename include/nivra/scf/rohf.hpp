#pragma once
// Restricted open-shell Hartree-Fock: one set of spatial orbitals for both
// spins; the first n_beta are doubly occupied, the next n_alpha - n_beta hold
// one alpha electron each. The spin Fock matrices are the unrestricted ones of
// the two spin densities; compute() couples them into one effective Fock
// matrix over the closed, open and virtual orbital spaces.

#include <memory>

#include <Eigen/Dense>

#include "nivra/scf/base_scf.hpp"

#include "nivra/export.hpp"

namespace nivra {

class NIVRA_API ROHF : public BaseSCF {
public:
    // n_alpha >= n_beta >= 0 electrons, chosen by the caller; n_alpha < n_beta
    // throws std::runtime_error, counts above the number of basis functions
    // are refused by compute(). With equal counts compute() runs a closed-shell
    // RHF on the molecule instead (whose own electron count then applies).
    ROHF(Molecule const& molecule, BasisSet const& basis, std::shared_ptr<IntegralEngine> engine,
         std::shared_ptr<PointGroup> point_group, std::shared_ptr<PetiteList> petite_list,
         int n_alpha, int n_beta, SCFConfig const& config = SCFConfig());

    void initial_guess() override;
    void update_densities() override;
    void build_fock_matrix() override;
    double compute_energy() override;
    ~ROHF() override;
    SCFResult compute() override;

protected:
    // The effective Fock matrix in the orbital basis from the spin Fock
    // matrices Fa, Fb (orbital basis) for nc closed and no open orbitals: the
    // spin average (Fa + Fb) / 2 everywhere except the closed-open coupling,
    // which takes Fb, and the open-virtual coupling, which takes Fa. No level
    // shifts: its lowest eigenvalues pick the occupied orbitals (aufbau).
    static Eigen::MatrixXd effective_fock(Eigen::MatrixXd const& Fa, Eigen::MatrixXd const& Fb,
                                          int nc, int no);
    // Rotates C_alpha (and C_beta) within the closed, open and virtual spaces
    // so that the effective Fock matrix of F_alpha, F_beta is diagonal inside
    // each; eps_alpha and eps_beta become those diagonals, ascending per space.
    void semicanonical_orbitals(int nc, int no);

    // Whole-electron occupations of C_alpha (shared with beta): the first
    // n_beta orbitals closed, the next n_alpha - n_beta open. Where a level of
    // orbitals closer than kDegenerate crosses one of those boundaries, its
    // components are ordered by their overlap with the reference density of
    // the space below the boundary (P_alpha_ref for the occupied, P_beta_ref
    // for the closed orbitals; an empty reference keeps the solver's order).
    void occupy_determinant(Eigen::MatrixXd const& P_alpha_ref, Eigen::MatrixXd const& P_beta_ref);
    static constexpr double kDegenerate = 1e-4;

    SpinFockState spin_fock;
};

}  // namespace nivra
