// OMP2 driver: micro steps, energy functional, orbital gradient, L-BFGS step
// with step-size control, and the orbital rotation exp(K).

#include <omp.h>

#include <cmath>
#include <deque>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

#include "nivra/integrals/utils.hpp"
#include "nivra/mp2/omp2.hpp"

namespace nivra {

double OMP2::execute_micro_iterations() {
    const double before = energy_ss + energy_os;
    auto& r = scf_result;
    // Before compute() has set them up the working orbitals are those held.
    if (C_alpha_work.rows() != nbf || C_alpha_work.cols() != nbf) C_alpha_work = r.C_alpha;
    if (C_beta_work.rows() != nbf || C_beta_work.cols() != nbf) C_beta_work = r.C_beta;
    r.C_alpha = C_alpha_work;
    r.C_beta = C_beta_work;
    r.P_alpha = r.C_alpha.leftCols(nocc_alpha) * r.C_alpha.leftCols(nocc_alpha).transpose();
    r.P_beta = r.C_beta.leftCols(nocc_beta) * r.C_beta.leftCols(nocc_beta).transpose();
    pseudocanonicalize();
    C_alpha_work = r.C_alpha;
    C_beta_work = r.C_beta;
    transform_integrals();
    compute_t2_amplitudes();
    compute_mp2_energy();
    build_opdm_alpha();
    if (nocc_beta > 0) build_opdm_beta();
    return energy_ss + energy_os - before;
}

double OMP2::evaluate_energy() {
    execute_micro_iterations();
    auto const& r = scf_result;
    Eigen::MatrixXd F_a, F_b;
    build_fock_fast(r.P_alpha, r.P_beta, F_a, F_b);
    return molecule->nuclear_repulsion_energy() +
           0.5 * ((F_a + Hcore).cwiseProduct(r.P_alpha).sum() + (F_b + Hcore).cwiseProduct(r.P_beta).sum()) +
           energy_ss + energy_os;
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
    auto const& r = scf_result;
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
    auto const& r = scf_result;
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
    auto const& r = scf_result;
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

void OMP2::apply_orbital_rotation(Eigen::VectorXd const& step) {
    if (step.norm() < 1e-12) return;
    auto generator = [&](int no, int nv, int off) {
        Eigen::MatrixXd K = Eigen::MatrixXd::Zero(no + nv, no + nv);
        for (int a = 0; a < nv; ++a)
            for (int i = 0; i < no; ++i) {
                const double x = step(off + a * no + i);
                K(no + a, i) = x;
                K(i, no + a) = -x;
            }
        return K;
    };
    const Eigen::MatrixXd K_a = generator(nocc_alpha, nvir_alpha, 0);
    const Eigen::MatrixXd U_a = utils::matrix_exponential(K_a);
    C_alpha_work = C_alpha_work * U_a;
    if (restricted) {
        if (nocc_beta > 0) C_beta_work = C_beta_work * U_a;
    } else if (nocc_beta > 0) {
        const int off = nocc_alpha * nvir_alpha;
        Eigen::MatrixXd K_b = Eigen::MatrixXd::Zero(nocc_beta + nvir_beta, nocc_beta + nvir_beta);
        if (nvir_beta > 0 && step.size() >= off + nocc_beta * nvir_beta) K_b = generator(nocc_beta, nvir_beta, off);
        C_beta_work = C_beta_work * utils::matrix_exponential(K_b);
    }
}

Eigen::VectorXd OMP2::compute_soscf_step() {
    if (orbital_gradient.size() == 0) return Eigen::VectorXd();
    hessian_diag.resize(orbital_gradient.size());
    const double gnorm = orbital_gradient.norm();
    const double shift = gnorm > 0.05 ? 2.0 * gnorm + 0.5 : 0.5;
    hessian_diag.setConstant(shift);
    hessian_diagonal(shift, hessian_diag);
    Eigen::VectorXd step = -orbital_gradient.cwiseQuotient(hessian_diag);
    const double m = step.cwiseAbs().maxCoeff();
    if (m > 0.15) step *= 0.15 / m;
    return step;
}

MP2Result OMP2::compute() {
    // Teams follow the cores other processes leave free, re-judged every iteration.
    utils::SteadyTeam team;
    auto& r = scf_result;
    C_alpha_work = r.C_alpha;
    C_beta_work = r.C_beta;
    Eigen::MatrixXd C_alpha_saved = C_alpha_work, C_beta_saved = C_beta_work;

    const bool thread0 = omp_get_thread_num() == 0;
    if (thread0) {
        std::cout << "\n========================================================\n"
                  << "      Orbital-Optimized MP2 (OMP2)\n"
                  << "      Macro-Micro Robust L-BFGS with Dynamic Shift\n"
                  << "========================================================\n";
    }

    constexpr int memory = 6;
    Eigen::VectorXd last_direction = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(nbf) * nbf);
    Eigen::VectorXd last_step, g_prev;
    std::deque<Eigen::VectorXd> s_hist, y_hist;
    std::deque<double> rho_hist;
    bool reset = true;
    reset_diis();
    double scale = 1.0;
    double E_prev = 0.0;
    int iter = 0;
    bool converged = false;

    // Everything reported comes from the accepted iteration of lowest energy.
    struct Best {
        double E = 1e99, corr = 0.0, ss = 0.0, os = 0.0;
        Eigen::MatrixXd C_a, C_b;
        Eigen::VectorXd e_a, e_b;
    } best;
    best.C_a = r.C_alpha;
    best.C_b = r.C_beta;
    best.e_a = r.orbital_energies_alpha;
    best.e_b = r.orbital_energies_beta;

    const int max_iterations = config.max_iterations;
    while (max_iterations >= 1 && iter < max_iterations) {
        team.refresh();
        const double E = evaluate_energy();
        const double E_corr = energy_ss + energy_os;

        if (iter > 0 && E > E_prev + 1e-7) {
            // Energy rose: go back to the last accepted orbitals and retry with half the step.
            scale *= 0.5;
            s_hist.clear();
            y_hist.clear();
            rho_hist.clear();
            reset = true;
            reset_diis();
            C_alpha_work = C_alpha_saved;
            C_beta_work = C_beta_saved;
            r.C_alpha = C_alpha_saved;
            r.C_beta = C_beta_saved;
            last_step = scale * last_direction;
            apply_orbital_rotation(last_step);
            continue;
        }
        scale = std::min(1.2 * scale, 1.0);
        C_alpha_saved = C_alpha_work;
        C_beta_saved = C_beta_work;
        if (E < best.E) {
            best.E = E;
            best.corr = E_corr;
            best.ss = energy_ss;
            best.os = energy_os;
            best.C_a = C_alpha_work;
            best.C_b = C_beta_work;
            best.e_a = r.orbital_energies_alpha;
            best.e_b = r.orbital_energies_beta;
        }

        execute_macro_iterations(diis_alpha_, diis_beta_, iter);
        Eigen::VectorXd const& g = orbital_gradient;
        const double gnorm = g.norm();
        const double gnorm_now = stationarity_gradient.norm();
        if (thread0) {
            std::cout << std::setw(4) << iter << "    " << std::fixed << std::setprecision(8) << E << "    " << E_corr
                      << "    " << std::scientific << std::setprecision(2) << gnorm_now << "\n";
        }
        if (iter > 0 && e_thresh > std::abs(E - E_prev) && grad_thresh > gnorm_now) {
            converged = true;
            break;
        }

        // Quasi-Newton direction: L-BFGS on a shifted diagonal Hessian.
        const double shift = gnorm > 0.1 ? 0.05 : 0.005;
        Eigen::VectorXd h(g.size());
        h.setConstant(shift);
        hessian_diagonal(shift, h);
        Eigen::VectorXd p;
        if (reset) {
            g_prev = g;
            reset = false;
            p = -g.cwiseQuotient(h);
        } else {
            const Eigen::VectorXd y = g - g_prev;
            const Eigen::VectorXd& s = last_step;
            const double sy = s.size() == y.size() ? s.dot(y) : 0.0;
            if (sy > 1e-8) {
                if (static_cast<int>(s_hist.size()) == memory) {
                    s_hist.pop_front();
                    y_hist.pop_front();
                    rho_hist.pop_front();
                }
                s_hist.push_back(s);
                y_hist.push_back(y);
                rho_hist.push_back(1.0 / sy);
                g_prev = g;
                Eigen::VectorXd q = g;
                const int m = static_cast<int>(s_hist.size());
                std::vector<double> alpha(m);
                for (int j = m - 1; j >= 0; --j) {
                    alpha[j] = rho_hist[j] * s_hist[j].dot(q);
                    q -= alpha[j] * y_hist[j];
                }
                Eigen::VectorXd rr = q.cwiseQuotient(h);
                for (int j = 0; j < m; ++j) {
                    const double beta = rho_hist[j] * y_hist[j].dot(rr);
                    rr += (alpha[j] - beta) * s_hist[j];
                }
                p = -rr;
            } else {
                s_hist.clear();
                y_hist.clear();
                rho_hist.clear();
                reset = true;
                g_prev = g;
                p = -g.cwiseQuotient(h);
            }
        }
        const double pmax = p.size() ? p.cwiseAbs().maxCoeff() : 0.0;
        if (pmax > 0.35) p *= 0.35 / pmax;
        last_direction = p;
        last_step = scale * p;
        apply_orbital_rotation(last_step);
        E_prev = E;
        ++iter;
    }

    MP2Result result;
    result.energy_total = best.E;
    result.energy_mp2_corr = best.corr;
    result.energy_scf = best.E - best.corr;
    result.energy_mp2_ss = best.ss;
    result.energy_mp2_os = best.os;
    result.C_alpha = best.C_a;
    result.C_beta = best.C_b;
    result.orbital_energies_alpha = best.e_a;
    result.orbital_energies_beta = best.e_b;
    fill_counts(result);
    result.converged = converged;
    result.iterations = iter;
    // At every print level: the orbitals returned are the best seen, not stationary ones.
    if (!converged)
        std::cerr << "WARNING: OMP2 did not converge in " << iter
                  << " iterations; its energy and orbitals are not stationary\n";
    return result;
}

}  // namespace nivra
