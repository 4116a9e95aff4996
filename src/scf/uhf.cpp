/*
 * Supplies the spin-unrestricted pieces of an SCF calculation, with separate orbitals, densities
 * and Fock matrices for alpha and beta. The guess leaves densities for the first Fock build; after
 * that, densities come from the lowest occupied columns of each spin's orbitals. The Fock build
 * and the energy work on this shared state, so orbitals and densities have to be updated together.
 * The spin expectation value is computed separately from orbitals and an overlap passed in.
 */
#include "nivra/scf/uhf.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <stdexcept>
#include <utility>

#include "nivra/scf/sad_guess.hpp"

namespace nivra {

UHF::UHF(Molecule const& molecule_in, BasisSet const& basis_in,
         std::shared_ptr<IntegralEngine> engine_in, std::shared_ptr<PointGroup> point_group_in,
         std::shared_ptr<PetiteList> petite_list_in, int n_alpha_in, int n_beta_in,
         SCFConfig const& config_in)
    : BaseSCF(molecule_in, basis_in, std::move(engine_in), std::move(point_group_in),
              std::move(petite_list_in), n_alpha_in, n_beta_in, config_in) {
    if (n_alpha < n_beta) throw std::runtime_error("UHF Error: High spin assumption violated.");
    check_counts_match_molecule("UHF");
    spin_fock = SpinFockState(nbf);
}

UHF::~UHF() = default;

void UHF::initial_guess() {
    if (config.print_level > 0) std::cout << "  [UHF] Generating Initial Guess... ";
    Eigen::MatrixXd const P_sad = SADGuess::build(molecule, basis);
    // SADGuess::build returns an empty matrix when it finds no density, and control then falls
    // through to the GWH start.
    if (P_sad.rows() > 0 && P_sad.norm() > 1e-6) {
        P_alpha = 0.5 * P_sad;
        P_beta = 0.5 * P_sad;
        // A spin-symmetric start would stay spin-symmetric: tilt alpha so the
        // two spins can separate when their counts differ.
        if (n_alpha != n_beta)
            for (int d = 0; d < nbf; d += 2) P_alpha(d, d) *= 1.1;
        solve_fock(H_core, C_alpha, eps_alpha);
        solve_fock(H_core, C_beta, eps_beta);
        occ_alpha = smear_electrons(eps_alpha, n_alpha);
        occ_beta = smear_electrons(eps_beta, n_beta);
        // The first Fock build uses the SAD densities, not these orbitals.
        E_electronic = 0.0;
        return;
    }
    if (config.print_level > 0) std::cout << "Using GWH.\n";
    solve_fock(gwh_fock(), C_alpha, eps_alpha);
    // Only C_alpha has been solved for on this path, and update_densities also reads C_beta, so
    // this must come first.
    share_alpha_orbitals();
    update_densities();
    E_electronic = 0.0;
}

void UHF::update_densities() {
    // One electron in each of the first n_s orbitals of each spin.
    P_alpha = Eigen::MatrixXd::Zero(nbf, nbf);
    // Zeroing first leaves a valid nbf x nbf matrix for a spin without electrons.
    P_beta = Eigen::MatrixXd::Zero(nbf, nbf);
    if (n_alpha > 0)
        P_alpha.noalias() = C_alpha.leftCols(n_alpha) * C_alpha.leftCols(n_alpha).transpose();
    if (n_beta > 0)
        P_beta.noalias() = C_beta.leftCols(n_beta) * C_beta.leftCols(n_beta).transpose();
}

void UHF::build_fock_matrix() {
    // The densities are exactly the unit-weight projectors, so the occupied
    // columns are the exchange factors.
    Eigen::MatrixXd Xa, Xb;
    // In iteration 1 the densities may be the diagonal SAD ones, which the orbital columns do not
    // reproduce, so the factors stay empty.
    if (two_electron_mode() == TwoElectronMode::Factorised && iteration > 1) {
        Xa = C_alpha.leftCols(std::min<Eigen::Index>(n_alpha, C_alpha.cols()));
        Xb = C_beta.leftCols(std::min<Eigen::Index>(n_beta, C_beta.cols()));
    }
    build_spin_fock(spin_fock, Xa, Xb);
}

double UHF::compute_energy() { return spin_energy(); }

double UHF::compute_s2(Eigen::MatrixXd const& Ca, Eigen::MatrixXd const& Cb,
                       Eigen::MatrixXd const& S_ao) const {
    double const sz = 0.5 * static_cast<double>(n_alpha - n_beta);
    double const exact = sz * (sz + 1.0);
    // With one spin empty there is no overlap term, so this returns before the shape checks.
    if (n_alpha == 0 || n_beta == 0) return exact;
    if (Ca.cols() < n_alpha || Cb.cols() < n_beta || Ca.rows() != S_ao.rows() ||
        Cb.rows() != S_ao.rows() || S_ao.cols() != S_ao.rows())
        throw std::invalid_argument("UHF::compute_s2: need nbf x nbf S and at least n_alpha (" +
                                    std::to_string(n_alpha) + ") alpha and n_beta (" +
                                    std::to_string(n_beta) + ") beta orbital columns with nbf rows");
    Eigen::MatrixXd const O = Ca.leftCols(n_alpha).transpose() * S_ao * Cb.leftCols(n_beta);
    // For 2 alpha and 1 beta, exact is 0.75. A beta orbital lying wholly in the alpha space gives
    // a squared norm of 1 and a result of 0.75; a squared norm of 0.9 gives 0.85, the excess being
    // spin contamination.
    return exact + n_beta - O.squaredNorm();
}

}  // namespace nivra
