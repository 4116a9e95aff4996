/*
 * Optimises one set of orbitals for the weighted average of several CAS states, then derives
 * dipoles, quadrupoles, natural orbitals and transition properties from a finished result. Each
 * macro-iteration solves the CI, averages the state densities, builds the Fock matrices and
 * gradient, and rotates the orbitals. These steps pass data through members and the shared
 * iteration state, so they must run in that order. A point that meets the thresholds is still
 * tested for negative curvature before it is accepted. The property functions take sizes from the
 * result they are given and check them against this molecule and basis.
 */
#include "nivra/mcscf/generic_sacasscf.hpp"
#include "nivra/integrals/utils.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>

#include "nivra/ci/transition_density.hpp"
#include "nivra/integrals/multipole_integrals.hpp"
#include "nivra/mcscf/active_space.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/multi_root_ci.hpp"
#include "mcscf/detail/sacasscf_core.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/uhf.hpp"

namespace nivra::mcscf {

namespace {
constexpr double kHartreeToEv = 27.211386245988;
char const* const kRule = "========================================\n";
}  // namespace

// What one macro-iteration knows about the current orbitals besides the CI: the
// integral source of the shared core, its active block, the generalized Fock matrix
// and the orbital gradient with its diagonal Hessian.
struct SACASSCF::IterationState {
    ActiveSpace space;
    std::unique_ptr<CanonicalSACASSCF> exact;  // owner of the exact-integral source
    std::unique_ptr<SACASIntegralSource> source;
    // Filled for C_ci by solve_ci_all_states and read again by build_averaged_fock, so it has to
    // describe the same orbitals as the CI vectors.
    SACASIntegralSource::Block block;
    Eigen::MatrixXd C_ci;  // the orbitals the stored CI vectors belong to
    // Empty until build_averaged_fock has run; optimize_orbitals uses that to detect a skipped
    // step.
    Eigen::MatrixXd F_gen;
    Eigen::VectorXd gradient;
    // Lives across iterations and is replaced by a fresh one after a saddle escape.
    SACASOrbitalStepper stepper;
    // Copy of the local value in compute(), kept so that print_iteration can show the energy
    // change.
    double e_prev = 0.0;
    double last_change = 0.0;  // signed change of E_avg that led to the coming step
    int n_states = 0;          // the state count the set-up was made for
};

SACASSCF::SACASSCF(Molecule const& mol, BasisSet const& bas, std::shared_ptr<IntegralEngine> eng,
                   SACASConfig1 const& cfg)
    : molecule(mol), basis(bas), engine(std::move(eng)), config(cfg) {
    n_basis = basis.n_basis_functions();
    n_electrons = molecule.total_nuclear_charge() - molecule.charge();
    settle_config();
}

void SACASSCF::settle_config() {
    // The settings are public and may be edited between construction and compute():
    // every entry point checks them again and sizes the per-state lists from them.
    if (config.n_states <= 0) throw std::runtime_error("n_states must be >= 1");
    // The equal weights stay in config. Changing n_states later therefore needs a new or cleared
    // weight list, or the size test below throws.
    if (config.weights.empty()) {
        config.weights.assign(static_cast<std::size_t>(config.n_states), 1.0 / config.n_states);
    }
    if (static_cast<int>(config.weights.size()) != config.n_states) {
        throw std::runtime_error("Number of weights must match n_states");
    }
    // Weights enter every averaged density: unnormalised ones scale the orbital gradient
    // and move the optimised orbitals. Non-negative weights are divided by their sum (so
    // {1, 1} is {0.5, 0.5}); a negative or non-finite weight, or an all-zero set, is
    // refused.
    double sum = 0.0;
    for (double w : config.weights) {
        if (!std::isfinite(w) || w < 0.0)
            throw std::invalid_argument("SACASSCF: state weights must be finite and non-negative");
        sum += w;
    }
    if (!(sum > 0.0)) throw std::invalid_argument("SACASSCF: state weights add up to zero");
    // For example {1, 3} becomes {0.25, 0.75}. Repeating the call on normalised weights changes
    // nothing beyond rounding.
    for (double& w : config.weights) w /= sum;
    std::size_t const ns = static_cast<std::size_t>(config.n_states);
    // Lists of the right length keep their contents: form_averaged_densities calls this after the
    // CI and must not wipe the energies and densities just stored.
    if (energies.size() != ns) energies.assign(ns, 0.0);
    if (s_squared.size() != ns) s_squared.assign(ns, 0.0);
    ci_vectors.resize(ns);
    rdm1s.resize(ns);
    rdm2s.resize(ns);
}

// The inactive count is derived, not configured. With 10 electrons, CAS(4,4) leaves 6 and so 3
// inactive orbitals, while CAS(3,4) leaves 7 and is refused.
int SACASSCF::n_inactive() const {
    // The multi-root CI gives the same refusals, but only after the integral set-up for
    // the active space has run: checked here, before anything is sized from them.
    if (config.n_active_orb < 1) throw std::runtime_error("n_active_orb must be >= 1");
    if (config.n_active_elec < 0) throw std::runtime_error("n_active_elec must be >= 0");
    if (config.n_active_elec > 2 * config.n_active_orb)
        throw std::runtime_error("Too many electrons for active space");
    int const n_core_elec = n_electrons - config.n_active_elec;
    if (n_core_elec < 0 || n_core_elec % 2 != 0) {
        throw std::invalid_argument(
            "SACASSCF: the electrons outside the active space must fill closed-shell orbitals "
            "(N − n_active_elec = " + std::to_string(n_core_elec) + ")");
    }
    int const n_inact = n_core_elec / 2;
    if (config.n_active_orb < 0 || static_cast<std::size_t>(n_inact + config.n_active_orb) > n_basis) {
        throw std::invalid_argument("SACASSCF: inactive + active orbitals (" +
                                    std::to_string(n_inact + config.n_active_orb) +
                                    ") exceed the basis functions (" + std::to_string(n_basis) + ")");
    }
    return n_inact;
}

void SACASSCF::initialize_orbitals() {
    int const N = n_electrons;
    int const M = molecule.multiplicity();
    // Electron count and multiplicity must have opposite parity. N = 9 with M = 2 gives 10, hence
    // 5 alpha and 4 beta electrons below; N = 10 with M = 2 gives 11 and is refused.
    if (M < 1 || (N + M - 1) % 2 != 0) {
        throw std::invalid_argument("SACASSCF: multiplicity " + std::to_string(M) +
                                    " does not fit " + std::to_string(N) + " electrons");
    }
    SCFConfig scf;
    scf.print_level = 0;
    SCFResult res;
    if (M == 1) {
        std::cout << "Initializing orbitals from RHF...\n";
        RHF rhf(molecule, basis, engine, nullptr, nullptr, scf);
        res = rhf.compute();
        // Only a warning, since these orbitals are a starting guess that the macro-iterations go
        // on to change.
        if (!res.converged) std::cerr << "WARNING: RHF did not converge\n";
        C = res.C_alpha;
        std::cout << "RHF energy: " << std::fixed << std::setprecision(8) << res.energy_total
                  << " Ha\n\n";
    } else {
        std::cout << "Initializing orbitals from UHF (open-shell)...\n";
        int const na = (N + M - 1) / 2;
        int const nb = (N - M + 1) / 2;
        UHF uhf(molecule, basis, engine, nullptr, nullptr, na, nb, scf);
        res = uhf.compute();
        if (!res.converged) std::cerr << "WARNING: UHF did not converge\n";
        // CASSCF uses one spatial orbital set for both spins, so the alpha orbitals serve as the
        // guess and the beta set is dropped.
        C = res.C_alpha;
        std::cout << "UHF energy: " << std::fixed << std::setprecision(8) << res.energy_total
                  << " Ha\n"
                  << "n_alpha = " << res.n_occ_alpha << ", n_beta = " << res.n_occ_beta << "\n\n";
    }
    h_core = engine->compute_kinetic() + engine->compute_nuclear();
}

// Returns the inactive count implied by the result's own active space, not by config, so a result
// stays usable after the settings were edited.
int SACASSCF::check_result(SACASResult1 const& r, char const* where) const {
    // A result carries its own sizes; one from another calculation (other molecule, basis
    // or active space), or one edited by hand, must not be read past its storage.
    auto refuse = [&](std::string const& why) {
        throw std::invalid_argument(std::string(where) + ": the result does not fit this calculation (" +
                                    why + ")");
    };
    int const n_act = r.n_active_orb;
    int const n_core_elec = n_electrons - r.n_active_elec;
    if (n_act < 1 || r.n_active_elec < 0 || r.n_active_elec > 2 * n_act || n_core_elec < 0 ||
        n_core_elec % 2 != 0)
        refuse("active space CAS(" + std::to_string(r.n_active_elec) + "," + std::to_string(n_act) +
               ") for " + std::to_string(n_electrons) + " electrons");
    int const n_inact = n_core_elec / 2;
    // Rows must match the basis exactly. Extra columns are fine, because the property code reads
    // only the inactive and active ones.
    if (static_cast<std::size_t>(r.C.rows()) != n_basis || r.C.cols() < n_inact + n_act)
        refuse("orbital matrix " + std::to_string(r.C.rows()) + " x " + std::to_string(r.C.cols()) +
               ", " + std::to_string(n_basis) + " basis functions and " +
               std::to_string(n_inact + n_act) + " inactive + active orbitals expected");
    return n_inact;
}

// Prepares what every state pair shares: the determinant space the CI vectors are indexed by, and
// the dipole matrices over active orbitals. Building it once lets compute_all_transitions avoid
// repeating the integrals.
SACASSCF::ActiveDipoles SACASSCF::active_dipoles(SACASResult1 const& r) const {
    int const n_act = r.n_active_orb;
    int const n_inact = check_result(r, "SACASSCF::compute_transition_properties");
    // The CI vectors run over the shared core's CAS determinant order.
    ActiveDipoles out{
        CASDeterminantSpace(n_act, r.n_active_elec, molecule.multiplicity(), "SACASSCF").cas(), {}};
    Eigen::MatrixXd const Ca = r.C.middleCols(n_inact, n_act);
    // Two-sided transformation from basis functions to active orbitals; the n_act x n_act result
    // matches the transition density it is contracted with.
    for (auto const& d : integrals::dipole_integrals(*engine)) out.d_mo.push_back(Ca.transpose() * d * Ca);
    return out;
}

void SACASSCF::prepare_iterations() {
    int const n_inact = n_inactive();
    int const n_act = config.n_active_orb;
    int const n_mo = static_cast<int>(C.cols());
    // Replacing the whole state also drops the stepper, the Fock matrix and the gradient of the
    // previous set-up.
    it_ = std::make_shared<IterationState>();
    // The virtual count comes from the columns of C rather than from n_basis, so an orbital set
    // with fewer columns simply has fewer virtual orbitals.
    it_->space = ActiveSpace(n_inact, n_act, n_mo - n_inact - n_act, config.n_active_elec);
    SACASConfig cas;
    cas.n_states = config.n_states;
    cas.weights = config.weights;
    cas.print_level = 0;
    it_->n_states = config.n_states;
    it_->exact = std::make_unique<CanonicalSACASSCF>(molecule, basis, engine, it_->space, cas);
    it_->source = it_->exact->integral_source();
}

// Solves for every root in the current C and overwrites the per-state energies, spins, CI vectors
// and densities. The averaged quantities still belong to the previous CI until the next two steps
// have run.
void SACASSCF::solve_ci_all_states() {
    settle_config();
    if (C.size() == 0 || static_cast<std::size_t>(C.rows()) != n_basis)
        throw std::logic_error("SACASSCF::solve_ci_all_states: run initialize_orbitals first");
    // Settings edited since the last step start a new set-up for the new active space.
    if (!it_ || it_->space.n_active() != config.n_active_orb ||
        it_->space.n_elec_active() != config.n_active_elec ||
        it_->space.n_inactive() != n_inactive() || it_->n_states != config.n_states)
        prepare_iterations();
    IterationState& st = *it_;
    int const ni = st.space.n_inactive();
    int const na = st.space.n_active();
    st.source->active_integrals(C, st.block);
    // The Fock build and the orbital step start from this copy, so a C edited after the CI cannot
    // be mixed with densities from other orbitals.
    st.C_ci = C;
    // The CI sees the inactive electrons through F^I and its own (tu|vw).
    Eigen::MatrixXd const h_act = st.block.F_inactive.block(ni, ni, na, na);
    Eigen::Tensor<double, 4> V(na, na, na, na);
    // The row index of puvw counts from the first inactive orbital, hence ni + t. The columns pack
    // u, v, w with w running fastest: for na = 2, u = 1, v = 0, w = 1 the column is (1 * 2 + 0) *
    // 2 + 1 = 5. The innermost t follows the tensor's default column-major storage.
    for (int w = 0; w < na; ++w)
        for (int v = 0; v < na; ++v)
            for (int u = 0; u < na; ++u)
                for (int t = 0; t < na; ++t) V(t, u, v, w) = st.block.puvw(ni + t, (u * na + v) * na + w);
    MultiRootCI ci(config.n_states, na, config.n_active_elec);
    ci.set_multiplicity(molecule.multiplicity());
    std::vector<CIStateResult> const states = ci.solve(h_act, V, C, 0);
    // The CI energies cover the active electrons only; adding the core energy and the nuclear
    // repulsion makes them total energies. The shift is equal for all states, so gaps are
    // unaffected.
    double const e_shift = st.block.e_core + molecule.nuclear_repulsion_energy();
    for (int k = 0; k < config.n_states; ++k) {
        energies[k] = states[k].energy + e_shift;
        s_squared[k] = states[k].s_squared;
        ci_vectors[k] = states[k].ci_vector;
        rdm1s[k] = states[k].rdm1;
        rdm2s[k] = states[k].rdm2;
    }
}

// Forms the weighted sums of the state densities. Because the weights add up to one, the trace of
// rdm1_avg remains the number of active electrons.
void SACASSCF::form_averaged_densities() {
    settle_config();
    int const na = config.n_active_orb;
    rdm1_avg = Eigen::MatrixXd::Zero(na, na);
    rdm2_avg = Eigen::MatrixXd::Zero(na * na, na * na);
    for (int k = 0; k < config.n_states; ++k) {
        // A state without a density adds nothing, so before any CI the averages are zero matrices
        // of the right size.
        if (rdm1s[k].size() == 0) continue;
        // Densities of another active space (settings edited after the CI) cannot be added.
        if (rdm1s[k].rows() != na || rdm1s[k].cols() != na || rdm2s[k].rows() != na * na ||
            rdm2s[k].cols() != na * na)
            throw std::logic_error(
                "SACASSCF::form_averaged_densities: the state densities belong to another active "
                "space; run solve_ci_all_states first");
        rdm1_avg += config.weights[k] * rdm1s[k];
        rdm2_avg += config.weights[k] * rdm2s[k];
    }
}

void SACASSCF::build_averaged_fock() {
    // Sizes act as flags here: an empty F_inactive means that no CI has run in this set-up, and
    // averages of another size mean that form_averaged_densities has not run for this active
    // space.
    if (!it_ || it_->block.F_inactive.size() == 0 ||
        rdm1_avg.rows() != it_->space.n_active() || rdm1_avg.cols() != it_->space.n_active() ||
        rdm2_avg.rows() != rdm1_avg.rows() * rdm1_avg.rows()) {
        throw std::logic_error("SACASSCF::build_averaged_fock: run solve_ci_all_states first");
    }
    IterationState& st = *it_;
    // Averaged densities enter both Fock matrices, so the gradient below belongs to the averaged
    // energy and not to a single state.
    fock_avg = st.source->total_fock(st.C_ci, rdm1_avg);
    StateAveragedDensities dens;
    dens.gamma = rdm1_avg;
    dens.Gamma = rdm2_avg;
    st.F_gen = generalized_fock(st.block.F_inactive, fock_avg, st.block.puvw, dens, st.space);
    st.gradient = orbital_gradient(st.F_gen, st.space);
}

// Returns zero before any gradient exists, so a zero is only meaningful after build_averaged_fock.
double SACASSCF::gradient_norm() const { return it_ ? it_->gradient.norm() : 0.0; }

// Takes one orbital step from the gradient and the diagonal Hessian. Afterwards C is new while the
// CI, the Fock matrices and the gradient still describe C_ci; the next solve_ci_all_states brings
// them together again.
void SACASSCF::optimize_orbitals() {
    if (!it_ || it_->F_gen.size() == 0) {
        throw std::logic_error("SACASSCF::optimize_orbitals: run build_averaged_fock first");
    }
    IterationState& st = *it_;
    Eigen::VectorXd const hdiag = diagonal_hessian(fock_avg, st.F_gen, rdm1_avg, st.space);
    Eigen::VectorXd const kappa = st.stepper.step(st.gradient, hdiag, st.last_change);
    // The rotation starts from C_ci because the gradient and Hessian were evaluated there.
    C = rotate_orbitals(st.C_ci, kappa, st.space);
}

SACASResult1 SACASSCF::compute() {
    settle_config();
    // Teams follow the cores other processes leave free, re-judged every iteration.
    utils::SteadyTeam team;
    std::ostream& os = std::cout;
    os << "\n" << kRule << "  State-Averaged CASSCF\n" << kRule
       << "Active space: CAS(" << config.n_active_elec << "," << config.n_active_orb << ")\n"
       << "Number of states: " << config.n_states << "\n"
       << "State weights: [";
    for (std::size_t k = 0; k < config.weights.size(); ++k) {
        if (k) os << ", ";
        os << std::fixed << std::setprecision(3) << config.weights[k];
    }
    os << "]\n" << kRule << "\n";

    initialize_orbitals();
    // The set-up of an earlier run goes, since its stepper and integrals belong to other orbitals.
    it_.reset();
    // With max_iter at zero or below no CI runs, and the result then carries the SCF orbitals with
    // zero energies instead of those of an earlier call.
    std::fill(energies.begin(), energies.end(), 0.0);
    std::fill(s_squared.begin(), s_squared.end(), 0.0);
    SACASResult1 r;
    r.C = C;
    bool converged = false;
    int iterations = 0;
    if (config.max_iter > 0) {
        (void)n_inactive();  // refuse an impossible split before any CI
        prepare_iterations();
        // Starting from zero makes the first energy change the full energy, for instance 75 for an
        // average of -75 Ha, so the first pass practically cannot count as converged.
        double e_prev = 0.0;
        int saddles = 0;
        double saddle_curvature = 0.0;
        for (int iter = 0; iter < config.max_iter; ++iter) {
            team.refresh();
            solve_ci_all_states();
            form_averaged_densities();
            build_averaged_fock();
            double e_avg = 0.0;
            for (int k = 0; k < config.n_states; ++k) e_avg += config.weights[k] * energies[k];
            it_->e_prev = e_prev;
            if (config.print_level > 0) print_iteration(iter, e_avg);
            double const dE = std::abs(e_avg - e_prev);
            iterations = iter + 1;
            // Small changes show only a stationary point, which may be a saddle. The curvature
            // search costs further evaluations, so it waits until both thresholds are met.
            if (check_convergence(dE, gradient_norm())) {
                CanonicalSACASSCF& exact = *it_->exact;
                // Captures the solver by reference; it_ owns that object and is not replaced while
                // this branch runs.
                SACASPointFunction const point = [&exact](Eigen::MatrixXd const& Ct) {
                    return exact.evaluate(Ct);
                };
                SACASCurvatureOptions options;
                options.max_steps = 30;
                options.stop_when_settled = false;
                SACASCurvature const c = lowest_orbital_curvature(point, it_->space, it_->C_ci, options);
                // The negated comparison also sends a NaN curvature into the accepting branch.
                if (!(c.value < kSaddleCurvature)) {
                    converged = true;
                    break;
                }
                Eigen::MatrixXd lower;
                // When leave_saddle returns false there is no lower point to continue from, and
                // the current one is accepted as converged.
                if (!leave_saddle(point, it_->space, it_->C_ci, exact.evaluate(it_->C_ci).e_avg,
                                  c.direction, lower)) {
                    converged = true;
                    break;
                }
                // Set before the break below, so that the code after the loop can tell a remaining
                // saddle from ordinary non-convergence.
                saddle_curvature = c.value;
                // Without an iteration left, the CI could not be solved in the lower orbitals, so
                // the run ends with orbitals, energies and densities that still match.
                if (saddles >= kMaxSaddleEscapes || iter + 1 >= config.max_iter) break;
                // A saddle point: continue from the lower side along the descent direction.
                ++saddles;
                C = lower;
                // Step history gathered on the way to the saddle does not describe the new
                // starting point, so the stepper and its last energy change start afresh.
                it_->stepper = SACASOrbitalStepper();
                it_->last_change = 0.0;
                e_prev = e_avg;
                // Skips optimize_orbitals: C has already moved, and a step built from the old
                // gradient would start at C_ci and overwrite the escape.
                continue;
            }
            it_->last_change = e_avg - e_prev;
            e_prev = e_avg;
            // No step follows the last CI, as its rotated orbitals would have neither energies nor
            // CI vectors.
            if (iter + 1 < config.max_iter) optimize_orbitals();
        }
        // Returns the orbitals of the last CI, which the stored CI vectors, densities and energies
        // are expressed in.
        r.C = it_->C_ci;
        // Passing zero as the energy change leaves the gradient as the deciding test for a
        // positive e_conv. An escape that later ran out of iterations with a large gradient is
        // reported as not converged instead.
        if (!converged && saddle_curvature < 0.0 &&
            check_convergence(0.0, gradient_norm()))
            warn_saddle(saddle_curvature);
        else if (!converged)
            warn_not_converged(iterations);
    }
    r.converged = converged;
    r.iterations = iterations;
    r.energies = energies;
    r.s_squared = s_squared;
    r.e_avg = 0.0;
    for (int k = 0; k < config.n_states; ++k) r.e_avg += config.weights[k] * energies[k];
    r.ci_vectors = ci_vectors;
    r.rdm1s = rdm1s;
    r.rdm2s = rdm2s;
    r.rdm1_avg = rdm1_avg;
    r.rdm2_avg = rdm2_avg;
    r.n_states = config.n_states;
    r.weights = config.weights;
    r.n_active_elec = config.n_active_elec;
    r.n_active_orb = config.n_active_orb;
    if (config.print_level > 0) print_results(r);
    return r;
}

// Both comparisons are strict, so a threshold of zero can never be met, and a NaN energy change or
// gradient counts as not converged.
bool SACASSCF::check_convergence(double dE, double grad) const {
    return config.e_conv > dE && config.g_conv > grad;
}

void SACASSCF::print_iteration(int iter, double e_avg) const {
    std::ostream& os = std::cout;
    if (iter == 0) {
        os << "Iter    E(avg) [Ha]      ";
        for (int k = 0; k < config.n_states; ++k) os << "E(" << k << ") [Ha]      ";
        // The rule grows with the number of state columns; two states give 15 * 2 + 60 = 90
        // dashes.
        os << "ΔE\n" << std::string(static_cast<std::size_t>(15 * config.n_states + 60), '-') << "\n";
    }
    os << std::setw(4) << iter << "  " << std::fixed << std::setprecision(8) << std::setw(15)
       << e_avg << "  ";
    for (int k = 0; k < config.n_states; ++k) os << std::setw(15) << energies[k] << "  ";
    // The change of the averaged energy closes the row (nothing before the first row).
    if (iter > 0) os << std::scientific << std::setprecision(2) << e_avg - it_->e_prev;
    // Every state carries the molecule's spin; its <S^2> shows that it does.
    os << "  <S^2>:" << std::fixed << std::setprecision(4);
    for (int k = 0; k < config.n_states; ++k) os << " " << s_squared[k];
    os << "\n";
}

void SACASSCF::print_results(SACASResult1 const& r) const {
    std::ostream& os = std::cout;
    os << "\n" << kRule << "  SA-CASSCF Results\n" << kRule;
    os << "Status: " << (r.converged ? "CONVERGED ✓" : "NOT CONVERGED ✗") << "\n";
    os << "Iterations: " << r.iterations << "\n\n";
    os << "State-averaged energy: " << std::fixed << std::setprecision(10) << r.e_avg << " Ha\n\n";
    os << "Individual state energies:\n";
    // State count and weights come from config but the energies from r, so r has to come from a
    // run with the current settings, as it does when compute() calls this.
    for (int k = 0; k < config.n_states; ++k) {
        os << "  State " << k << " (w=" << std::fixed << std::setprecision(3) << config.weights[k]
           << "): " << std::setprecision(10) << r.energies[k] << " Ha";
        if (k > 0) {
            // Gaps are taken against state 0, so 0.1 Ha prints as 2.7211 eV.
            os << "  (ΔE = " << std::setprecision(4) << (r.energies[k] - r.energies[0]) * kHartreeToEv
               << " eV)";
        }
        os << "\n";
    }
    os << kRule << "\n";
}

// Diagonalises the density and returns orbitals as columns with occupations in descending order.
// The columns are coefficients over the active orbitals, not over basis functions, so the caller
// still has to multiply by the active block of C.
std::pair<Eigen::MatrixXd, Eigen::VectorXd> compute_natural_orbitals(Eigen::MatrixXd const& rdm1) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(rdm1);
    int const n = static_cast<int>(rdm1.rows());
    std::vector<std::pair<double, int>> order(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) order[k] = {es.eigenvalues()(k), k};
    // Eigen returns ascending eigenvalues; sorting value-index pairs keeps each occupation tied to
    // its vector. Eigenvalues {0.1, 0.9, 1.9} give the index order 2, 1, 0, and equal occupations
    // put the higher index first.
    std::sort(order.begin(), order.end(), std::greater<std::pair<double, int>>());
    Eigen::MatrixXd U(n, n);
    Eigen::VectorXd occ(n);
    for (int k = 0; k < n; ++k) {
        occ(k) = order[k].first;
        U.col(k) = es.eigenvectors().col(order[k].second);
    }
    return {U, occ};
}

TransitionProperties SACASSCF::compute_transition_properties(SACASResult1 const& r, int from, int to) {
    // Checked first, so a bad index is refused before any dipole integrals are computed.
    check_transition_states(r, from, to);
    return transition(r, from, to, active_dipoles(r));
}

void SACASSCF::check_transition_states(SACASResult1 const& r, int from, int to) const {
    // A state is usable only if it has both an energy and a CI vector, so the shorter list sets
    // the limit.
    int const ns = static_cast<int>(std::min(r.energies.size(), r.ci_vectors.size()));
    if (from < 0 || to < 0 || from >= ns || to >= ns) {
        throw std::out_of_range("SACASSCF::compute_transition_properties: state index out of range");
    }
}

TransitionProperties SACASSCF::transition(SACASResult1 const& r, int from, int to,
                                          ActiveDipoles const& dip) const {
    TransitionProperties t;
    t.from_state = from;
    t.to_state = to;
    // Signed: negative when the target state lies below the starting one.
    t.excitation_energy = r.energies[to] - r.energies[from];
    Eigen::VectorXd const& bra = r.ci_vectors[to];
    Eigen::VectorXd const& ket = r.ci_vectors[from];
    std::size_t const n_det = static_cast<std::size_t>(dip.space.dimension());
    // Coefficients are matched to determinants by position, so both vectors must have exactly the
    // length of the determinant space.
    if (static_cast<std::size_t>(bra.size()) != n_det || static_cast<std::size_t>(ket.size()) != n_det)
        throw std::invalid_argument(
            "SACASSCF::compute_transition_properties: the result does not fit this calculation "
            "(CI vectors of " + std::to_string(ket.size()) + " and " + std::to_string(bra.size()) +
            " coefficients, " + std::to_string(n_det) + " determinants expected)");
    // T(p, q) = <to|E_pq|from>; products of coefficients below 1e-12 left out, as the CI
    // analyses' transition densities do.
    Eigen::MatrixXd const T = dip.space.transition_rdm1(bra, ket, 1e-12);
    // Electrons carry charge −1; the inactive core and the nuclei drop out between
    // orthogonal states.
    t.transition_dipole = -ci::TransitionDensity::transition_dipole_moment(T, dip.d_mo);
    // Comes last, once the excitation energy and the transition dipole are in place.
    t.compute_derived_quantities();
    return t;
}

StateProperties SACASSCF::compute_state_properties(SACASResult1 const& r, int state) {
    if (state < 0 || state >= static_cast<int>(r.energies.size()) ||
        state >= static_cast<int>(r.rdm1s.size())) {
        throw std::out_of_range("SACASSCF::compute_state_properties: state index out of range");
    }
    int const n_act = r.n_active_orb;
    int const n_inact = check_result(r, "SACASSCF::compute_state_properties");
    if (r.rdm1s[state].rows() != n_act || r.rdm1s[state].cols() != n_act)
        throw std::invalid_argument(
            "SACASSCF::compute_state_properties: the result does not fit this calculation "
            "(1-RDM of state " + std::to_string(state) + " is not " + std::to_string(n_act) + " x " +
            std::to_string(n_act) + ")");
    StateProperties p;
    p.state = state;
    p.energy = r.energies[state];
    Eigen::MatrixXd const Ci = r.C.leftCols(n_inact);
    Eigen::MatrixXd const Ca = r.C.middleCols(n_inact, n_act);
    // Density over basis functions: each inactive orbital holds two electrons, and the state's own
    // 1-RDM fills the active block. Three inactive orbitals and four active electrons account for
    // 2 * 3 + 4 = 10 electrons.
    Eigen::MatrixXd const P = 2.0 * Ci * Ci.transpose() + Ca * r.rdm1s[state] * Ca.transpose();
    auto const D = integrals::dipole_integrals(*engine);
    Eigen::Vector3d mu = integrals::nuclear_dipole(molecule);
    // The elementwise product summed equals the trace of P times D for symmetric matrices; it is
    // subtracted from the nuclear part because electrons are negative.
    for (int c = 0; c < 3; ++c) mu(c) -= P.cwiseProduct(D[c]).sum();
    p.dipole_moment = mu;
    p.quadrupole_moment = integrals::quadrupole_moment(P, integrals::quadrupole_integrals(*engine), molecule);
    auto const [U, occ] = compute_natural_orbitals(r.rdm1s[state]);
    // Takes the orbitals back to basis functions. Only active orbitals appear, so the occupations
    // add up to the active electrons and leave out the inactive pairs.
    p.natural_orbitals = Ca * U;
    p.natural_occupations = occ;
    return p;
}

std::vector<std::vector<TransitionProperties>> SACASSCF::compute_all_transitions(SACASResult1 const& r) {
    int const n = r.n_states;
    if (n < 0) throw std::invalid_argument("SACASSCF::compute_all_transitions: negative state count");
    std::vector<std::vector<TransitionProperties>> table(n, std::vector<TransitionProperties>(n));
    // With fewer than two states there is no pair, so the integrals and checks below are not
    // needed.
    if (n < 2) return table;
    // Checking the first and last index covers every state in between.
    check_transition_states(r, 0, n - 1);
    ActiveDipoles const dip = active_dipoles(r);  // one set of integrals for every pair
    // Both directions are filled, with the row as starting state and the column as target: three
    // states give six computed entries. The diagonal keeps default-constructed values.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (i != j) table[i][j] = transition(r, i, j, dip);
    return table;
}

}  // namespace nivra::mcscf
