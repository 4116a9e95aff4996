#include "mcscf/detail/sacasscf_core.hpp"

#include <lapacke.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "foundation/detail/error_trap.hpp"
#include "foundation/detail/memory.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/utils.hpp"
#include "foundation/detail/orbital_rotation.hpp"
#include "foundation/detail/orbital_step.hpp"

namespace nivra {
namespace mcscf {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Adds the seconds since the previous lap (or construction) to *sum.
class Stopwatch {
public:
    void lap(double* sum) {
        auto const now = std::chrono::steady_clock::now();
        if (sum) *sum += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

double binomial(int n, int k) {
    double b = 1.0;
    for (int i = 1; i <= k; ++i) b = b * (n - k + i) / i;
    return b;
}

// A space too large for memory would end in std::bad_alloc somewhere inside the first
// macro-iteration: say how large it is before anything is allocated. Per determinant
// the run holds its list entry and the excitation vectors E_rs c (n_orb^2 doubles),
// plus a few dozen CI-sized vectors of the eigensolver.
void check_cas_memory(int n_orb, int n_elec, int n_alpha, int n_beta, std::string const& who) {
    double const n_det = binomial(n_orb, n_alpha) * binomial(n_orb, n_beta);
    double const needed =
        n_det * (static_cast<double>(sizeof(ci::Determinant)) + 8.0 * (double(n_orb) * n_orb + 30.0));
    double const available = memory::available_bytes();
    if (needed <= available) return;
    std::ostringstream os;
    os << who << ": CAS(" << n_elec << "," << n_orb << ") has " << std::fixed << std::setprecision(0) << n_det
       << " determinants and needs about " << std::setprecision(1) << needed / 1e9 << " GB, more than the "
       << available / 1e9 << " GB available; choose a smaller active space";
    throw std::runtime_error(os.str());
}

}  // namespace

constexpr double kOrthonormalTolerance = 1e-6;

// ---------------------------------------------------------------------------
// Determinant space and densities

ci::CASSpace CASDeterminantSpace::checked_space(int n_orb, int n_elec, int multiplicity,
                                               std::string const& who) {
    int const twice_ms_plus_n = n_elec + multiplicity - 1;
    int const n_alpha = twice_ms_plus_n / 2;
    int const n_beta = n_elec - n_alpha;
    if (multiplicity < 1 || twice_ms_plus_n % 2 != 0 || n_beta < 0 || n_alpha < 0 ||
        n_alpha > n_orb || n_beta > n_orb)
        throw std::invalid_argument(who + ": multiplicity incompatible with active space");
    if (n_orb > 64)
        throw std::invalid_argument(who + ": more than 64 active orbitals are not supported");
    check_cas_memory(n_orb, n_elec, n_alpha, n_beta, who);
    return ci::CASSpace(n_orb, n_alpha, n_beta);
}

CASDeterminantSpace::CASDeterminantSpace(int n_orb, int n_elec, int multiplicity,
                                         std::string const& who)
    : cas_(checked_space(n_orb, n_elec, multiplicity, who)) {}

StateAveragedDensities state_averaged_densities(CASDeterminantSpace const& space,
                                                std::vector<VectorXd> const& vectors,
                                                std::vector<double> const& weights) {
    ci::CASDensities d = space.cas().rdm12(vectors, weights);
    StateAveragedDensities out;
    out.gamma = std::move(d.gamma);
    out.Gamma = std::move(d.Gamma);
    return out;
}

// ---------------------------------------------------------------------------
// CI step

ci::CIIntegrals make_ci_integrals(MatrixXd const& h_act, Eigen::Tensor<double, 4> const& T,
                                  double e_nuc) {
    return ci::cas_integrals(h_act, T, e_nuc);
}

CIRoots solve_ci_roots(CASDeterminantSpace const& space, ci::CIIntegrals const& ints, int n_roots) {
    return space.cas().roots(ints, n_roots);
}

// ---------------------------------------------------------------------------
// Orbital step

std::vector<std::pair<int, int>> rotation_pairs(ActiveSpace const& space) {
    auto const inact = space.inactive_indices();
    auto const act = space.active_indices();
    auto const virt = space.virtual_indices();
    std::vector<std::pair<int, int>> pairs;
    pairs.reserve(inact.size() * act.size() + act.size() * virt.size() +
                  inact.size() * virt.size());
    for (int i : inact)
        for (int t : act) pairs.emplace_back(i, t);
    for (int t : act)
        for (int a : virt) pairs.emplace_back(t, a);
    for (int i : inact)
        for (int a : virt) pairs.emplace_back(i, a);
    return pairs;
}

VectorXd orbital_gradient(MatrixXd const& F, ActiveSpace const& space) {
    auto const pairs = rotation_pairs(space);
    VectorXd g(static_cast<Eigen::Index>(pairs.size()));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        double const d = F(pairs[k].first, pairs[k].second) - F(pairs[k].second, pairs[k].first);
        g(static_cast<Eigen::Index>(k)) = d + d;
    }
    return g;
}

MatrixXd rotate_orbitals(MatrixXd const& C, VectorXd const& kappa, ActiveSpace const& space) {
    auto const pairs = rotation_pairs(space);
    // One step entry per rotation pair, and every pair inside C's columns: a short
    // step was read past its end, a small C written past its end.
    if (kappa.size() != static_cast<Eigen::Index>(pairs.size()))
        throw std::invalid_argument("rotate_orbitals: step vector has " +
                                    std::to_string(kappa.size()) + " entries, " +
                                    std::to_string(pairs.size()) + " rotation pairs expected");
    long const n_orb = static_cast<long>(space.n_inactive()) + space.n_active() + space.n_virtual();
    if (n_orb > C.cols())
        throw std::invalid_argument("rotate_orbitals: active space spans " + std::to_string(n_orb) +
                                    " orbitals, the coefficient matrix has " +
                                    std::to_string(C.cols()));
    return orbital::rotate_orbitals(C, kappa, pairs);
}

MatrixXd generalized_fock(MatrixXd const& F_inactive, MatrixXd const& F_total, MatrixXd const& puvw,
                          StateAveragedDensities const& dens, ActiveSpace const& space) {
    Eigen::Index const n = F_inactive.rows();
    int const ni = space.n_inactive();
    int const na = space.n_active();
    MatrixXd Fg = MatrixXd::Zero(n, n);
    if (ni > 0) Fg.leftCols(ni) = 2.0 * F_total.leftCols(ni);
    if (na > 0) {
        // Gamma3(t, (u * na + v) * na + w) = Gamma_tuvw.
        MatrixXd Gamma3(na, na * na * na);
        for (int t = 0; t < na; ++t)
            for (int u = 0; u < na; ++u)
                for (int vw = 0; vw < na * na; ++vw)
                    Gamma3(t, u * na * na + vw) = dens.Gamma(t * na + u, vw);
        auto block = Fg.middleCols(ni, na);
        block.noalias() = F_inactive.middleCols(ni, na) * dens.gamma;
        block.noalias() += puvw * Gamma3.transpose();
    }
    return Fg;
}

VectorXd diagonal_hessian(MatrixXd const& F, MatrixXd const& Fg, MatrixXd const& gamma,
                          ActiveSpace const& space) {
    // Diagonal of the orbital Hessian without its two-electron coupling terms:
    // enough as a preconditioner, and exact in its Fock-difference limit for
    // empty or doubly occupied active orbitals.
    constexpr double floor = 0.02;
    auto const pairs = rotation_pairs(space);
    int const ni = space.n_inactive();
    int const na = space.n_active();
    VectorXd H(static_cast<Eigen::Index>(pairs.size()));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        int const p = pairs[k].first, q = pairs[k].second;
        bool const p_active = p >= ni && p < ni + na;
        bool const q_active = q >= ni && q < ni + na;
        double h;
        if (q_active) {  // inactive p, active q
            double const occ = gamma(q - ni, q - ni);
            h = 4.0 * (F(q, q) - F(p, p)) + 2.0 * occ * F(p, p) - 2.0 * Fg(q, q);
        } else if (p_active) {  // active p, virtual q
            double const occ = gamma(p - ni, p - ni);
            h = 2.0 * occ * F(q, q) - 2.0 * Fg(p, p);
        } else {  // inactive p, virtual q
            h = 4.0 * (F(q, q) - F(p, p));
        }
        H(static_cast<Eigen::Index>(k)) = std::max(h, floor);
    }
    return H;
}

int team_size(double work) { return utils::team_size(work); }

// ---------------------------------------------------------------------------
// Argument checks

namespace {

// An infinite weight passes "not negative" and turns the average into NaN.
void check_weights_finite(std::vector<double> const& w, std::string const& who) {
    for (std::size_t k = 0; k < w.size(); ++k)
        if (!std::isfinite(w[k]))
            throw std::invalid_argument(who + ": state weight " + std::to_string(k) + " is not finite (" +
                                        utils::number_text(w[k]) + ")");
}

void check_positive(double v, char const* name, std::string const& who) {
    if (!(std::isfinite(v) && v > 0.0))
        throw std::invalid_argument(who + ": " + name + " must be finite and positive, got " + utils::number_text(v));
}

}  // namespace

void check_numeric_settings(SACASConfig const& config, std::string const& who) {
    check_positive(config.e_thresh, "e_thresh", who);
    check_positive(config.grad_thresh, "grad_thresh", who);
    check_positive(config.rotation_damping, "rotation_damping", who);
    check_weights_finite(config.weights, who);
    for (double x : config.weights)
        if (x < 0.0) throw std::invalid_argument(who + ": state weights must not be negative");
}

void check_engine(IntegralEngine const* engine, Molecule const& mol, BasisSet const& basis,
                  std::string const& who) {
    if (!engine) throw std::invalid_argument(who + ": no integral engine");
    engine->check_matches(mol, basis, who.c_str());
}

void warn_unconverged_reference(SCFResult const& scf, std::string const& who) {
    if (!scf.converged && scf.iterations > 0)  // none: built by hand, not stopped early
        std::cerr << "WARNING: " << who << " starts from an unconverged SCF reference (stopped after "
                  << scf.iterations << " iterations)\n";
}

void check_start(IntegralEngine& engine, Molecule const& mol, ActiveSpace const& active,
                 MatrixXd const& C0, std::string const& who) {
    int const held = 2 * active.n_inactive() + active.n_elec_active();
    if (held != mol.n_electrons())
        throw std::invalid_argument(who + ": " + std::to_string(active.n_inactive()) + " inactive orbitals and " +
                                    std::to_string(active.n_elec_active()) + " active electrons hold " +
                                    std::to_string(held) + " electrons, the molecule has " +
                                    std::to_string(mol.n_electrons()));
    Eigen::Index const used = Eigen::Index(active.n_inactive()) + active.n_active() + active.n_virtual();
    MatrixXd const C = C0.leftCols(used);
    for (Eigen::Index j = 0; j < C.cols(); ++j)
        for (Eigen::Index i = 0; i < C.rows(); ++i)
            if (!std::isfinite(C(i, j)))
                throw std::invalid_argument(who + ": the starting orbitals hold a non-finite element (" +
                                            utils::number_text(C(i, j)) + ") at row " + std::to_string(i) +
                                            ", column " + std::to_string(j));
    // Orbitals of a neighbouring geometry, a unit matrix or a multiple of good orbitals
    // all "converge", to energies that belong to no state of this molecule.
    MatrixXd const O = C.transpose() * engine.compute_overlap() * C;
    double const dev = (O - MatrixXd::Identity(used, used)).cwiseAbs().maxCoeff();
    if (!(dev <= kOrthonormalTolerance)) {
        std::ostringstream os;
        os << who << ": the starting orbitals are not orthonormal in the overlap metric (largest |C^T S C - 1| = "
           << std::scientific << std::setprecision(2) << dev << ", tolerance 1e-6)";
        throw std::invalid_argument(os.str());
    }
}

void check_iteration_settings(SACASConfig const& config, std::string const& who) {
    if (config.max_iter < 1) throw std::invalid_argument(who + ": max_iter must be at least 1");
    if (config.n_states < 1) throw std::invalid_argument(who + ": n_states must be at least 1");
}

void check_orbitals_fit(MatrixXd const& C0, int n_basis, ActiveSpace const& active, bool square,
                        std::string const& who) {
    long const used = long(active.n_inactive()) + active.n_active() + active.n_virtual();
    if (used > n_basis)
        throw std::invalid_argument(who + ": active space " + active.to_string() +
                                    " needs more orbitals than the basis has");
    if (C0.rows() != n_basis || (square && C0.cols() != n_basis) || C0.cols() < used)
        throw std::invalid_argument(
            who + ": initial orbitals must have " + std::to_string(n_basis) + " rows and " +
            (square ? std::to_string(n_basis) : "at least " + std::to_string(used)) + " columns");
}

std::vector<double> normalised_weights(SACASConfig const& config, std::string const& who) {
    std::size_t const n = static_cast<std::size_t>(config.n_states);
    if (config.weights.empty()) return std::vector<double>(n, 1.0 / static_cast<double>(n));
    if (config.weights.size() < n)
        throw std::invalid_argument(who + ": " + std::to_string(config.weights.size()) +
                                    " weights for " + std::to_string(n) + " states");
    std::vector<double> w(config.weights.begin(), config.weights.begin() + static_cast<long>(n));
    check_weights_finite(w, who);
    double sum = 0.0;
    for (double x : w) {
        if (!(x >= 0.0)) throw std::invalid_argument(who + ": state weights must not be negative");
        sum += x;
    }
    if (!(sum > 0.0)) throw std::invalid_argument(who + ": state weights sum to zero");
    for (double& x : w) x /= sum;
    return w;
}

// ---------------------------------------------------------------------------
// Macro-iterations

SACASPoint evaluate_sacas_point(SACASIntegralSource& source, CASDeterminantSpace const& space,
                                ActiveSpace const& active, std::vector<double> const& weights,
                                double e_nuc, MatrixXd const& C, SACASTimings* timings) {
    Stopwatch clock;
    int const ni = active.n_inactive();
    int const na = active.n_active();
    int const n_states = static_cast<int>(weights.size());
    SACASPoint pt;
    source.active_integrals(C, pt.integrals);
    clock.lap(timings ? &timings->integrals : nullptr);
    SACASIntegralSource::Block const& blk = pt.integrals;

    // <tu|vw> = (tv|uw) from the active rows of (q t|u v).
    Eigen::Tensor<double, 4> T(na, na, na, na);
    for (int t = 0; t < na; ++t)
        for (int u = 0; u < na; ++u)
            for (int v = 0; v < na; ++v)
                for (int w = 0; w < na; ++w) T(t, u, v, w) = blk.puvw(ni + t, (v * na + u) * na + w);
    ci::CIIntegrals const ints = make_ci_integrals(blk.F_inactive.block(ni, ni, na, na), T, e_nuc);
    CIRoots roots = solve_ci_roots(space, ints, n_states);
    if (static_cast<int>(roots.energies.size()) < n_states)
        throw std::runtime_error("SA-CASSCF: the active space holds " +
                                 std::to_string(roots.energies.size()) + " states of the "
                                 "molecule's spin, " + std::to_string(n_states) + " requested");

    for (int k = 0; k < n_states; ++k) {
        pt.state_energies.push_back(blk.e_core + roots.energies[k]);
        pt.e_avg += weights[static_cast<std::size_t>(k)] * pt.state_energies.back();
    }
    pt.ci_vectors = std::move(roots.vectors);
    pt.s_squared = std::move(roots.s_squared);
    pt.densities = state_averaged_densities(space, pt.ci_vectors, weights);
    clock.lap(timings ? &timings->ci : nullptr);
    pt.F_total = source.total_fock(C, pt.densities.gamma);
    pt.F_gen = generalized_fock(blk.F_inactive, pt.F_total, blk.puvw, pt.densities, active);
    pt.gradient = orbital_gradient(pt.F_gen, active);
    clock.lap(timings ? &timings->fock : nullptr);
    return pt;
}

namespace {
MatrixXd tridiagonal(VectorXd const& alpha, VectorXd const& beta, int steps) {
    MatrixXd T = MatrixXd::Zero(steps, steps);
    for (int j = 0; j < steps; ++j) {
        T(j, j) = alpha(j);
        if (j + 1 < steps) T(j, j + 1) = T(j + 1, j) = beta(j);
    }
    return T;
}
}  // namespace

SACASCurvature lowest_orbital_curvature(SACASPointFunction const& point, ActiveSpace const& active,
                                        MatrixXd const& C, SACASCurvatureOptions const& options) {
    int const n = static_cast<int>(rotation_pairs(active).size());
    SACASCurvature out;
    int const max_steps = options.max_steps;
    if (n == 0 || max_steps <= 0) return out;
    double const h = 1e-4;
    // Central differences: one-sided ones, against the gradient at C, came out noisy on a
    // saddle (the first Ritz value moved by 20 % with the thread count).
    auto unscaled_times = [&](VectorXd const& v) -> VectorXd {
        ++out.products;
        VectorXd const gp = point(rotate_orbitals(C, h * v, active)).gradient;
        VectorXd const gm = point(rotate_orbitals(C, -h * v, active)).gradient;
        return (gp - gm) / (2.0 * h);
    };
    // With a positive diagonal estimate D the iteration runs on D^-1/2 H D^-1/2: the same
    // count of negative eigenvalues (Sylvester), but a spectrum gathered near 1, where a
    // negative eigenvalue stands apart and a positive one settles in a few steps.
    VectorXd scale = VectorXd::Ones(n);
    if (options.h_diag) scale = options.h_diag->cwiseMax(1e-8).cwiseSqrt().cwiseInverse();
    auto hessian_times = [&](VectorXd const& v) -> VectorXd {
        if (!options.h_diag) return unscaled_times(v);
        VectorXd const x = scale.cwiseProduct(v);
        double const nx = x.norm();
        return scale.cwiseProduct(nx * unscaled_times(x / nx));
    };
    int const m = std::min(n, max_steps);
    MatrixXd Q(n, m);
    VectorXd alpha = VectorXd::Zero(m), beta = VectorXd::Zero(m);
    // Weight on every pair and no symmetry of its own, so every symmetry-breaking
    // direction is in the Krylov space.
    VectorXd q(n);
    for (int k = 0; k < n; ++k) q(k) = 1.0 + 0.1 * std::sin(1.0 + k);
    q.normalize();
    int steps = 0;
    double theta_prev = 0.0;
    for (int j = 0; j < m; ++j) {
        Q.col(j) = q;
        ++steps;
        VectorXd w = hessian_times(q);
        alpha(j) = q.dot(w);
        for (int pass = 0; pass < 2; ++pass)
            for (int i = 0; i <= j; ++i) w -= Q.col(i).dot(w) * Q.col(i);
        double const b = w.norm();
        if (j + 1 == m || b < 1e-10) break;
        beta(j) = b;
        q = w / b;
        if (options.stop_when_settled && j >= 1) {
            // A negative Ritz value is final (it only falls with more steps). A positive one
            // must also have stopped moving: two steps can give a small residual while a
            // negative direction that the start vector barely holds has not shown yet (O2's
            // ROHF saddle was passed as a minimum when the load changed the last bits).
            Eigen::SelfAdjointEigenSolver<MatrixXd> ts(tridiagonal(alpha, beta, steps));
            double const theta = ts.eigenvalues()(0);
            double const residual = b * std::abs(ts.eigenvectors()(steps - 1, 0));
            if (theta < kSaddleCurvature) break;
            if (j >= 2 && residual < 0.5 * theta && std::abs(theta - theta_prev) < 0.05 * theta) break;
            theta_prev = theta;
        }
    }
    MatrixXd const T = tridiagonal(alpha, beta, steps);
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(T);
    out.value = es.eigenvalues()(0);
    out.direction = Q.leftCols(steps) * es.eigenvectors().col(0);
    if (options.h_diag) {
        // Back to rotations; the value becomes the curvature of E_avg along that unit
        // direction (a Rayleigh quotient of H, so still an upper bound of its lowest
        // eigenvalue).
        out.direction = scale.cwiseProduct(out.direction);
        out.value /= out.direction.squaredNorm();
    }
    out.direction.normalize();
    Eigen::Index big = 0;
    out.direction.cwiseAbs().maxCoeff(&big);
    if (out.direction(big) < 0) out.direction = -out.direction;
    return out;
}

bool leave_saddle(SACASPointFunction const& point, ActiveSpace const& active, MatrixXd const& C,
                  double e_start, VectorXd const& direction, MatrixXd& out) {
    if (direction.size() == 0) return false;
    double best = e_start;
    for (double step : {0.4, 0.2, 0.1, 0.05})
        for (double sign : {1.0, -1.0}) {
            MatrixXd const trial = rotate_orbitals(C, sign * step * direction, active);
            double const e = point(trial).e_avg;
            if (e < best - 1e-10) {
                best = e;
                out = trial;
            }
        }
    return best < e_start;
}

void warn_saddle(double curvature) {
    std::ostringstream line;
    line << "WARNING: SA-CASSCF stopped on a saddle point (lowest orbital Hessian eigenvalue "
         << std::scientific << std::setprecision(3) << curvature
         << "); not converged to a minimum\n";
    std::cerr << line.str();
}

void warn_not_converged(int n_iterations) {
    std::cerr << "WARNING: SA-CASSCF did not converge in " << n_iterations
              << " macro-iterations; its energies and orbitals are not stationary\n";
}

SACASResult run_sacasscf(SACASIntegralSource& source, CASDeterminantSpace const& space,
                         ActiveSpace const& active, SACASConfig const& config,
                         std::vector<double> const& weights, double e_nuc, MatrixXd const& C0,
                         SACASReports reports, SACASTimings* timings) {
    if (timings) *timings = SACASTimings{};
    // Teams follow the cores other processes leave free, re-judged every macro-iteration.
    utils::SteadyTeam team;
    int const n_states = config.n_states;
    int const ni = active.n_inactive();
    int const na = active.n_active();
    int const nv = active.n_virtual();

    SACASResult result;
    result.state_energies.assign(static_cast<std::size_t>(n_states), 0.0);
    result.ci_vectors.assign(static_cast<std::size_t>(n_states), VectorXd());
    result.s_squared.assign(static_cast<std::size_t>(n_states), 0.0);

    MatrixXd C = C0;
    MatrixXd F_last;
    SACASOrbitalStepper stepper(config.rotation_damping);
    double E_prev = 0.0;
    SACASPointFunction const point = [&](MatrixXd const& Ct) {
        return evaluate_sacas_point(source, space, active, weights, e_nuc, Ct);
    };
    int saddles = 0;
    double saddle_curvature = 0.0;  // of a saddle met on the current iteration; 0 when none
    for (int it = 1; it <= config.max_iter; ++it) {
        saddle_curvature = 0.0;
        team.refresh();
        SACASPoint const pt =
            evaluate_sacas_point(source, space, active, weights, e_nuc, C, timings);
        if (timings) timings->iterations = it;
        Stopwatch clock;
        double const E_avg = pt.e_avg;
        for (int k = 0; k < n_states; ++k) {
            result.state_energies[static_cast<std::size_t>(k)] = pt.state_energies[k];
            result.ci_vectors[static_cast<std::size_t>(k)] = pt.ci_vectors[k];
            result.s_squared[static_cast<std::size_t>(k)] = pt.s_squared[k];
        }
        if (it == 1 && reports.diagnostic_line && config.print_level == 0)
            std::cout << "  [DIAGNOSTIC] E_Core: " << pt.integrals.e_core << " | E_Nuc: " << e_nuc
                      << " | E_CI[0]: " << pt.state_energies[0] - pt.integrals.e_core
                      << " | Total: " << pt.state_energies[0] << "\n";

        double const dE = E_avg - E_prev;
        if (config.print_level > 0) {
            std::cout << "  Iter " << std::setw(2) << it << " E_avg: " << std::fixed
                      << std::setprecision(8) << E_avg << " dE: " << std::scientific
                      << std::setprecision(8) << dE << " <S^2>:" << std::fixed
                      << std::setprecision(4);
            for (double s2 : pt.s_squared) std::cout << " " << s2;
            std::cout << std::scientific << std::setprecision(8) << "\n";
        }
        VectorXd const& g = pt.gradient;
        bool converged =
            it != 1 && std::abs(dE) < config.e_thresh && g.norm() < config.grad_thresh;
        MatrixXd lower;
        if (converged) {
            Stopwatch check_clock;
            SACASCurvatureOptions options;
            VectorXd const h_diag =
                diagonal_hessian(pt.F_total, pt.F_gen, pt.densities.gamma, active);
            options.h_diag = &h_diag;
            SACASCurvature c = lowest_orbital_curvature(point, active, C, options);
            bool escaped = c.value < kSaddleCurvature && leave_saddle(point, active, C, E_avg, c.direction, lower);
            if (!escaped && c.value < kSaddleCurvature) {
                // A descent direction that leads nowhere lower came from a Krylov space cut
                // short: the check settles on a few products, and on a flat saddle their last
                // bits (which the load moves) decide how well the direction is resolved.
                options.stop_when_settled = false;
                c = lowest_orbital_curvature(point, active, C, options);
                escaped = c.value < kSaddleCurvature && leave_saddle(point, active, C, E_avg, c.direction, lower);
            }
            if (escaped) {
                converged = false;
                saddle_curvature = c.value;
            }
            check_clock.lap(timings ? &timings->curvature : nullptr);
        }

        result.converged = converged;
        result.n_iterations = it;
        result.e_avg = E_avg;
        result.C_mo = C;
        F_last = pt.F_total;
        if (converged || it == config.max_iter) break;
        if (lower.size() != 0) {
            if (saddles >= kMaxSaddleEscapes) break;
            // Continue from the lower side of the saddle with a fresh step history.
            ++saddles;
            C = lower;
            stepper = SACASOrbitalStepper(config.rotation_damping);
            E_prev = E_avg;
            continue;
        }

        VectorXd const kappa = stepper.step(
            g, diagonal_hessian(pt.F_total, pt.F_gen, pt.densities.gamma, active), dE);
        C = rotate_orbitals(C, kappa, active);
        E_prev = E_avg;
        clock.lap(timings ? &timings->step : nullptr);
    }
    Stopwatch final_clock;
    // At every print level: the caller may go on to CASPT2 with these orbitals.
    if (!result.converged && saddle_curvature < 0.0)
        warn_saddle(saddle_curvature);
    else if (!result.converged)
        warn_not_converged(result.n_iterations);

    if (reports.finalizing_line && config.print_level > 0)
        std::cout << "  [SA-CASSCF] Finalizing & Canonicalizing orbitals...\n";

    // Canonical inactive and virtual orbitals; the active ones stay as the CI
    // vectors and densities know them.
    Eigen::Index const n = F_last.rows();
    MatrixXd const F = 0.5 * (F_last + F_last.transpose());
    MatrixXd U = MatrixXd::Identity(n, n);
    VectorXd eps = F.diagonal();
    auto diagonalise_block = [&](int first, int count) {
        if (count <= 0) return;
        Eigen::SelfAdjointEigenSolver<MatrixXd> es(F.block(first, first, count, count));
        U.block(first, first, count, count) = es.eigenvectors();
        eps.segment(first, count) = es.eigenvalues();
    };
    diagonalise_block(0, ni);
    diagonalise_block(ni + na, nv);
    result.C_mo = result.C_mo * U;
    result.orbital_energies.assign(eps.data(), eps.data() + eps.size());

    result.rdm1_states.clear();
    for (auto const& v : result.ci_vectors) result.rdm1_states.push_back(space.rdm1(v));
    final_clock.lap(timings ? &timings->final : nullptr);
    return result;
}

// ---------------------------------------------------------------------------
// Orbital step

// The shared step control with the SA-CASSCF settings: a deep history that
// skips pairs of little curvature, the step capped in norm as a trust radius,
// and a damping that halves after a rise of E_avg and grows by 10 % otherwise.
struct SACASOrbitalStepper::History {
    explicit History(double damping) : control(settings(damping)) {}
    static orbital::StepSettings settings(double damping) {
        orbital::StepSettings s;
        s.memory = 12;
        s.min_curvature = 0.0;
        s.min_relative_curvature = 1e-12;
        s.step_norm_cap = 0.2;
        s.scale = damping;
        s.grow = 1.1;
        s.shrink = 0.5;
        s.max_scale = 1.0;
        return s;
    }
    orbital::StepControl control;
};

SACASOrbitalStepper::SACASOrbitalStepper(double damping) : history_(std::make_shared<History>(damping)) {}

SACASOrbitalStepper::SACASOrbitalStepper(SACASOrbitalStepper const& other)
    : history_(std::make_shared<History>(*other.history_)), first_(other.first_) {}

SACASOrbitalStepper& SACASOrbitalStepper::operator=(SACASOrbitalStepper const& other) {
    if (this != &other) {
        history_ = std::make_shared<History>(*other.history_);
        first_ = other.first_;
    }
    return *this;
}

double SACASOrbitalStepper::damping() const { return history_->control.scale(); }

VectorXd SACASOrbitalStepper::step(VectorXd const& g, VectorXd const& h_diag, double dE) {
    orbital::StepControl& control = history_->control;
    // A rise of E_avg: the curvature seen so far misled the step.
    if (!first_ && dE > 0.0) control.forget();
    VectorXd const kappa = control.step(g, h_diag);
    if (dE > 0.0)
        control.shrink();
    else
        control.grow();
    first_ = false;
    return kappa;
}

}  // namespace mcscf
}  // namespace nivra
