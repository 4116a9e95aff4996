/*
 * Turns gradients into damped quasi-Newton steps: the L-BFGS two-loop recursion over recent pairs
 * of step and gradient change, started from a diagonal Hessian. step() first completes the pair
 * left open by its previous call, so its gradient must belong to the point that the last returned
 * step led to. It then forms the direction, caps and scales it, and stores what the next call
 * needs. retry() rebuilds the step from the stored direction with the current scale.
 */
#include "foundation/detail/orbital_step.hpp"

#include <algorithm>
#include <vector>

namespace nivra {
namespace orbital {

QuasiNewtonHistory::QuasiNewtonHistory(int depth, double min_curvature, double min_relative_curvature)
    : depth_(depth), min_curvature_(min_curvature), min_relative_curvature_(min_relative_curvature) {}

bool QuasiNewtonHistory::add(Eigen::VectorXd const& s, Eigen::VectorXd const& y) {
    if (depth_ <= 0 || s.size() == 0 || s.size() != y.size()) return false;
    double const sy = s.dot(y);
    // The negated comparison refuses a NaN product too, and a limit of 0 or more keeps 1 / sy
    // positive.
    if (!(sy > min_curvature_)) return false;
    if (min_relative_curvature_ > 0.0 && sy <= min_relative_curvature_ * s.norm() * y.norm()) return false;
    if (static_cast<int>(s_.size()) == depth_) {
        s_.pop_front();
        y_.pop_front();
        rho_.pop_front();
    }
    s_.push_back(s);
    y_.push_back(y);
    rho_.push_back(1.0 / sy);
    return true;
}

void QuasiNewtonHistory::clear() {
    s_.clear();
    y_.clear();
    rho_.clear();
}

Eigen::VectorXd QuasiNewtonHistory::apply_inverse(Eigen::VectorXd const& g, Eigen::VectorXd const& h0) const {
    int const m = static_cast<int>(s_.size());
    std::vector<double> alpha(static_cast<std::size_t>(m));
    Eigen::VectorXd q = g;
    // Newest pair first here and oldest first in the second loop; each alpha[j] is kept for that
    // way back.
    for (int j = m - 1; j >= 0; --j) {
        alpha[j] = rho_[j] * s_[j].dot(q);
        q -= alpha[j] * y_[j];
    }
    Eigen::VectorXd r = q.cwiseQuotient(h0);
    for (int j = 0; j < m; ++j) {
        double const beta = rho_[j] * y_[j].dot(r);
        r += (alpha[j] - beta) * s_[j];
    }
    return r;
}

StepControl::StepControl(StepSettings const& settings)
    : settings_(settings),
      history_(settings.memory, settings.min_curvature, settings.min_relative_curvature),
      scale_(settings.scale) {}

double StepControl::shift_for(double gnorm) const {
    if (!settings_.dynamic_shift) return 0.0;
    return gnorm > settings_.shift_switch ? settings_.large_shift : settings_.small_shift;
}

Eigen::VectorXd StepControl::step(Eigen::VectorXd const& g, Eigen::VectorXd const& h_diag) {
    bool pair_next = true;
    if (pair_pending_) {
        Eigen::VectorXd const y = g - g_prev_;
        if (!history_.add(last_step_, y) && settings_.restart_on_flat_pair) {
            history_.clear();
            // The step about to be taken forms no pair either, so the history refills only from
            // the step after it.
            pair_next = false;
        }
    }
    Eigen::VectorXd direction;
    if (settings_.dynamic_shift) {
        Eigen::VectorXd const h = h_diag.array() + shift_for(g.norm());
        direction = -history_.apply_inverse(g, h);
    } else {
        direction = -history_.apply_inverse(g, h_diag);
    }
    if (settings_.direction_cap > 0.0) cap_largest_component(direction, settings_.direction_cap);
    last_direction_ = direction;
    last_step_ = scale_ * direction;
    if (settings_.step_norm_cap > 0.0) {
        double const norm = last_step_.norm();
        if (norm > settings_.step_norm_cap) last_step_ *= settings_.step_norm_cap / norm;
    }
    g_prev_ = g;
    pair_pending_ = pair_next;
    return last_step_;
}

Eigen::VectorXd StepControl::retry() {
    // Starts from the direction, not the last step, so an earlier norm cap does not carry over.
    // g_prev_ stays, so the retried step must start from the same point.
    last_step_ = scale_ * last_direction_;
    if (settings_.step_norm_cap > 0.0) {
        double const norm = last_step_.norm();
        if (norm > settings_.step_norm_cap) last_step_ *= settings_.step_norm_cap / norm;
    }
    return last_step_;
}

void StepControl::grow() { scale_ = std::min(settings_.grow * scale_, settings_.max_scale); }

void StepControl::restart() {
    history_.clear();
    pair_pending_ = false;
}

void cap_largest_component(Eigen::VectorXd& v, double cap) {
    double const largest = v.size() ? v.cwiseAbs().maxCoeff() : 0.0;
    // Scales the whole vector, which keeps its direction: with cap 0.2 and a largest entry of 0.5,
    // each entry is multiplied by 0.4.
    if (largest > cap) v *= cap / largest;
}

}  // namespace orbital
}  // namespace nivra
