#pragma once
// Unrestricted Hartree-Fock: alpha and beta electrons have their own orbitals,
// densities P_s = C_s,occ C_s,occ^T and Fock matrices
//   F_s = H_core + J[P_alpha + P_beta] - K[P_s].

#include <memory>

#include <Eigen/Dense>

#include "nivra/scf/base_scf.hpp"

#include "nivra/export.hpp"

namespace nivra {

class NIVRA_API UHF : public BaseSCF {
public:
    // n_alpha >= n_beta >= 0 electrons, chosen by the caller (the molecule's
    // charge and multiplicity are not consulted); n_alpha < n_beta throws
    // std::runtime_error, counts above the number of basis functions are
    // refused by compute(). point_group and petite_list may be null; with
    // symmetry the molecule and basis must be the group's aligned molecule and
    // a basis built on it. Equal counts converge to the restricted solution.
    UHF(Molecule const& molecule, BasisSet const& basis, std::shared_ptr<IntegralEngine> engine,
        std::shared_ptr<PointGroup> point_group, std::shared_ptr<PetiteList> petite_list,
        int n_alpha, int n_beta, SCFConfig const& config = SCFConfig());

    void initial_guess() override;
    void update_densities() override;
    void build_fock_matrix() override;
    double compute_energy() override;
    ~UHF() override;

    // <S^2> of the determinant of the first n_alpha columns of Ca and the
    // first n_beta columns of Cb (overlap matrix S): Sz(Sz+1) + n_beta - sum of
    // squared alpha-beta occupied overlaps. Reads only the electron counts.
    double compute_s2(Eigen::MatrixXd const& Ca, Eigen::MatrixXd const& Cb,
                      Eigen::MatrixXd const& S) const;

protected:
    SpinFockState spin_fock;
};

}  // namespace nivra
