#include "nivra/scf/rohf.hpp"
#include "nivra/integrals/utils.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nivra/molecule/basis_symmetrizer.hpp"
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
    // Equal counts run the closed-shell iteration on the molecule itself, which cannot
    // hold an odd number of electrons: say what the caller asked for, not what RHF found.
    if (n_alpha == n_beta && molecule.n_electrons() % 2 != 0)
        throw std::invalid_argument("ROHF: equal alpha and beta counts (" + std::to_string(n_alpha) + ", " +
                                    std::to_string(n_beta) + ") on a molecule with " +
                                    std::to_string(molecule.n_electrons()) +
                                    " electrons; an odd-electron molecule needs more alpha than beta electrons");
    check_counts_match_molecule("ROHF");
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
        occupy_determinant(P_alpha, P_beta);
        // The first Fock build uses the SAD densities, not these orbitals.
        E_electronic = 0.0;
        return;
    }
    solve_fock(gwh_fock(), C_alpha, eps_alpha);
    occupy_determinant(Eigen::MatrixXd(), Eigen::MatrixXd());
    update_densities();
    E_electronic = 0.0;
}

void ROHF::occupy_determinant(Eigen::MatrixXd const& P_alpha_ref, Eigen::MatrixXd const& P_beta_ref) {
    // One determinant: whole electrons in the lowest orbitals. Sharing a
    // partly filled degenerate level (a pi pair holding one or three
    // electrons) would make the density the average of its components; that
    // averaged state is stationary under the iteration, symmetric as the
    // guess is, and lies far above the determinant of either component.
    int const n = static_cast<int>(C_alpha.cols());
    auto overlap_with = [&](Eigen::MatrixXd const& P_ref, int i) {
        Eigen::VectorXd const sc = S * C_alpha.col(i);
        return sc.dot(P_ref * sc);
    };
    // A level that straddles a boundary is filled with the components that
    // carry most of the previous density of the space below the boundary, so
    // the occupied component stays the same from one iteration to the next.
    // Components are only reordered, never mixed, so symmetry labels survive.
    auto fill_level_at = [&](int boundary, int end, Eigen::MatrixXd const& P_ref) {
        if (boundary <= 0 || boundary >= end || P_ref.rows() != S.rows()) return;
        auto near = [&](int i) { return std::abs(eps_alpha(i) - eps_alpha(boundary)) < kDegenerate; };
        if (!near(boundary - 1)) return;
        int first = boundary - 1, last = boundary;
        while (first > 0 && near(first - 1)) --first;
        while (last + 1 < end && near(last + 1)) ++last;
        int const m = last - first + 1, below = boundary - first;
        // The `below` components of largest overlap go first; equal overlaps
        // (within rounding) and each side keep the energy order.
        std::vector<double> w(m);
        for (int k = 0; k < m; ++k) w[k] = overlap_with(P_ref, first + k);
        std::vector<double> sorted = w;
        std::nth_element(sorted.begin(), sorted.begin() + (below - 1), sorted.end(), std::greater<>());
        double const cut = sorted[below - 1];
        std::vector<bool> chosen(m, false);
        int n_chosen = 0;
        for (int k = 0; k < m; ++k)
            if (w[k] > cut + 1e-8) {
                chosen[k] = true;
                ++n_chosen;
            }
        for (int k = 0; k < m && n_chosen < below; ++k)
            if (!chosen[k] && std::abs(w[k] - cut) <= 1e-8) {
                chosen[k] = true;
                ++n_chosen;
            }
        std::vector<int> order;
        for (bool side : {true, false})
            for (int k = 0; k < m; ++k)
                if (chosen[k] == side) order.push_back(k);
        Eigen::MatrixXd const block = C_alpha.middleCols(first, m);
        Eigen::VectorXd const energies = eps_alpha.segment(first, m);
        for (int k = 0; k < m; ++k) {
            C_alpha.col(first + k) = block.col(order[k]);
            eps_alpha(first + k) = energies(order[k]);
        }
    };
    // Alpha first over all orbitals, then beta among the alpha-occupied ones.
    fill_level_at(n_alpha, n, P_alpha_ref);
    fill_level_at(n_beta, std::min(n_alpha, n), P_beta_ref);

    C_beta = C_alpha;
    eps_beta = eps_alpha;
    occ_alpha = Eigen::VectorXd::Zero(n);
    occ_beta = Eigen::VectorXd::Zero(n);
    occ_alpha.head(std::min(n_alpha, n)).setOnes();
    occ_beta.head(std::min(n_beta, n)).setOnes();
}

void ROHF::update_densities() {
    // Both spins live in the orbitals of C_alpha.
    P_alpha = Eigen::MatrixXd::Zero(nbf, nbf);
    P_beta = Eigen::MatrixXd::Zero(nbf, nbf);
    if (occ_alpha.size() > 0 && occ_alpha.size() == C_alpha.cols()) {
        for (Eigen::Index i = 0; i < occ_alpha.size(); ++i) {
            if (occ_alpha(i) > 1e-12)
                P_alpha.noalias() += occ_alpha(i) * C_alpha.col(i) * C_alpha.col(i).transpose();
            if (occ_beta.size() == occ_alpha.size() && occ_beta(i) > 1e-12)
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
    // Every diagonal block is the spin average: with Fa alone on the open block
    // the singly occupied level sinks among the doubly occupied ones (its
    // alpha energy has no self-interaction), so the lowest eigenvalues no longer
    // tell which orbitals to occupy and the iteration either oscillates or,
    // with level shifts holding the order, stays in whatever state the guess
    // picked. The stationarity conditions are the off-diagonal blocks alone.
    Eigen::MatrixXd R = 0.5 * (Fa + Fb);
    if (nc > 0 && no > 0) {
        R.block(0, o, nc, no) = Fb.block(0, o, nc, no);
        R.block(o, 0, no, nc) = R.block(0, o, nc, no).transpose();
    }
    if (no > 0 && nv > 0) {
        R.block(o, v, no, nv) = Fa.block(o, v, no, nv);
        R.block(v, o, nv, no) = R.block(o, v, no, nv).transpose();
    }
    return R;
}

void ROHF::semicanonical_orbitals(int nc, int no) {
    Eigen::MatrixXd const Fa = C_alpha.transpose() * F_alpha * C_alpha;
    Eigen::MatrixXd const Fb = C_alpha.transpose() * F_beta * C_alpha;
    Eigen::MatrixXd const R = effective_fock(Fa, Fb, nc, no);
    int const n_mo = static_cast<int>(C_alpha.cols());
    std::vector<int> labels(n_mo, 0);
    if (symmetrizer) labels = symmetrizer->assign_mo_irreps(C_alpha, 1e-5);

    // Rotations inside the closed, open and virtual spaces leave both densities
    // unchanged; within a space orbitals of different irreps are not mixed, so
    // degenerate partners keep their labels.
    Eigen::MatrixXd C = C_alpha;
    Eigen::VectorXd eps(n_mo);
    int const bounds[4] = {0, nc, nc + no, n_mo};
    for (int sp = 0; sp < 3; ++sp) {
        int const b0 = bounds[sp], len = bounds[sp + 1] - bounds[sp];
        if (len <= 0) continue;
        std::vector<std::pair<double, Eigen::VectorXd>> orbitals;  // energy, coefficients
        std::vector<bool> done(len, false);
        for (int i = 0; i < len; ++i) {
            if (done[i]) continue;
            std::vector<int> idx;
            for (int j = i; j < len; ++j)
                if (!done[j] && labels[b0 + j] == labels[b0 + i]) {
                    idx.push_back(b0 + j);
                    done[j] = true;
                }
            int const m = static_cast<int>(idx.size());
            Eigen::MatrixXd block(m, m), Cs(C_alpha.rows(), m);
            for (int a = 0; a < m; ++a) {
                Cs.col(a) = C_alpha.col(idx[a]);
                for (int b = 0; b < m; ++b) block(a, b) = R(idx[a], idx[b]);
            }
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(block);
            Eigen::MatrixXd const rotated = Cs * es.eigenvectors();
            for (int a = 0; a < m; ++a) orbitals.emplace_back(es.eigenvalues()(a), rotated.col(a));
        }
        std::stable_sort(orbitals.begin(), orbitals.end(),
                         [](auto const& x, auto const& y) { return x.first < y.first; });
        for (int a = 0; a < len; ++a) {
            eps(b0 + a) = orbitals[a].first;
            C.col(b0 + a) = orbitals[a].second;
        }
    }
    C_alpha = C;
    C_beta = C_alpha;
    eps_alpha = eps;
    eps_beta = eps_alpha;
}

SCFResult ROHF::compute() {
    if (n_alpha == n_beta) {
        // Closed shell: the restricted iteration on the molecule itself.
        RHF rhf(molecule, basis, engine, point_group, petite_list, config);
        return rhf.BaseSCF::compute();
    }

    utils::SteadyTeam team;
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
        team.refresh();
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

        // The commutator with the total density measures all three coupling
        // blocks (closed-open, closed-virtual, open-virtual) that vanish at
        // convergence; the alpha density alone misses closed-open.
        Eigen::MatrixXd const M = F_eff * (P_alpha + P_beta) * S;
        diis.add_iteration(F_eff, M - M.transpose(), P_alpha);
        Eigen::MatrixXd const F_diag =
            iteration <= 1 ? Eigen::MatrixXd(0.7 * F_eff + 0.3 * H_core) : diis.extrapolate();

        solve_fock(F_diag, C_alpha, eps_alpha);
        occupy_determinant(P_alpha, P_beta);
        update_densities();

        double const dP = std::sqrt((P_alpha + P_beta - P_old).squaredNorm()) / nbf;
        if (iteration_converged(dP, e_nuc)) {
            converged = true;
            break;
        }
        ++iteration;
    }
    if (config.max_iterations >= 1) {
        // Energy and orbitals of the final densities: one more spin Fock build,
        // then the orbitals canonical within each space (unshifted energies).
        final_fock_build(true);
        semicanonical_orbitals(nc, no);
    }
    // Both spins share the alpha orbitals, and so their labels.
    return finish(converged, e_nuc, true);
}

}  // namespace nivra
