// OMP2 driver: micro steps, energy functional, orbital gradient, L-BFGS step
// with step-size control, and the orbital rotation exp(K).

#include <omp.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

#include "foundation/detail/orbital_rotation.hpp"
#include "foundation/detail/orbital_step.hpp"
#include "nivra/integrals/utils.hpp"
#include "nivra/mp2/omp2.hpp"

namespace nivra {

double OMP2::micro_step() {
    const double before = energy_ss + energy_os;
    auto& r = state_;
    r.P_alpha = r.C_alpha.leftCols(nocc_alpha) * r.C_alpha.leftCols(nocc_alpha).transpose();
    r.P_beta = r.C_beta.leftCols(nocc_beta) * r.C_beta.leftCols(nocc_beta).transpose();
    pseudocanonicalize();
    transform_integrals();
    compute_t2_amplitudes();
    compute_mp2_energy();
    build_opdm_alpha();
    if (nocc_beta > 0) build_opdm_beta();
    return energy_ss + energy_os - before;
}

double OMP2::energy_functional() {
    auto const& r = state_;
    Eigen::MatrixXd F_a, F_b;
    build_fock_fast(r.P_alpha, r.P_beta, F_a, F_b);
    return molecule->nuclear_repulsion_energy() +
           0.5 * ((F_a + Hcore).cwiseProduct(r.P_alpha).sum() + (F_b + Hcore).cwiseProduct(r.P_beta).sum()) +
           energy_ss + energy_os;
}

void OMP2::adopt_work_orbitals() {
    // Work orbitals of the wrong shape (never set, or set by hand) leave the state's.
    if (C_alpha_work.rows() == nbf && C_alpha_work.cols() == nbf) state_.C_alpha = C_alpha_work;
    if (C_beta_work.rows() == nbf && C_beta_work.cols() == nbf) state_.C_beta = C_beta_work;
}

void OMP2::publish() {
    auto& r = scf_result;
    r.C_alpha = state_.C_alpha;
    r.C_beta = state_.C_beta;
    r.orbital_energies_alpha = state_.orbital_energies_alpha;
    r.orbital_energies_beta = state_.orbital_energies_beta;
    r.P_alpha = state_.P_alpha;
    r.P_beta = state_.P_beta;
    r.mo_irreps_alpha = state_.mo_irreps_alpha;
    r.mo_irreps_beta = state_.mo_irreps_beta;
    C_alpha_work = state_.C_alpha;
    C_beta_work = state_.C_beta;
}

double OMP2::execute_micro_iterations() {
    adopt_work_orbitals();
    const double change = micro_step();
    publish();
    return change;
}

double OMP2::evaluate_energy() {
    execute_micro_iterations();
    return energy_functional();
}

Eigen::MatrixXd OMP2::build_opdm() const {
    if (nocc_alpha != nocc_beta)
        throw std::invalid_argument("OMP2::build_opdm: alpha and beta occupied counts differ");
    return opdm_oo_alpha + opdm_oo_beta;
}

void OMP2::reset_diis() {
    diis_alpha_.clear();
    diis_beta_.clear();
}

Eigen::MatrixXd OMP2::extrapolate_diis(std::vector<Eigen::MatrixXd>& focks, std::vector<Eigen::MatrixXd>& errors) {
    if (focks.empty() || focks.size() != errors.size())
        throw std::invalid_argument("OMP2::extrapolate_diis: " + std::to_string(focks.size()) + " Fock and " +
                                    std::to_string(errors.size()) + " error matrices");
    for (std::size_t k = 1; k < focks.size(); ++k)
        if (focks[k].rows() != focks[0].rows() || focks[k].cols() != focks[0].cols() ||
            errors[k].rows() != errors[0].rows() || errors[k].cols() != errors[0].cols())
            throw std::invalid_argument("OMP2::extrapolate_diis: matrices of different shapes");
    // The same window as the driver's own DIIS: the oldest entries beyond it go.
    const std::size_t keep = kDiisVectors;
    if (focks.size() > keep) {
        const auto drop = static_cast<std::ptrdiff_t>(focks.size() - keep);
        focks.erase(focks.begin(), focks.begin() + drop);
        errors.erase(errors.begin(), errors.begin() + drop);
    }
    DIIS diis(kDiisVectors);
    const Eigen::MatrixXd none;
    for (std::size_t k = 0; k < focks.size(); ++k) diis.add_iteration(focks[k], errors[k], none);
    return diis.extrapolate();
}

void OMP2::hessian_diagonal(double shift, Eigen::VectorXd& h) const {
    auto const& r = state_;
    for (int a = 0; a < nvir_alpha; ++a)
        for (int i = 0; i < nocc_alpha; ++i)
            h(a * nocc_alpha + i) =
                4.0 * std::abs(r.orbital_energies_alpha(nocc_alpha + a) - r.orbital_energies_alpha(i)) + shift;
    if (!restricted && nocc_beta > 0 && nvir_beta > 0) {
        const int off = nocc_alpha * nvir_alpha;
        for (int a = 0; a < nvir_beta; ++a)
            for (int i = 0; i < nocc_beta; ++i)
                h(off + a * nocc_beta + i) =
                    4.0 * std::abs(r.orbital_energies_beta(nocc_beta + a) - r.orbital_energies_beta(i)) + shift;
    }
}

Eigen::VectorXd OMP2::gradient_of(Eigen::MatrixXd const& GFa, Eigen::MatrixXd const& GFb) const {
    auto const& r = state_;
    const bool separate_beta = !restricted && nocc_beta > 0;
    const int n_a = nocc_alpha * nvir_alpha;
    Eigen::VectorXd g(n_a + (separate_beta ? nocc_beta * nvir_beta : 0));
    for (int a = 0; a < nvir_alpha; ++a)
        for (int i = 0; i < nocc_alpha; ++i) {
            const int k = a * nocc_alpha + i;
            g(k) = restricted ? (2.0 * GFa(nocc_alpha + a, i) + 2.0 * GFb(nocc_alpha + a, i)) / 2.0
                              : 2.0 * GFa(nocc_alpha + a, i);
            // Rotations between orbitals of different irreps are forbidden.
            if (r.mo_irreps_alpha[nocc_alpha + a] != r.mo_irreps_alpha[i]) g(k) = 0.0;
        }
    if (separate_beta) {
        for (int a = 0; a < nvir_beta; ++a)
            for (int i = 0; i < nocc_beta; ++i) {
                const int k = n_a + a * nocc_beta + i;
                g(k) = 2.0 * GFb(nocc_beta + a, i);
                if (r.mo_irreps_beta[nocc_beta + a] != r.mo_irreps_beta[i]) g(k) = 0.0;
            }
    }
    return g;
}

void OMP2::execute_macro_iterations(DIIS& diis_alpha, DIIS& diis_beta, int iteration) {
    build_generalized_fock();
    // The gradient of the current orbitals themselves decides convergence: the
    // DIIS combination below can make the extrapolated one small long before
    // the orbitals are stationary.
    stationarity_gradient = gradient_of(GF_alpha, GF_beta);
    auto const& r = state_;
    auto extrapolate = [&](Eigen::MatrixXd const& Cmo, Eigen::MatrixXd const& P, DIIS& diis, Eigen::MatrixXd& GF) {
        const Eigen::MatrixXd F = S * Cmo * GF * Cmo.transpose() * S;
        const Eigen::MatrixXd err = F * (P * S) - (S * P) * F;
        diis.add_iteration(F, err, P);
        const Eigen::MatrixXd F_ext = iteration < 1 ? F : diis.extrapolate();
        GF = Cmo.transpose() * F_ext * Cmo;
    };
    extrapolate(r.C_alpha, r.P_alpha, diis_alpha, GF_alpha);
    if (restricted) {
        if (nocc_alpha >= 1) GF_beta = GF_alpha;
    } else if (nocc_beta >= 1) {
        extrapolate(r.C_beta, r.P_beta, diis_beta, GF_beta);
    }
    orbital_gradient = gradient_of(GF_alpha, GF_beta);
}

void OMP2::rotate(Eigen::MatrixXd& C_a, Eigen::MatrixXd& C_b, Eigen::VectorXd const& step) const {
    if (step.norm() < 1e-12) return;
    // Step entry a * no + i turns occupied i towards virtual a, the layout of the gradient.
    auto pairs = [](int no, int nv) {
        orbital::RotationPairs p;
        p.reserve(static_cast<std::size_t>(no) * nv);
        for (int a = 0; a < nv; ++a)
            for (int i = 0; i < no; ++i) p.emplace_back(no + a, i);
        return p;
    };
    const int n_a = nocc_alpha * nvir_alpha;
    // A short step was read past its end.
    if (step.size() < n_a)
        throw std::invalid_argument("OMP2::apply_orbital_rotation: step has " + std::to_string(step.size()) +
                                    " entries, at least " + std::to_string(n_a) + " expected");
    const Eigen::MatrixXd U_a =
        orbital::rotation_matrix(nocc_alpha + nvir_alpha, step.head(n_a), pairs(nocc_alpha, nvir_alpha));
    C_a = C_a * U_a;
    if (restricted) {
        if (nocc_beta > 0) C_b = C_b * U_a;
    } else if (nocc_beta > 0) {
        // A step without beta entries leaves the beta orbitals where they are.
        const int n_b = nocc_beta * nvir_beta;
        const Eigen::VectorXd kappa_b =
            nvir_beta > 0 && step.size() >= n_a + n_b ? Eigen::VectorXd(step.segment(n_a, n_b)) : Eigen::VectorXd::Zero(n_b);
        C_b = C_b * orbital::rotation_matrix(nocc_beta + nvir_beta, kappa_b, pairs(nocc_beta, nvir_beta));
    }
}

void OMP2::apply_orbital_rotation(Eigen::VectorXd const& step) { rotate(C_alpha_work, C_beta_work, step); }

Eigen::VectorXd OMP2::compute_soscf_step() {
    if (orbital_gradient.size() == 0) return Eigen::VectorXd();
    hessian_diag.resize(orbital_gradient.size());
    const double gnorm = orbital_gradient.norm();
    const double shift = gnorm > 0.05 ? 2.0 * gnorm + 0.5 : 0.5;
    hessian_diag.setConstant(shift);
    hessian_diagonal(shift, hessian_diag);
    Eigen::VectorXd step = -orbital_gradient.cwiseQuotient(hessian_diag);
    orbital::cap_largest_component(step, 0.15);
    return step;
}

namespace {

// The OMP2 step: L-BFGS (6 pairs, a flat pair restarts it) on the diagonal Hessian
// 4 |e_a - e_i| plus a shift that drops once |g| is below 0.1, the direction's largest
// component capped at 0.35, its scale halved whenever a step is taken back and grown by
// 20 % (to at most 1) on every accepted iteration.
orbital::StepSettings omp2_step_settings() {
    orbital::StepSettings s;
    s.memory = 6;
    s.min_curvature = 1e-8;
    s.restart_on_flat_pair = true;
    s.direction_cap = 0.35;
    s.scale = 1.0;
    s.grow = 1.2;
    s.shrink = 0.5;
    s.max_scale = 1.0;
    s.dynamic_shift = true;
    s.shift_switch = 0.1;
    s.large_shift = 0.05;
    s.small_shift = 0.005;
    return s;
}

void print_banner() {
    std::cout << "\n========================================================\n"
              << "      Orbital-Optimized MP2 (OMP2)\n"
              << "      Macro-Micro Robust L-BFGS with Dynamic Shift\n"
              << "========================================================\n";
}

}  // namespace

MP2Result OMP2::result_of(Point const& best, bool converged, int iterations) const {
    MP2Result result;
    result.energy_total = best.energy;
    result.energy_mp2_corr = best.corr;
    result.energy_scf = best.energy - best.corr;
    result.energy_mp2_ss = best.ss;
    result.energy_mp2_os = best.os;
    result.C_alpha = best.state.C_alpha;
    result.C_beta = best.state.C_beta;
    result.orbital_energies_alpha = best.state.orbital_energies_alpha;
    result.orbital_energies_beta = best.state.orbital_energies_beta;
    fill_counts(result);
    result.converged = converged;
    result.iterations = iterations;
    return result;
}

MP2Result OMP2::compute() {
    // Teams follow the cores other processes leave free, re-judged every iteration.
    utils::SteadyTeam team;
    const bool thread0 = omp_get_thread_num() == 0;
    if (thread0) print_banner();

    orbital::StepControl control(omp2_step_settings());
    reset_diis();
    // The last accepted iteration (where a rejected step goes back to) and the one of
    // lowest energy (everything reported comes from it).
    State accepted = state_;
    Point best{state_};
    double E_prev = 0.0;
    int iter = 0;
    bool converged = false;

    const int max_iterations = config.max_iterations;
    while (max_iterations >= 1 && iter < max_iterations) {
        team.refresh();
        micro_step();
        const double E = energy_functional();
        const double E_corr = energy_ss + energy_os;

        if (iter > 0 && E > E_prev + 1e-7) {
            // Energy rose: go back to the last accepted orbitals and retry with half the step.
            control.shrink();
            control.restart();
            reset_diis();
            state_ = accepted;
            rotate(state_.C_alpha, state_.C_beta, control.retry());
            continue;
        }
        control.grow();
        accepted = state_;
        if (E < best.energy) best = Point{state_, E, E_corr, energy_ss, energy_os};

        execute_macro_iterations(diis_alpha_, diis_beta_, iter);
        const double gnorm_now = stationarity_gradient.norm();
        if (thread0) {
            std::cout << std::setw(4) << iter << "    " << std::fixed << std::setprecision(8) << E << "    " << E_corr
                      << "    " << std::scientific << std::setprecision(2) << gnorm_now << "\n";
        }
        if (iter > 0 && e_thresh > std::abs(E - E_prev) && grad_thresh > gnorm_now) {
            converged = true;
            break;
        }

        // 4 |e_a - e_i|; the step control adds its level shift.
        Eigen::VectorXd h = Eigen::VectorXd::Zero(orbital_gradient.size());
        hessian_diagonal(0.0, h);
        rotate(state_.C_alpha, state_.C_beta, control.step(orbital_gradient, h));
        E_prev = E;
        ++iter;
    }
    // reference() and the work orbitals show where the iterations ended.
    publish();

    // At every print level: the orbitals returned are the best seen, not stationary ones.
    if (!converged)
        std::cerr << "WARNING: OMP2 did not converge in " << iter
                  << " iterations; its energy and orbitals are not stationary\n";
    return result_of(best, converged, iter);
}

}  // namespace nivra
