#pragma once
// Settings of one Hartree-Fock run and the record every SCF driver hands over
// to the post-SCF methods.

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "nivra/export.hpp"
#include "nivra/integrals/two_electron_source.hpp"

namespace nivra {

struct NIVRA_API SCFConfig {
    int max_iterations = 100;
    double energy_threshold = 1e-10;   // Hartree
    double density_threshold = 1e-8;   // Frobenius norm of the density change / nbf
    int print_level = 1;               // > 0 prints progress and the final block
    double diis_threshold = 0.01;      // kept for compatibility; no run reads it
    int diis_max_vectors = 8;
    std::string scf_type = "direct";   // "incore" or "direct"
    std::string eri_method = "exact";  // "cholesky" selects Cholesky vectors
    double df_threshold = 1e-10;       // eigenvalue cut-off of the fitting metric
    double cholesky_threshold = 1e-9;
    bool use_df = false;
    std::string aux_basis_name = "cc-pVDZ-JKFIT";
};

struct NIVRA_API SCFResult {
    double energy_total = 0.0;       // electronic + nuclear repulsion
    double energy_electronic = 0.0;
    double energy_nuclear = 0.0;
    int iterations = 0;              // max_iterations + 1 when not converged
    bool converged = false;

    Eigen::MatrixXd C_alpha;         // one orbital per column, ascending energy
    Eigen::MatrixXd C_beta;
    Eigen::MatrixXd P_alpha;         // per-spin densities
    Eigen::MatrixXd P_beta;
    Eigen::MatrixXd F_alpha;
    Eigen::MatrixXd F_beta;
    Eigen::VectorXd orbital_energies_alpha;
    Eigen::VectorXd orbital_energies_beta;
    std::vector<int> mo_irreps_alpha;  // 3-bit irrep labels, all 0 without symmetry
    std::vector<int> mo_irreps_beta;

    int n_occ_alpha = 0;
    int n_occ_beta = 0;

    // Three-index factor of the repulsion integrals used by the run (Cholesky
    // vectors or the density-fitting factor), row p*nbf + q; empty otherwise.
    Eigen::MatrixXd L_mat;
    // The run's repulsion integrals (sharing the SCF's factor, or its engine); empty in a
    // record built by hand. The MP2 family, OMP2 and the multiconfigurational methods read
    // their integrals from it when it is set.
    integrals::TwoElectronSource two_electron_source;

    int n_mo = 0;  // orbitals (columns of C): nbf minus the linearly dependent directions dropped
};

}  // namespace nivra
