#pragma once
// Step control of the orbital optimisers: a limited-memory BFGS inverse
// Hessian over the steps taken, started from a diagonal estimate, with the
// caps, damping and level shift that keep an orbital step safe. OMP2 and the
// SA-CASSCF drivers differ only in their settings (StepSettings); how a
// pair enters the history, how the direction is formed and capped and how the
// damping moves lives here once.

#include <deque>

#include <Eigen/Dense>

namespace nivra {
namespace orbital {

// L-BFGS memory of (step, gradient change) pairs; apply_inverse gives H^-1 g by
// the two-loop recursion on a diagonal start H0.
class QuasiNewtonHistory {
public:
    // A pair enters only with s.y > min_curvature and, when min_relative_curvature
    // > 0, s.y > min_relative_curvature |s| |y|: pairs of negative or vanishing
    // curvature would make the inverse indefinite. The oldest pair goes once
    // `depth` are held.
    QuasiNewtonHistory(int depth, double min_curvature, double min_relative_curvature);

    // True when the pair was taken.
    bool add(Eigen::VectorXd const& s, Eigen::VectorXd const& y);
    void clear();
    int size() const { return static_cast<int>(s_.size()); }
    // H^-1 g; with no pairs held, g / h0 element by element.
    Eigen::VectorXd apply_inverse(Eigen::VectorXd const& g, Eigen::VectorXd const& h0) const;

private:
    int depth_;
    double min_curvature_;
    double min_relative_curvature_;
    std::deque<Eigen::VectorXd> s_;
    std::deque<Eigen::VectorXd> y_;
    std::deque<double> rho_;  // 1 / s.y
};

struct StepSettings {
    int memory = 6;                       // pairs the L-BFGS history keeps
    double min_curvature = 0.0;           // see QuasiNewtonHistory
    double min_relative_curvature = 0.0;  // see QuasiNewtonHistory; 0: not tested
    // A pair that fails the curvature test empties the history, and the step after
    // it forms no pair either (a fresh start from the diagonal). Otherwise the pair
    // is only skipped.
    bool restart_on_flat_pair = false;
    double direction_cap = 0.0;  // > 0: largest |component| of the direction before scaling
    double step_norm_cap = 0.0;  // > 0: largest norm of the scaled step
    double scale = 1.0;          // starting scale (damping) of the steps
    double grow = 1.2;           // grow(): scale = min(grow * scale, max_scale)
    double shrink = 0.5;         // shrink(): scale = shrink * scale
    double max_scale = 1.0;
    // Level shift added to the diagonal Hessian: large_shift while |g| > shift_switch,
    // small_shift below it. Off: the diagonal is used as given.
    bool dynamic_shift = false;
    double shift_switch = 0.1;
    double large_shift = 0.05;
    double small_shift = 0.005;
};

// One object per optimisation. step() turns the gradient of the current
// orbitals into a rotation step; before it does, the previous step and the
// change of gradient since then enter the history. The caller judges the
// energy and calls shrink()/grow() and restart()/forget() as its method wants.
class StepControl {
public:
    explicit StepControl(StepSettings const& settings);

    // g: gradient at the current orbitals, h_diag: positive diagonal Hessian
    // estimate there (the dynamic shift is added to it). The step is
    // scale * cap(-H^-1 g), then capped in norm.
    Eigen::VectorXd step(Eigen::VectorXd const& g, Eigen::VectorXd const& h_diag);
    // The last direction again at the current scale: after the caller took the
    // last step back and shrank the scale.
    Eigen::VectorXd retry();

    void shrink() { scale_ *= settings_.shrink; }
    // The scale of the following steps, for a caller that sizes them itself (a line
    // search, a trust radius of its own).
    void set_scale(double scale) { scale_ = scale; }
    void grow();
    // Empties the history; the next step forms no pair (its previous step was
    // taken back or the history has lost its meaning).
    void restart();
    // Empties the history; the next step still pairs with the previous one.
    void forget() { history_.clear(); }

    double scale() const { return scale_; }
    // The shift step() adds to the diagonal Hessian for a gradient of norm gnorm.
    double shift_for(double gnorm) const;
    QuasiNewtonHistory const& history() const { return history_; }

private:
    StepSettings settings_;
    QuasiNewtonHistory history_;
    double scale_;
    bool pair_pending_ = false;  // last_step_ and g_prev_ belong to a step still standing
    Eigen::VectorXd last_direction_;
    Eigen::VectorXd last_step_;
    Eigen::VectorXd g_prev_;
};

// v scaled so that its largest |component| is at most cap (unchanged when it is).
void cap_largest_component(Eigen::VectorXd& v, double cap);

}  // namespace orbital
}  // namespace nivra
