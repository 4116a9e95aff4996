#include "nivra/scf/rohf.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "nivra/scf/diis.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/sad_guess.hpp"

namespace nivra {

ROHF::ROHF(Molecule const& molecule_in, BasisSet const& basis_in,
           std::shared_ptr<IntegralEngine> engine_in, std::shared_ptr<PointGroup> point_group_in,
           std::shared_ptr<PetiteList> petite_list_in, int n_alpha_in, int n_beta_in,
           SCFConfig const& config_in)
    : BaseSCF(molecule_in, basis_in, std::move(engine_in), std::move(point_group_in),
              std::move(petite_list_in), n_alpha_in, n_beta_in, config_in) {
    if (n_alpha < n_beta) throw std::runtime_error("ROHF Error: Alpha must be >= Beta.");
    spin_fock = SpinFockState(nbf);
}

ROHF::~ROHF() = default;

void ROHF::initial_guess() {
    if (config.print_level > 0) std::cout << "  [ROHF] Generating Initial Guess... ";
    Eigen::MatrixXd const P_sad = SADGuess::build(molecule, basis);
    if (P_sad.rows() > 0 && P_sad.norm() > 1e-6) {
        if (config.print_level > 0) std::cout << "Using SAD.\n";
        P_alpha = 0.5 * P_sad;
        P_beta = 0.5 * P_sad;
        solve_fock(H_core, C_alpha, eps_alpha);
        share_alpha_orbitals();
        // The first Fock build uses the SAD densities, not these orbitals.
        E_electronic = 0.0;
        return;
    }
    solve_fock(gwh_fock(), C_alpha, eps_alpha);
    share_alpha_orbitals();
    update_densities();
    E_electronic = 0.0;
}

void ROHF::update_densities() {
    // Both spins live in the orbitals of C_alpha.
    P_alpha = Eigen::MatrixXd::Zero(nbf, nbf);
    P_beta = Eigen::MatrixXd::Zero(nbf, nbf);
    if (occ_alpha.size() == nbf) {
        for (int i = 0; i < nbf; ++i) {
            if (occ_alpha(i) > 1e-12)
                P_alpha.noalias() += occ_alpha(i) * C_alpha.col(i) * C_alpha.col(i).transpose();
            if (occ_beta.size() == nbf && occ_beta(i) > 1e-12)
                P_beta.noalias() += occ_beta(i) * C_alpha.col(i) * C_alpha.col(i).transpose();
        }
    } else {
        if (n_alpha > 0)
            P_alpha.noalias() = C_alpha.leftCols(n_alpha) * C_alpha.leftCols(n_alpha).transpose();
        if (n_beta > 0)
            P_beta.noalias() = C_alpha.leftCols(n_beta) * C_alpha.leftCols(n_beta).transpose();
    }
}

void ROHF::build_fock_matrix() {
    Eigen::MatrixXd Xa, Xb;
    if (two_electron_mode() == TwoElectronMode::Factorised && iteration > 1) {
        // Both spins in the orbitals of C_alpha, weighted like the densities.
        Xa = occupied_factor(C_alpha, occ_alpha);
        Xb = occupied_factor(C_alpha, occ_beta);
    }
    build_spin_fock(spin_fock, Xa, Xb);
}

double ROHF::compute_energy() { return spin_energy(); }

Eigen::MatrixXd ROHF::effective_fock(Eigen::MatrixXd const& Fa, Eigen::MatrixXd const& Fb, int nc,
                                     int no) {
    int const n = static_cast<int>(Fa.rows());
    int const nv = n - nc - no;
    int const o = nc, v = nc + no;  // first open and first virtual index
    Eigen::MatrixXd const Fs = 0.5 * (Fa + Fb);
    Eigen::MatrixXd R = Eigen::MatrixXd::Zero(n, n);
    if (nc > 0) R.block(0, 0, nc, nc) = Fs.block(0, 0, nc, nc);
    if (no > 0) {
        R.block(o, o, no, no) = Fa.block(o, o, no, no);
        R.block(o, o, no, no).diagonal().array() += 0.5;
    }
    if (nv > 0) {
        R.block(v, v, nv, nv) = Fs.block(v, v, nv, nv);
        R.block(v, v, nv, nv).diagonal().array() += 1.0;
    }
    if (nc > 0 && no > 0) {
        R.block(0, o, nc, no) = Fb.block(0, o, nc, no);
        R.block(o, 0, no, nc) = R.block(0, o, nc, no).transpose();
    }
    if (nc > 0 && nv > 0) {
        R.block(0, v, nc, nv) = Fs.block(0, v, nc, nv);
        R.block(v, 0, nv, nc) = R.block(0, v, nc, nv).transpose();
    }
    if (no > 0 && nv > 0) {
        R.block(o, v, no, nv) = Fa.block(o, v, no, nv);
        R.block(v, o, nv, no) = R.block(o, v, no, nv).transpose();
    }
    return R;
}

SCFResult ROHF::compute() {
    if (n_alpha == n_beta) {
        // Closed shell: the restricted iteration on the molecule itself.
        RHF rhf(molecule, basis, engine, point_group, petite_list, config);
        return rhf.BaseSCF::compute();
    }

    init_integrals();
    initial_guess();

    start_iterations();
    DIIS diis(config.diis_max_vectors);

    int const nc = n_beta;
    int const no = n_alpha - n_beta;
    double const e_nuc = molecule.nuclear_repulsion_energy();
    iteration = 1;
    bool converged = false;
    while (iteration <= config.max_iterations) {
        E_previous = E_electronic;
        Eigen::MatrixXd const P_old = P_alpha + P_beta;

        symmetrized_fock_build(true);
        E_electronic = compute_energy();

        // Couple the spin Fock matrices in the basis of the current orbitals,
        // then return to basis functions: with C^T S C = 1, (SC) R (SC)^T is
        // the matrix whose orbital representation is R.
        Eigen::MatrixXd const& C = C_alpha;
        Eigen::MatrixXd const Fa = C.transpose() * F_alpha * C;
        Eigen::MatrixXd const Fb = C.transpose() * F_beta * C;
        Eigen::MatrixXd const R = effective_fock(Fa, Fb, nc, no);
        Eigen::MatrixXd const SC = S * C;
        Eigen::MatrixXd const F_eff = SC * R * SC.transpose();

        Eigen::MatrixXd const M = F_eff * P_alpha * S;
        diis.add_iteration(F_eff, M - M.transpose(), P_alpha);
        Eigen::MatrixXd const F_diag =
            iteration <= 1 ? Eigen::MatrixXd(0.7 * F_eff + 0.3 * H_core) : diis.extrapolate();

        solve_fock(F_diag, C_alpha, eps_alpha);
        share_alpha_orbitals();
        update_densities();

        double const dP = std::sqrt((P_alpha + P_beta - P_old).squaredNorm()) / nbf;
        if (iteration_converged(dP, e_nuc)) {
            converged = true;
            break;
        }
        ++iteration;
    }
    // Both spins share the alpha orbitals, and so their labels.
    return finish(converged, e_nuc, true);
}

}  // namespace nivra
