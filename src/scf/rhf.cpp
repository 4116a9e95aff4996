#include "nivra/scf/rhf.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "nivra/scf/fock_builder.hpp"
#include "nivra/scf/sad_guess.hpp"

namespace nivra {

namespace {

int electron_count(Molecule const& m) { return m.total_nuclear_charge() - m.charge(); }

// The closed-shell count, refusing a multiplicity that cannot belong to the molecule
// (checked before the base class sets anything up). An odd electron count keeps its own
// message in the constructor.
int closed_shell_count(Molecule const& m) {
    int const n = electron_count(m);
    if (m.multiplicity() < 1)
        throw std::invalid_argument("RHF: multiplicity " + std::to_string(m.multiplicity()) +
                                    " is below 1");
    if (n % 2 == 0 && m.multiplicity() % 2 == 0)
        throw std::invalid_argument("RHF: multiplicity " + std::to_string(m.multiplicity()) +
                                    " does not match " + std::to_string(n) +
                                    " electrons (an even count needs an odd multiplicity)");
    // A triplet or higher would silently come back as the closed-shell singlet.
    if (n % 2 == 0 && m.multiplicity() != 1)
        throw std::invalid_argument("RHF: multiplicity " + std::to_string(m.multiplicity()) +
                                    " is not a closed-shell singlet; use UHF or ROHF for " +
                                    std::to_string(n) + " electrons with " +
                                    std::to_string(m.multiplicity() - 1) + " unpaired");
    return n;
}

}  // namespace

RHF::RHF(Molecule const& molecule_in, BasisSet const& basis_in,
         std::shared_ptr<IntegralEngine> engine_in, std::shared_ptr<PointGroup> point_group_in,
         std::shared_ptr<PetiteList> petite_list_in, SCFConfig const& config_in)
    : BaseSCF(molecule_in, basis_in, std::move(engine_in), std::move(point_group_in),
              std::move(petite_list_in), closed_shell_count(molecule_in) / 2,
              electron_count(molecule_in) / 2, config_in) {
    if (electron_count(molecule_in) % 2 != 0)
        throw std::runtime_error("CRITICAL: RHF requires an even number of electrons.");
    J_alpha_acc = Eigen::MatrixXd::Zero(nbf, nbf);
    G_alpha = Eigen::MatrixXd::Zero(nbf, nbf);
    P_alpha_prev = Eigen::MatrixXd::Zero(nbf, nbf);
}

RHF::~RHF() = default;

void RHF::initial_guess() {
    if (config.print_level > 0) std::cout << "  [RHF] Generating Initial Guess... ";
    Eigen::MatrixXd const P_sad = SADGuess::build(molecule, basis);
    if (P_sad.size() > 0 && P_sad.norm() > 1e-6) {
        if (config.print_level > 0) std::cout << "Using SAD.\n";
        P_alpha = 0.5 * P_sad;
        P_beta = P_alpha;
        // Orbitals for the first DIIS/occupation steps; the density stays SAD.
        solve_fock(H_core, C_alpha, eps_alpha);
        C_beta = C_alpha;
        eps_beta = eps_alpha;
        occ_alpha = smear_electrons(eps_alpha, n_alpha);
        occ_beta = occ_alpha;
    } else {
        if (config.print_level > 0) std::cout << "Using GWH.\n";
        solve_fock(gwh_fock(), C_alpha, eps_alpha);
        occ_alpha = smear_electrons(eps_alpha, n_alpha);
        update_densities();
    }
    E_electronic = 0.0;
}

void RHF::update_densities() {
    P_alpha = Eigen::MatrixXd::Zero(nbf, nbf);
    if (occ_alpha.size() > 0 && occ_alpha.size() == C_alpha.cols()) {
        for (Eigen::Index i = 0; i < occ_alpha.size(); ++i)
            if (occ_alpha(i) > 1e-12)
                P_alpha.noalias() += occ_alpha(i) * C_alpha.col(i) * C_alpha.col(i).transpose();
    } else if (n_alpha > 0) {
        P_alpha.noalias() = C_alpha.leftCols(n_alpha) * C_alpha.leftCols(n_alpha).transpose();
    }
    P_beta = P_alpha;
}

double RHF::compute_energy() {
    if (F_alpha.size() == 0) return 0.0;
    return P_alpha.cwiseProduct(H_core + F_alpha).sum();
}

void RHF::build_fock_matrix() {
    TwoElectronMode const mode = two_electron_mode();
    if (mode != TwoElectronMode::Factorised) {
        // In-core and direct: the quartet builder, incremental on its own.
        Eigen::MatrixXd empty_density, empty_fock;
        quartet_fock_builder().compute(P_alpha, empty_density, F_alpha, empty_fock);
    } else {
        // Incremental: only the density change is contracted; a new run starts
        // the accumulators from zero.
        if (iteration == 1) {
            J_alpha_acc.setZero(nbf, nbf);
            G_alpha.setZero(nbf, nbf);
        }
        Eigen::MatrixXd const dP = (iteration == 1) ? P_alpha : Eigen::MatrixXd(P_alpha - P_alpha_prev);
        double const m = dP.size() ? dP.cwiseAbs().maxCoeff() : 0.0;
        build_fock_factorised(dP, m);
    }
    P_alpha_prev = P_alpha;
    F_beta = F_alpha;
}

void RHF::build_fock_factorised(Eigen::MatrixXd const& dP, double m) {
    if (m < 1e-11) {
        if (C_alpha.rows() != nbf) F_alpha = H_core + G_alpha;
        return;
    }
    bool const incremental = iteration > 1 && C_alpha.rows() == nbf && C_alpha.cols() == n_mo;
    if (incremental) {
        // Coulomb from the change; exchange rebuilt from the orbitals, whose
        // weighted factor reproduces the density also for shared degenerate levels.
        JKMatrices jk = two_electron.jk(dP, {occupied_factor(C_alpha, occ_alpha)}, true);
        J_alpha_acc += 2.0 * jk.J;
        F_alpha = H_core + J_alpha_acc - jk.K[0];
    } else {
        JKMatrices jk = two_electron.jk(dP, {dP}, false);
        J_alpha_acc += 2.0 * jk.J;
        G_alpha += 2.0 * jk.J - jk.K[0];
        F_alpha = H_core + G_alpha;
    }
}

}  // namespace nivra
