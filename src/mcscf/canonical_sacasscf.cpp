/*
 * Supplies exact or caller-provided two-electron integrals to a shared state-averaged CASSCF
 * driver and checks the inputs before handing over. compute() and evaluate() validate the engine,
 * orbitals and active space, build the determinant space, and pass an ExactIntegralSource to
 * run_sacasscf or evaluate_sacas_point. That source calls back into the owning object for the
 * two-electron source and the active-column transform, while T + V comes from the engine. The
 * remaining methods expose single steps, such as the Fock build, gradient and rotation, for
 * orbitals given by the caller.
 */
#include "nivra/mcscf/canonical_sacasscf.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mcscf/detail/sacasscf_core.hpp"

namespace nivra {
namespace mcscf {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

std::string const kWho = "CanonicalSACASSCF";

// C^T (h + J[P] - K[P]/2) C for P = C D C^T.
MatrixXd orbital_fock(integrals::TwoElectronSource const& source, MatrixXd const& h, MatrixXd const& D,
                      MatrixXd const& C) {
    // D is over the columns of C, so it must be C.cols() square; P is the same density over basis
    // functions, which the J/K build needs.
    MatrixXd const P = C * D * C.transpose();
    JKMatrices const jk = source.jk(P, {P}, false);
    MatrixXd const F_ao = h + jk.J - 0.5 * jk.K[0];
    return C.transpose() * F_ao * C;
}

// Exact-integral source of the macro-iterations: the core step (core density,
// its Fock matrix and energy) and the active-column transform.
class ExactIntegralSource : public SACASIntegralSource {
public:
    ExactIntegralSource(CanonicalSACASSCF const& owner, IntegralEngine& engine)
        : owner_(owner), engine_(engine) {}

    // The core energy leaves out nuclear repulsion, which the callers pass to the driver
    // separately.
    void active_integrals(MatrixXd const& C, Block& out) override {
        ActiveSpace const& space = owner_.active_space();
        Eigen::Index const n = C.rows();
        MatrixXd Pc = MatrixXd::Zero(n, n);
        // Two electrons per inactive orbital. With no inactive orbitals Pc stays zero and so does
        // e_core.
        for (int i : space.inactive_indices()) Pc.noalias() += 2.0 * C.col(i) * C.col(i).transpose();
        // An empty h_ means not built yet. Both overrides test this, so either may be called
        // first.
        if (h_.size() == 0) h_ = engine_.compute_kinetic() + engine_.compute_nuclear();
        MatrixXd const& h = h_;
        // Density elements below 1e-12 are left out of the exact contraction.
        JKMatrices const jk = owner_.two_electron_source().jk(Pc, {Pc}, false, 1e-12);
        MatrixXd const Fc = h + jk.J - 0.5 * jk.K[0];
        // Fc already contains h, so half of P·(h + Fc) counts the one-electron part once and the J
        // - K/2 part by half, which avoids counting each electron pair twice.
        out.e_core = 0.5 * (Pc.array() * (h + Fc).array()).sum();
        out.F_inactive = C.transpose() * Fc * C;
        out.puvw = owner_.transform_active_columns(C);
    }

    // Builds the density over the molecular orbitals, 2 on the inactive diagonal and gamma in the
    // active block, and leaves the virtual part zero.
    MatrixXd total_fock(MatrixXd const& C, MatrixXd const& gamma) override {
        ActiveSpace const& space = owner_.active_space();
        MatrixXd D = MatrixXd::Zero(C.cols(), C.cols());
        for (int i : space.inactive_indices()) D(i, i) = 2.0;
        // The active orbitals must follow the inactive ones directly; transform_active_columns()
        // relies on the same column order. gamma must be n_active x n_active.
        D.block(space.n_inactive(), space.n_inactive(), space.n_active(), space.n_active()) = gamma;
        if (h_.size() == 0) h_ = engine_.compute_kinetic() + engine_.compute_nuclear();
        return orbital_fock(owner_.two_electron_source(), h_, D, C);
    }

private:
    // Both are references, so the owner and its engine must outlive this source.
    CanonicalSACASSCF const& owner_;
    IntegralEngine& engine_;
    MatrixXd h_;  // T + V, the same in every iteration
};

}  // namespace

CanonicalSACASSCF::CanonicalSACASSCF(Molecule const& mol, BasisSet const& basis,
                                     std::shared_ptr<IntegralEngine> integrals,
                                     ActiveSpace const& active_space, SACASConfig const& config)
    : molecule_(mol),
      basis_(basis),
      integrals_(std::move(integrals)),
      active_space_(active_space),
      config_(config) {
    check_numeric_settings(config_, kWho);
    // Without an engine compute() reports it; until then there is no source either.
    if (integrals_) source_ = integrals::TwoElectronSource::exact(integrals_);
}

// The delegated constructor first sets up the exact source; the given one replaces it only after
// passing both checks. The engine is still needed for the one-electron integrals.
CanonicalSACASSCF::CanonicalSACASSCF(Molecule const& mol, BasisSet const& basis,
                                     std::shared_ptr<IntegralEngine> integrals,
                                     integrals::TwoElectronSource const& source, ActiveSpace const& active_space,
                                     SACASConfig const& config)
    : CanonicalSACASSCF(mol, basis, std::move(integrals), active_space, config) {
    if (source.empty()) throw std::invalid_argument(kWho + ": the two-electron source is empty");
    if (static_cast<std::size_t>(source.n_basis()) != basis.n_basis_functions())
        throw std::invalid_argument(kWho + ": the two-electron source has " + std::to_string(source.n_basis()) +
                                    " basis functions, the basis set " +
                                    std::to_string(basis.n_basis_functions()));
    source_ = source;
}

integrals::TwoElectronSource const& CanonicalSACASSCF::two_electron_source() const { return source_; }

SACASResult CanonicalSACASSCF::compute(SCFResult const& initial_guess) {
    warn_unconverged_reference(initial_guess, kWho);
    return compute(initial_guess.C_alpha);
}

SACASResult CanonicalSACASSCF::compute(MatrixXd const& C0) {
    // Must come first: the lines below dereference integrals_.
    check_engine(integrals_.get(), molecule_, basis_, kWho);
    check_iteration_settings(config_, kWho);
    check_orbitals_fit(C0, static_cast<int>(integrals_->nbf()), active_space_, true, kWho);
    check_start(*integrals_, molecule_, active_space_, C0, kWho);
    CASDeterminantSpace const space(active_space_.n_active(), active_space_.n_elec_active(),
                                    molecule_.multiplicity(), kWho);
    // The roots are those of the molecule's spin, so that is what the space must hold.
    int const n_det = space.n_spin_states();
    // With 4 states requested and 3 spin states available, the average becomes an equal one over 3
    // and the requested weights are dropped. This changes config_ itself, so later calls see it,
    // and it must precede normalised_weights(), which reads config_.
    if (n_det < config_.n_states) config_.set_equal_weights(n_det);
    std::vector<double> const weights = normalised_weights(config_, kWho);
    ExactIntegralSource source(*this, *integrals_);
    return run_sacasscf(source, space, active_space_, config_, weights,
                        molecule_.nuclear_repulsion_energy(), C0, SACASReports{}, &timings_);
}

SACASPoint CanonicalSACASSCF::evaluate(MatrixXd const& C) {
    check_engine(integrals_.get(), molecule_, basis_, kWho);
    check_orbitals_fit(C, static_cast<int>(integrals_->nbf()), active_space_, true, kWho);
    check_start(*integrals_, molecule_, active_space_, C, kWho);
    CASDeterminantSpace const space(active_space_.n_active(), active_space_.n_elec_active(),
                                    molecule_.multiplicity(), kWho);
    ExactIntegralSource source(*this, *integrals_);
    return evaluate_sacas_point(source, space, active_space_, normalised_weights(config_, kWho),
                                molecule_.nuclear_repulsion_energy(), C);
}

// The object must hold an engine, which is dereferenced here, and must outlive the returned
// source.
std::unique_ptr<SACASIntegralSource> CanonicalSACASSCF::integral_source() {
    return std::make_unique<ExactIntegralSource>(*this, *integrals_);
}

// Rows run over all columns of C, and the columns over active triples. An empty active space gives
// a matrix with no columns, without touching the source.
MatrixXd CanonicalSACASSCF::transform_active_columns(MatrixXd const& C) const {
    int const na = active_space_.n_active();
    if (na == 0) return MatrixXd(C.cols(), 0);
    return two_electron_source().active_columns(C, C.middleCols(active_space_.n_inactive(), na));
}

// Reorders the active rows of the transform into a tensor whose index pairs (a, c) and (b, d) each
// belong to one electron.
Eigen::Tensor<double, 4> CanonicalSACASSCF::transform_integrals_stepwise(MatrixXd const& C) const {
    int const na = active_space_.n_active();
    int const ni = active_space_.n_inactive();
    MatrixXd const puvw = transform_active_columns(C);
    Eigen::Tensor<double, 4> T(na, na, na, na);
    std::int64_t const n4 = std::int64_t(na) * na * na * na;
#pragma omp parallel for schedule(static) num_threads(team_size(static_cast<double>(n4)))
    // x is split into four base-na digits, d fastest. For na = 2, x = 5 gives a = 0, b = 1, c = 0,
    // d = 1 and reads column (0 * 2 + 1) * 2 + 1 = 3. Each x writes its own element, so the
    // threads need no lock.
    for (std::int64_t x = 0; x < n4; ++x) {
        int const d = static_cast<int>(x % na);
        int const c = static_cast<int>((x / na) % na);
        int const b = static_cast<int>((x / (std::int64_t(na) * na)) % na);
        int const a = static_cast<int>(x / (std::int64_t(na) * na * na));
        T(a, b, c, d) = puvw(ni + a, (c * na + b) * na + d);  // (t_a t_c | t_b t_d)
    }
    return T;
}

// D covers all orbitals in C, not just the active ones. T + V is recomputed on each call here,
// unlike in ExactIntegralSource.
MatrixXd CanonicalSACASSCF::compute_generalized_fock_optimized(MatrixXd const& D,
                                                               MatrixXd const& C) const {
    return orbital_fock(two_electron_source(), integrals_->compute_kinetic() + integrals_->compute_nuclear(), D, C);
}

// F must already be over the molecular orbitals, since C is ignored.
Eigen::VectorXd CanonicalSACASSCF::compute_orbital_gradient(MatrixXd const& F,
                                                           MatrixXd const& /*C*/) const {
    return orbital_gradient(F, active_space_);
}

MatrixXd CanonicalSACASSCF::apply_rotation(MatrixXd const& C, VectorXd const& kappa) const {
    return rotate_orbitals(C, kappa, active_space_);
}

}  // namespace mcscf
}  // namespace nivra
