#pragma once
// The orbital-optimisation core shared by the SA-CASSCF drivers: the
// determinant space of an active space, the CAS-CI step with state averaging,
// the spin-summed 1- and 2-RDMs, the generalized Fock matrix and orbital
// gradient, the preconditioned orbital step, the macro-iteration and the
// canonicalisation of the final orbitals. A driver supplies only its integral
// source (exact AO integrals, Cholesky vectors, ...).
//
// Orbital conventions: C holds one orbital per column, ordered inactive |
// active | virtual as in the ActiveSpace; orbitals beyond the three blocks
// take part in the Fock matrices but in no rotation. Active quantities are
// indexed by position 0 .. n_a-1 inside the active block.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/ci/cas_space.hpp"
#include "nivra/ci/determinant.hpp"
#include "nivra/ci/slater_condon.hpp"
#include "nivra/mcscf/active_space.hpp"
#include "nivra/mcscf/sacas_records.hpp"
#include "nivra/scf/scf_records.hpp"

namespace nivra {
class IntegralEngine;
class Molecule;
class BasisSet;
namespace mcscf {

// The CAS space of an active space (ci::CASSpace) for a molecule's multiplicity,
// checked with the driver's name in the messages, and its determinant list (the
// space's order: alpha strings outer, beta strings inner).
class CASDeterminantSpace {
public:
    // Ms = (multiplicity - 1) / 2. n_alpha = (N + M - 1) / 2 and n_beta = N - n_alpha
    // must fit the orbitals and N + M - 1 must be even, otherwise
    // std::invalid_argument "<who>: multiplicity incompatible with active space".
    CASDeterminantSpace(int n_orb, int n_elec, int multiplicity, std::string const& who);

    int n_orb() const { return cas_.n_orb(); }
    int n_alpha() const { return cas_.n_alpha(); }
    int n_beta() const { return cas_.n_beta(); }
    std::size_t size() const { return static_cast<std::size_t>(cas_.dimension()); }
    std::vector<ci::Determinant> const& determinants() const { return cas_.determinants(); }
    ci::CASSpace const& cas() const { return cas_; }
    // Number of states of spin S = Ms the space holds: how many roots the CI can
    // return.
    int n_spin_states() const { return static_cast<int>(cas_.n_spin_states()); }

    // E c for every pair (ci::CASSpace::excitation_vectors).
    Eigen::MatrixXd excitation_vectors(Eigen::VectorXd const& c, Eigen::MatrixXd* gamma) const {
        return cas_.excitation_vectors(c, gamma);
    }
    // The spin-summed 1-RDM alone (n_orb x n_orb, symmetric, trace N for a unit c).
    Eigen::MatrixXd rdm1(Eigen::VectorXd const& c) const { return cas_.rdm1(c); }

private:
    static ci::CASSpace checked_space(int n_orb, int n_elec, int multiplicity,
                                      std::string const& who);
    ci::CASSpace cas_;
};

// The lowest roots of the CAS-CI Hamiltonian among the states of total spin
// S = Ms (ci::CASSpace::roots): dense up to the CI core's dense limit while the
// matrix takes less than half of the physical memory, its multi-root Davidson above.
using CIRoots = ci::CASRoots;
CIRoots solve_ci_roots(CASDeterminantSpace const& space, ci::CIIntegrals const& ints,
                       int n_roots);

// CI integrals over the active orbitals (ci::cas_integrals): from the one-electron
// operator h_act and T(t, u, v, w) = (tv|uw) (physicists' <tu|vw>).
ci::CIIntegrals make_ci_integrals(Eigen::MatrixXd const& h_act, Eigen::Tensor<double, 4> const& T,
                                  double e_nuc);

// State-averaged densities of weighted CI vectors (ci::CASSpace::rdm12).
StateAveragedDensities state_averaged_densities(CASDeterminantSpace const& space,
                                                std::vector<Eigen::VectorXd> const& vectors,
                                                std::vector<double> const& weights);

// The non-redundant rotation pairs: (inactive, active), (active, virtual),
// (inactive, virtual), first index outer, both ascending.
std::vector<std::pair<int, int>> rotation_pairs(ActiveSpace const& space);

// g_k = 2 (F(p, q) - F(q, p)) for pair k = (p, q).
Eigen::VectorXd orbital_gradient(Eigen::MatrixXd const& F, ActiveSpace const& space);

// C exp(K), K(p, q) = kappa_k and K(q, p) = -kappa_k for pair k; K has C's
// column count. std::invalid_argument when kappa does not hold one entry per
// rotation pair or the space has more orbitals than C has columns.
Eigen::MatrixXd rotate_orbitals(Eigen::MatrixXd const& C, Eigen::VectorXd const& kappa,
                                ActiveSpace const& space);

// The matrix whose orbital_gradient is dE_avg/dkappa for rotate_orbitals:
// column i = 2 (F^I + F^A)(:, i), column t = F^I gamma(:, t) + sum_uvw
// (.u|vw) Gamma_tuvw, virtual columns 0. puvw holds (q t|u v) at row q and
// column (t * n_a + u) * n_a + v.
Eigen::MatrixXd generalized_fock(Eigen::MatrixXd const& F_inactive, Eigen::MatrixXd const& F_total,
                                 Eigen::MatrixXd const& puvw, StateAveragedDensities const& dens,
                                 ActiveSpace const& space);

// Approximate diagonal orbital Hessian over the rotation pairs, floored at a
// small positive value.
Eigen::VectorXd diagonal_hessian(Eigen::MatrixXd const& F_total, Eigen::MatrixXd const& Fgen,
                                 Eigen::MatrixXd const& gamma, ActiveSpace const& space);

SACASPoint evaluate_sacas_point(SACASIntegralSource& source, CASDeterminantSpace const& space,
                                ActiveSpace const& active, std::vector<double> const& weights,
                                double e_nuc, Eigen::MatrixXd const& C,
                                SACASTimings* timings = nullptr);

// A converged SA-CASSCF point is a minimum only when no orbital rotation lowers E_avg.
// Orbitals with symmetry (RHF orbitals of a symmetric molecule) have a zero gradient
// along every symmetry-breaking rotation, also where the energy curves down along one,
// so the macro-iterations can stop on a saddle point, or leave it only when rounding
// noise in the start orbitals (thread-order sums of the SCF) happens to grow in time.
// The drivers therefore look at the lowest curvature once a run has converged and
// continue from the lower side of a saddle.
constexpr double kSaddleCurvature = -1e-4;  // lowest Hessian eigenvalue that counts as a saddle
constexpr int kMaxSaddleEscapes = 5;

// E_avg and orbital gradient of the driver's own energy for orbitals C.
using SACASPointFunction = std::function<SACASPoint(Eigen::MatrixXd const&)>;

struct SACASCurvature {
    double value = 0.0;         // curvature of E_avg along direction (see below)
    Eigen::VectorXd direction;  // unit vector over rotation_pairs (empty without pairs)
    int products = 0;           // Hessian-vector products formed
};

struct SACASCurvatureOptions {
    int max_steps = 12;  // Hessian-vector products at most
    // A positive diagonal estimate of the Hessian (diagonal_hessian): the iteration then
    // runs on D^-1/2 H D^-1/2, which has as many negative eigenvalues as H and settles
    // sooner.
    Eigen::VectorXd const* h_diag = nullptr;
    // Stop as soon as the lowest Ritz pair is clearly negative, or clearly positive (from
    // the third step on: residual below half of its value, and within 5 % of the step
    // before), rather than after max_steps products.
    bool stop_when_settled = true;
};

// Lowest curvature of the orbital Hessian at C (orbitals and CI relaxed together) by
// Lanczos with full reorthogonalisation; each Hessian-vector product is a central
// difference of the orbital gradient along a rotation (two evaluations). The start
// vector is fixed and the direction's largest component positive, so the result depends
// on nothing but C. Without h_diag the value is the lowest Ritz value of H; with it, the
// Rayleigh quotient of H along the direction. Either bounds the lowest eigenvalue from
// above: a negative value is a way down even when the Krylov space is smaller than the
// pair count.
SACASCurvature lowest_orbital_curvature(SACASPointFunction const& point, ActiveSpace const& active,
                                        Eigen::MatrixXd const& C,
                                        SACASCurvatureOptions const& options);

// The lowest-energy orbitals among a few steps along `direction` from C (either sign;
// ties go to the positive one), in `out`. False when no step lowers e_start: the
// negative curvature was then an artefact of the differences (near-degenerate roots).
bool leave_saddle(SACASPointFunction const& point, ActiveSpace const& active,
                  Eigen::MatrixXd const& C, double e_start, Eigen::VectorXd const& direction,
                  Eigen::MatrixXd& out);

// The line on stderr of a run that ended on a saddle point.
void warn_saddle(double curvature);
// The line on stderr of a run that stopped at its iteration limit (every print level: the
// caller may go on to CASPT2 with these orbitals).
void warn_not_converged(int n_iterations);

// Report lines that only some drivers print.
struct SACASReports {
    bool diagnostic_line = false;   // "[DIAGNOSTIC]" on the first iteration at print_level 0
    bool finalizing_line = false;   // "[SA-CASSCF] Finalizing ..." at print_level > 0
};

// The macro-iterations from C0 with the given determinant space and
// normalised weights (one per state, config.n_states states), then the
// canonicalisation: F^I + F^A of the last iteration diagonalised within the
// inactive and within the virtual block, the active orbitals kept (their
// energies are the diagonal elements), so C_mo stays consistent with
// ci_vectors and rdm1_states. A converged point whose lowest curvature is
// below kSaddleCurvature and from which leave_saddle finds lower orbitals is a
// saddle: the iterations go on from there (at most kMaxSaddleEscapes times); a
// run that ends on one is not converged and warns (warn_saddle).
SACASResult run_sacasscf(SACASIntegralSource& source, CASDeterminantSpace const& space,
                         ActiveSpace const& active, SACASConfig const& config,
                         std::vector<double> const& weights, double e_nuc,
                         Eigen::MatrixXd const& C0, SACASReports reports,
                         SACASTimings* timings = nullptr);

// Threads for a parallel region of about `work` multiply-adds: one per
// 200,000, at least 1 and at most utils::thread_budget(). The regions of a small
// active space are tiny; waking a whole team for them costs more than the work.
int team_size(double work);

// Argument checks shared by the drivers; each throws std::invalid_argument
// with the text "<who>: ...".
void check_iteration_settings(SACASConfig const& config, std::string const& who);
void check_orbitals_fit(Eigen::MatrixXd const& C0, int n_basis, ActiveSpace const& active,
                        bool square, std::string const& who);
// Settings that would otherwise run to max_iter or end in a crash of the orbital
// rotation: e_thresh and grad_thresh finite and positive, rotation_damping finite and
// positive, every weight finite and not negative.
void check_numeric_settings(SACASConfig const& config, std::string const& who);
// What the macro-iterations meet first: an engine (not null) built for this molecule and
// basis, an active space whose 2 n_inactive + n_elec_active electrons are the molecule's,
// and starting orbitals that are finite with C^T S C = 1 over the inactive, active and
// virtual columns (to 1e-6). Call after check_orbitals_fit.
void check_engine(IntegralEngine const* engine, Molecule const& mol, BasisSet const& basis,
                  std::string const& who);
// One line on stderr when a method starts from an SCF record that did not converge.
void warn_unconverged_reference(SCFResult const& scf, std::string const& who);
void check_start(IntegralEngine& engine, Molecule const& mol, ActiveSpace const& active,
                 Eigen::MatrixXd const& C0, std::string const& who);
// Empty weights become equal weights over n_states; fewer weights than states,
// a negative or non-finite weight or a zero sum throw; the first n_states weights are
// returned divided by their sum.
std::vector<double> normalised_weights(SACASConfig const& config, std::string const& who);

// The orbital step of the macro-iterations: kappa = -damping * H^-1 g with the
// diagonal Hessian refined by the curvature seen along earlier steps (a rise of
// E_avg drops that history), capped at norm 0.2; the damping halves after a rise
// and grows by 10 % (to at most 1) otherwise. One object per optimisation.
class SACASOrbitalStepper {
public:
    explicit SACASOrbitalStepper(double damping = 0.5);
    // A copy goes on with its own history and damping.
    SACASOrbitalStepper(SACASOrbitalStepper const& other);
    SACASOrbitalStepper& operator=(SACASOrbitalStepper const& other);
    SACASOrbitalStepper(SACASOrbitalStepper&&) = default;
    SACASOrbitalStepper& operator=(SACASOrbitalStepper&&) = default;
    // g: gradient at the current orbitals, h_diag: diagonal_hessian there, dE: change
    // of E_avg since the previous step's orbitals (from 0 on the first call).
    Eigen::VectorXd step(Eigen::VectorXd const& g, Eigen::VectorXd const& h_diag, double dE);
    double damping() const;

private:
    struct History;
    std::shared_ptr<History> history_;
    bool first_ = true;
};

}  // namespace mcscf
}  // namespace nivra
