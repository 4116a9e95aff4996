/*
 * Moves the atoms downhill in energy until the forces are small and either the energy or the
 * geometry has nearly stopped changing. optimize() loads the start geometry into the shared state,
 * and each pass of its loop records the current energy and forces before step() picks a direction,
 * sets its length, moves the atoms and evaluates the new point. During a step the last history
 * entry is therefore the energy of the geometry being left, and the convergence test and iteration
 * table measure their energy change against it. Positions, gradients and directions share one flat
 * x, y, z order.
 */
#include "nivra/properties/optimizer.hpp"
#include "nivra/integrals/utils.hpp"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace nivra {
namespace gradient {

namespace {
const std::string kRule(40, '=');
}

GeometryOptimizer::GeometryOptimizer(GradientFunction gradient_function, OptConfig const& config)
    : config(config), gradient_function(std::move(gradient_function)) {}

// Every gradient enters through here. The size test protects the vector arithmetic that combines g
// with x, d and H.
GradientResult GeometryOptimizer::evaluate(Molecule const& m) {
    GradientResult r = gradient_function(m);
    const long expected = 3L * static_cast<long>(m.n_atoms());
    if (r.gradient.size() != expected)
        throw std::runtime_error("Gradient size mismatch: expected " + std::to_string(expected) + " but got " +
                                 std::to_string(r.gradient.size()));
    return r;
}

OptResult GeometryOptimizer::optimize(Molecule const& start) {
    if (config.algorithm < 0 || config.algorithm > 2)
        throw std::invalid_argument("GeometryOptimizer: algorithm must be 0, 1 or 2, got " +
                                    std::to_string(config.algorithm));
    // Teams follow the cores other processes leave free, re-judged every step.
    utils::SteadyTeam team;
    // Has to be set before any displaced geometry is built, because coords_to_molecule() takes
    // elements, charge and multiplicity from this member.
    molecule = start;
    x = molecule_to_coords(start);
    energy_history.clear();
    max_force_history.clear();
    rms_force_history.clear();

    GradientResult r = evaluate(start);
    E = r.energy;
    g = r.gradient;
    g_prev = g;
    // Starts each run from the identity, so curvature from an earlier run is dropped. The matrix
    // is sized from x, which must be filled by now.
    if (config.algorithm == 2) initialize_bfgs_hessian();
    d = -g;
    if (config.print_level > 0) print_header();

    OptResult result;
    result.algorithm_name =
        config.algorithm == 0 ? "Steepest Descent" : config.algorithm == 1 ? "Conjugate Gradient" : "BFGS";
    bool converged = false;
    int steps = 0;
    // Convergence is judged only after a move, so even a start at the minimum takes one step. With
    // max_iterations at zero the start geometry comes back marked as not converged.
    for (int it = 0; it < config.max_iterations; ++it) {
        team.refresh();
        energy_history.push_back(E);
        double rms = 0.0, max = 0.0;
        compute_statistics(g, rms, max);
        max_force_history.push_back(max);
        rms_force_history.push_back(rms);
        ++steps;
        converged = step();
        if (converged) break;
    }
    result.converged = converged;
    result.message = converged ? "Converged: All criteria satisfied" : "Maximum iterations reached";
    result.n_iterations = steps;
    result.final_molecule = molecule;
    result.final_energy = E;
    result.final_gradient = g;
    result.energy_history = energy_history;
    result.max_force_history = max_force_history;
    result.rms_force_history = rms_force_history;
    // Computed from the gradient after the last move; the histories stop at the values from before
    // it.
    compute_statistics(g, result.final_rms_force, result.final_max_force);
    const std::size_t nh = energy_history.size();
    result.final_energy_change = nh >= 2 ? std::abs(energy_history[nh - 1] - energy_history[nh - 2]) : 0.0;
    if (config.print_level > 0) print_results(result);
    return result;
}

bool GeometryOptimizer::step() {
    const Eigen::VectorXd x_old = x;
    switch (config.algorithm) {
        case 0: steepest_descent_step(); break;
        case 1: conjugate_gradient_step(); break;
        case 2: bfgs_step(); break;
        default: break;
    }
    // Must stand between the direction and the evaluation: the conjugate gradient formula still
    // needs the older g_prev, and evaluate() below leads to g being overwritten.
    g_prev = g;
    const double alpha = config.use_line_search ? line_search(d) : 1.0;
    Eigen::VectorXd s = alpha * d;
    // Limits the step after the line search has scaled it, so the length finally taken can be
    // shorter than the one accepted there.
    if (config.algorithm == 2) s = apply_trust_region(s);
    x = x + s;
    molecule = coords_to_molecule(x);
    // line_search() changes no members, so E and g move to the new point only here.
    GradientResult r = evaluate(molecule);
    E = r.energy;
    g = r.gradient;
    // Takes the displacement really made, after scaling and clipping, to match the observed change
    // in gradient.
    if (config.algorithm == 2 && !energy_history.empty()) update_bfgs_hessian(x - x_old, g - g_prev);
    if (config.print_level > 0) print_iteration(static_cast<int>(energy_history.size()), s);
    return check_convergence(s);
}

void GeometryOptimizer::steepest_descent_step() { d = -g; }

void GeometryOptimizer::conjugate_gradient_step() {
    // On the first pass the history holds one entry and there is no earlier direction to mix in,
    // so plain descent is used.
    if (energy_history.size() <= 1 || d.size() != g.size() || g_prev.size() != g.size()) {
        d = -g;
    } else {
        const Eigen::VectorXd y = g - g_prev;
        const double den = g_prev.squaredNorm();
        // Polak-Ribière factor, cut off at zero so that a negative value restarts with steepest
        // descent. With g_prev = (1, 0), g = (0, 0.5) and old d = (-1, 0), beta is 0.25 and the
        // new d is (-0.25, -0.5). The bound on den avoids dividing by a vanishing gradient.
        const double beta = den > 1e-10 ? std::max(0.0, g.dot(y) / den) : 0.0;
        d = -g + beta * d;
    }
    // A direction that does not point downhill is replaced, since the line search relies on a
    // negative slope.
    if (d.dot(g) >= 0.0) d = -g;
}

void GeometryOptimizer::bfgs_step() {
    if (H.rows() != g.size()) initialize_bfgs_hessian();
    // H approximates the inverse Hessian, so a product is enough and no linear system is solved.
    // While H is the identity this is steepest descent.
    d = -H * g;
    if (d.dot(g) >= 0.0) d = -g;
}

void GeometryOptimizer::initialize_bfgs_hessian() { H = Eigen::MatrixXd::Identity(x.size(), x.size()); }

void GeometryOptimizer::update_bfgs_hessian(Eigen::VectorXd const& s, Eigen::VectorXd const& y) {
    if (s.size() != H.rows() || y.size() != H.rows())
        throw std::invalid_argument("GeometryOptimizer::update_bfgs_hessian: vector size mismatch");
    const double sy = y.dot(s);
    // Without positive curvature along the step the update would lose positive definiteness, so
    // the old H is kept.
    if (sy < 1e-10) return;
    const double rho = 1.0 / sy;
    const Eigen::Index n = s.size();
    const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(n, n) - rho * y * s.transpose();
    // The updated matrix maps y back onto s. In one dimension s = 0.5 and y = 1 give rho = 2 and A
    // = 0, so H becomes 2 * 0.25 = 0.5, which is s / y.
    H = A.transpose() * H * A + rho * s * s.transpose();
}

// Shortens the step but keeps its direction. The norm runs over all coordinates together, not per
// atom: a step of norm 0.6 with radius 0.3 is halved.
Eigen::VectorXd GeometryOptimizer::apply_trust_region(Eigen::VectorXd const& s) {
    const double n = s.norm();
    if (config.trust_radius >= n) return s;
    return s * (config.trust_radius / n);
}

// Backtracks from the initial alpha until the energy falls enough. Each trial costs a full
// gradient evaluation, although only its energy is used. If the trials run out or alpha drops
// below 1e-10, the last shrunken value is returned without having been tried.
double GeometryOptimizer::line_search(Eigen::VectorXd const& direction) {
    if (direction.size() != x.size() || g.size() != x.size())
        throw std::invalid_argument("GeometryOptimizer::line_search: direction size mismatch");
    const double gd = g.dot(direction);
    double alpha = config.line_search_initial_alpha;
    for (int trial = 0; trial < config.line_search_max_trials; ++trial) {
        const GradientResult r = evaluate(coords_to_molecule(x + alpha * direction));
        // Armijo condition: with E = -1, slope -0.04, c1 = 1e-4 and alpha = 1 the trial energy
        // must be at most -1.000004.
        if (r.energy <= E + alpha * config.line_search_c1 * gd) return alpha;
        alpha *= config.line_search_shrink;
        if (alpha < 1e-10) return alpha;
    }
    return alpha;
}

bool GeometryOptimizer::check_convergence(Eigen::VectorXd const& s) {
    double g_rms = 0.0, g_max = 0.0, s_rms = 0.0, s_max = 0.0;
    compute_statistics(g, g_rms, g_max);
    compute_statistics(s, s_rms, s_max);
    const double dE = energy_history.empty() ? 0.0 : std::abs(E - energy_history.back());
    // Both force limits are mandatory. Beyond them either a small energy change or a small step is
    // enough, and the step counts as small only if its maximum and RMS both are.
    const bool forces = g_max < config.max_force_threshold && g_rms < config.rms_force_threshold;
    const bool small_step = s_max < config.max_step_threshold && s_rms < config.rms_step_threshold;
    return forces && (dE < config.energy_change_threshold || small_step);
}

void GeometryOptimizer::compute_statistics(Eigen::VectorXd const& v, double& rms, double& max) {
    gradient_statistics(v, rms, max);
}

Eigen::VectorXd GeometryOptimizer::molecule_to_coords(Molecule const& m) const {
    Eigen::VectorXd c(static_cast<Eigen::Index>(3 * m.n_atoms()));
    for (std::size_t i = 0; i < m.n_atoms(); ++i) {
        Atom const& a = m.atom(i);
        c[static_cast<Eigen::Index>(3 * i)] = a.x;
        c[static_cast<Eigen::Index>(3 * i + 1)] = a.y;
        c[static_cast<Eigen::Index>(3 * i + 2)] = a.z;
    }
    return c;
}

// Inverse of molecule_to_coords() for positions; everything else is copied from the current
// molecule, so c must describe the same atoms in the same order.
Molecule GeometryOptimizer::coords_to_molecule(Eigen::VectorXd const& c) const {
    if (c.size() != 3 * static_cast<Eigen::Index>(molecule.n_atoms()))
        throw std::invalid_argument("GeometryOptimizer::coords_to_molecule: coordinate count mismatch");
    Molecule m(molecule.charge(), molecule.multiplicity());
    for (std::size_t i = 0; i < molecule.n_atoms(); ++i) {
        const Eigen::Index k = static_cast<Eigen::Index>(3 * i);
        m.add_atom(molecule.atom(i).atomic_number, c[k], c[k + 1], c[k + 2]);
    }
    return m;
}

void GeometryOptimizer::print_header() {
    std::cout << "\n" << kRule << "\n  Geometry Optimization\n" << kRule << "\n";
    std::cout << "Algorithm: "
              << (config.algorithm == 0   ? "Steepest Descent\n"
                  : config.algorithm == 1 ? "Conjugate Gradient (Polak-Ribière)\n"
                                          : "BFGS Quasi-Newton\n");
    std::cout << "\nConvergence criteria:\n" << std::scientific << std::setprecision(2);
    std::cout << "  Max force:  " << config.max_force_threshold << " Ha/bohr\n";
    std::cout << "  RMS force:  " << config.rms_force_threshold << " Ha/bohr\n";
    std::cout << "  Max step:   " << config.max_step_threshold << " bohr\n";
    std::cout << "  RMS step:   " << config.rms_step_threshold << " bohr\n";
    std::cout << "  ΔE:         " << config.energy_change_threshold << " Ha\n";
    std::cout << "\nLine search: " << (config.use_line_search ? "Enabled (Armijo)" : "Disabled") << "\n";
    // Shown for BFGS only, the one algorithm whose steps are clipped.
    if (config.algorithm == 2)
        std::cout << "Trust radius: " << std::fixed << std::setprecision(3) << config.trust_radius << " bohr\n";
    std::cout << "\nIter    Energy (Ha)      ΔE (Ha)       Max Force    RMS Force    Max Step     RMS Step\n";
    std::cout << std::string(92, '-') << "\n";
}

void GeometryOptimizer::print_iteration(int iteration, Eigen::VectorXd const& s) {
    double g_rms = 0.0, g_max = 0.0, s_rms = 0.0, s_max = 0.0;
    compute_statistics(g, g_rms, g_max);
    compute_statistics(s, s_rms, s_max);
    // Keeps its sign, so a rise in energy is visible in the table; check_convergence() uses the
    // absolute value.
    const double dE = energy_history.empty() ? 0.0 : E - energy_history.back();
    std::cout << std::right << std::setw(4) << iteration << "  " << std::fixed << std::setprecision(8)
              << std::setw(15) << E << "  " << std::scientific << std::setprecision(2) << std::setw(12) << dE
              << "  " << std::setw(12) << g_max << "  " << std::setw(12) << g_rms << "  " << std::setw(12) << s_max
              << "  " << std::setw(12) << s_rms << "\n";
    if (config.print_geometry && config.print_level > 1) {
        std::cout << "\nCurrent geometry (Bohr):\n" << std::fixed << std::setprecision(6);
        for (Atom const& a : molecule.atoms())
            std::cout << "  " << a.atomic_number << "  " << std::setw(12) << a.x << "  " << std::setw(12) << a.y
                      << "  " << std::setw(12) << a.z << "\n";
        std::cout << "\n";
    }
}

void GeometryOptimizer::print_results(OptResult const& result) {
    std::cout << "\n" << kRule << "\n  Optimization Complete\n" << kRule << "\n";
    std::cout << "Status: " << (result.converged ? "CONVERGED ✓" : "NOT CONVERGED ✗") << "\n";
    std::cout << "Reason: " << result.message << "\n";
    std::cout << "Iterations: " << result.n_iterations << "\n\n";
    std::cout << "Final energy: " << std::fixed << std::setprecision(10) << result.final_energy << " Ha\n\n";
    std::cout << "Final gradient:\n" << std::scientific << std::setprecision(4);
    // The ticks repeat the strict force limits of check_convergence(). Both can appear on a run
    // that did not converge, since the energy or step condition may still be unmet.
    std::cout << "  Max force: " << result.final_max_force << " Ha/bohr"
              << (config.max_force_threshold > result.final_max_force ? " ✓" : "") << "\n";
    std::cout << "  RMS force: " << result.final_rms_force << " Ha/bohr"
              << (config.rms_force_threshold > result.final_rms_force ? " ✓" : "") << "\n\n";
    std::cout << "Final geometry (Bohr):\n";
    result.final_molecule.print();
    std::cout << kRule << "\n";
}

}  // namespace gradient
}  // namespace nivra
