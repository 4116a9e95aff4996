#pragma once
// Closed-shell Hartree-Fock: one set of doubly occupied orbitals; P_alpha is
// the density of one spin and F = H_core + 2 J[P_alpha] - K[P_alpha].

#include <memory>

#include "nivra/scf/base_scf.hpp"

#include "nivra/export.hpp"

namespace nivra {

class NIVRA_API RHF : public BaseSCF {
public:
    // Electron count from the molecule's nuclear charges and net charge; an odd
    // count throws std::runtime_error. point_group and petite_list may be null
    // (no symmetry); with symmetry the molecule and basis set must be the
    // group's aligned molecule and a basis built on it.
    RHF(Molecule const& molecule, BasisSet const& basis, std::shared_ptr<IntegralEngine> engine,
        std::shared_ptr<PointGroup> point_group, std::shared_ptr<PetiteList> petite_list,
        SCFConfig const& config = SCFConfig());

    void initial_guess() override;
    void update_densities() override;
    void build_fock_matrix() override;
    double compute_energy() override;
    ~RHF() override;

protected:
    void build_fock_factorised(Eigen::MatrixXd const& dP, double m);

    Eigen::MatrixXd J_alpha_acc;   // accumulated 2 J of the factorised builds
    Eigen::MatrixXd G_alpha;       // accumulated 2 J - K
    Eigen::MatrixXd P_alpha_prev;  // density of the previous Fock build
};

}  // namespace nivra
