#include "nivra/mcscf/cholesky_sacasscf.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "nivra/integrals/cholesky_eri.hpp"
#include "foundation/detail/error_trap.hpp"
#include "mcscf/detail/sacasscf_core.hpp"

namespace nivra {
namespace mcscf {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

std::string const kWho = "CholeskySACASSCF::compute";

// The MO-basis matrix (n x n) that holds 2 on the first n_i diagonal places and the active
// density gamma in the n_a x n_a block after them.
MatrixXd mo_density(Eigen::Index n, int ni, int na, MatrixXd const* gamma) {
    MatrixXd D = MatrixXd::Zero(n, n);
    for (int i = 0; i < ni; ++i) D(i, i) = 2.0;
    if (gamma && na > 0) D.block(ni, ni, na, na) = *gamma;
    return D;
}

// C^T h C + J[D] - K[D]/2 over the MO factors of `mo` for the MO density D.
MatrixXd mo_fock(integrals::TwoElectronSource const& mo, MatrixXd const& C, MatrixXd const& h_ao,
                 MatrixXd const& D) {
    MatrixXd F;
    F.noalias() = C.transpose() * h_ao * C;
    JKMatrices const jk = mo.jk(D, {D}, false);
    F += jk.J - 0.5 * jk.K[0];
    return F;
}

// The MO factors C^T L_K C as a factorised source of the orbital basis.
integrals::TwoElectronSource mo_source(integrals::TwoElectronSource const& ao, MatrixXd const& C) {
    return integrals::TwoElectronSource::factorised(integrals::TwoElectronSource::Kind::Cholesky,
                                                    ao.mo_factors(C, C), ao.threshold());
}

// Cholesky source of the macro-iterations: the MO factors of the current orbitals, the
// inactive Fock matrix and the total Fock matrix contracted from them, and the (q t|u v).
class CholeskyIntegralSource : public SACASIntegralSource {
public:
    explicit CholeskyIntegralSource(CholeskySACASSCF const& owner) : owner_(owner) {}

    void active_integrals(MatrixXd const& C, Block& out) override {
        ActiveSpace const& space = owner_.active_space();
        int const ni = space.n_inactive();
        int const na = space.n_active();
        mo_ = mo_source(owner_.two_electron_source(), C);
        Eigen::Index const n = C.cols();
        if (h_ao_.size() == 0) {
            IntegralEngine& engine = owner_.engine();
            h_ao_ = engine.compute_kinetic() + engine.compute_nuclear();
        }
        // F^I = h + J[D_c] - K[D_c]/2 over the doubly occupied core density D_c. Every row is
        // needed, not only the active ones: the generalized Fock reads F^I_qu for all q.
        out.F_inactive = mo_fock(mo_, C, h_ao_, mo_density(n, ni, na, nullptr));
        out.e_core = 0.0;
        MatrixXd const h = C.transpose() * h_ao_ * C;
        for (int i = 0; i < ni; ++i) out.e_core += h(i, i) + out.F_inactive(i, i);
        // In the orbital basis the transform is a gather of the MO factors.
        MatrixXd const I = MatrixXd::Identity(n, n);
        out.puvw = mo_.active_columns(I, I.middleCols(ni, na));
    }

    MatrixXd total_fock(MatrixXd const& C, MatrixXd const& gamma) override {
        ActiveSpace const& space = owner_.active_space();
        return mo_fock(mo_, C, h_ao_, mo_density(C.cols(), space.n_inactive(), space.n_active(), &gamma));
    }

private:
    CholeskySACASSCF const& owner_;
    integrals::TwoElectronSource mo_;
    MatrixXd h_ao_;  // T + V, evaluated on the first iteration
};

}  // namespace

CholeskySACASSCF::CholeskySACASSCF(Molecule const& mol, BasisSet const& basis,
                                   std::shared_ptr<IntegralEngine> engine,
                                   ActiveSpace const& active_space, SACASConfig const& config)
    : molecule_(mol),
      basis_(basis),
      engine_(std::move(engine)),
      active_space_(active_space),
      config_(config) {
    check_numeric_settings(config_, "CholeskySACASSCF");
    if (!(std::isfinite(config_.cholesky_thresh) && config_.cholesky_thresh > 0.0)) {
        std::ostringstream os;
        os << "CholeskySACASSCF: cholesky_thresh must be finite and positive, got " << config_.cholesky_thresh;
        throw std::invalid_argument(os.str());
    }
}

CholeskySACASSCF::CholeskySACASSCF(Molecule const& mol, BasisSet const& basis,
                                   std::shared_ptr<IntegralEngine> engine,
                                   ActiveSpace const& active_space, SACASConfig const& config,
                                   std::vector<VectorXd> const& vectors)
    : CholeskySACASSCF(mol, basis, std::move(engine), active_space, config) {
    // Kept as given until the first use checks their length against the engine's basis.
    pending_vectors_ = vectors;
    checked_vectors_ = vectors.empty();  // the caller's vectors are compared with the engine once
    if (config_.print_level > 0) std::cout << "  [SA-CASSCF] Vectors reused.\n";
}

CholeskySACASSCF::CholeskySACASSCF(Molecule const& mol, BasisSet const& basis,
                                   std::shared_ptr<IntegralEngine> engine, ActiveSpace const& active_space,
                                   SACASConfig const& config, integrals::TwoElectronSource const& source)
    : CholeskySACASSCF(mol, basis, std::move(engine), active_space, config) {
    if (!source.is_factorised())
        throw std::invalid_argument("CholeskySACASSCF: the two-electron source must hold a factor, got a " +
                                    source.kind_name() + " one");
    source_ = source;
    checked_vectors_ = false;
    if (config_.print_level > 0) std::cout << "  [SA-CASSCF] Vectors reused.\n";
}

void CholeskySACASSCF::ensure_cholesky_vectors() {
    if (source_.n_vectors() > 0 || !pending_vectors_.empty()) return;
    if (config_.print_level > 0) std::cout << "  [SA-CASSCF] Decomposing Integrals...\n";
    // Decomposed straight from the engine's shell blocks: neither the n^4 tensor nor a copy of
    // it is ever formed, which is what limited this driver to about 200 functions.
    integrals::CholeskyERI decomposer(basis_, engine_);
    decomposer.set_threshold(config_.cholesky_thresh);
    decomposer.decompose_direct();
    decomposer.print_statistics();
    source_ = integrals::TwoElectronSource::factorised(integrals::TwoElectronSource::Kind::Cholesky,
                                                       decomposer.take_L_mat(), config_.cholesky_thresh);
    vectors_view_.clear();
}

integrals::TwoElectronSource const& CholeskySACASSCF::two_electron_source() const { return source_; }

std::vector<VectorXd> const& CholeskySACASSCF::cholesky_vectors() const {
    if (!pending_vectors_.empty()) return pending_vectors_;
    if (vectors_view_.empty() && source_.n_vectors() > 0) {
        MatrixXd const& L = source_.factor();
        vectors_view_.resize(static_cast<std::size_t>(L.cols()));
        for (Eigen::Index K = 0; K < L.cols(); ++K) vectors_view_[static_cast<std::size_t>(K)] = L.col(K);
    }
    return vectors_view_;
}

SACASPoint CholeskySACASSCF::evaluate(MatrixXd const& C) {
    check_engine(engine_.get(), molecule_, basis_, kWho);
    check_orbitals_fit(C, static_cast<int>(engine_->nbf()), active_space_, false, kWho);
    check_start(*engine_, molecule_, active_space_, C, kWho);
    CASDeterminantSpace const space(active_space_.n_active(), active_space_.n_elec_active(),
                                    molecule_.multiplicity(), kWho);
    ensure_cholesky_vectors();
    check_vectors(static_cast<int>(engine_->nbf()));
    CholeskyIntegralSource source(*this);
    return evaluate_sacas_point(source, space, active_space_, normalised_weights(config_, kWho),
                                molecule_.nuclear_repulsion_energy(), C);
}

void CholeskySACASSCF::check_vectors(int n_basis) {
    std::int64_t const n2 = std::int64_t(n_basis) * n_basis;
    for (auto const& v : pending_vectors_)
        if (v.size() != n2)
            throw std::invalid_argument(kWho + ": Cholesky vectors must have n_basis^2 = " +
                                        std::to_string(n_basis * n_basis) + " elements");
    if (!pending_vectors_.empty()) {
        source_ = integrals::TwoElectronSource::from_vectors(pending_vectors_, config_.cholesky_thresh);
        pending_vectors_.clear();
        pending_vectors_.shrink_to_fit();
        vectors_view_.clear();
    }
    if (source_.n_basis() != n_basis)
        throw std::invalid_argument(kWho + ": Cholesky vectors must have n_basis^2 = " +
                                    std::to_string(n_basis * n_basis) + " elements");
    if (checked_vectors_) return;
    // Vectors of another geometry with the same basis size fit every shape check and give
    // plausible, wrong energies. Whatever threshold (or fitting set) they came from, their
    // diagonal sum_P L_P(pq)^2 lies a little below this engine's (pq|pq); another molecule's
    // misses it by far more than the 1e-2 Eh that a usable factorisation may discard.
    MatrixXd const& L = source_.factor();
    if (!L.allFinite()) throw std::invalid_argument(kWho + ": the Cholesky vectors hold a non-finite element");
    VectorXd const D = engine_->compute_eri_diagonal();
    VectorXd const approx = L.rowwise().squaredNorm();
    double const worst = (D - approx).cwiseAbs().maxCoeff();
    if (!(worst <= 1e-2)) {
        std::ostringstream os;
        os << kWho << ": the Cholesky vectors do not reproduce this molecule's integrals (diagonal off by up to "
           << std::scientific << std::setprecision(2) << worst
           << " Eh); vectors of another geometry or basis set?";
        throw std::invalid_argument(os.str());
    }
    checked_vectors_ = true;
}

std::vector<MatrixXd> CholeskySACASSCF::transform_cholesky_to_mo(MatrixXd const& C) const {
    MatrixXd const L = source_.mo_factors(C, C);
    Eigen::Index const n = C.cols();
    std::vector<MatrixXd> out(static_cast<std::size_t>(L.cols()));
    for (Eigen::Index K = 0; K < L.cols(); ++K)
        out[static_cast<std::size_t>(K)] = Eigen::Map<MatrixXd const>(L.col(K).data(), n, n);
    return out;
}

SACASResult CholeskySACASSCF::compute(SCFResult const& scf) {
    warn_unconverged_reference(scf, kWho);
    return compute(scf.C_alpha);
}

SACASResult CholeskySACASSCF::compute(MatrixXd const& C0) {
    check_engine(engine_.get(), molecule_, basis_, kWho);
    int const n_basis = static_cast<int>(engine_->nbf());
    check_iteration_settings(config_, kWho);
    check_orbitals_fit(C0, n_basis, active_space_, false, kWho);
    check_start(*engine_, molecule_, active_space_, C0, kWho);
    CASDeterminantSpace const space(active_space_.n_active(), active_space_.n_elec_active(),
                                    molecule_.multiplicity(), kWho);
    ensure_cholesky_vectors();
    check_vectors(n_basis);

    // The roots are those of the molecule's spin, so that is what the space must hold.
    int const n_det = space.n_spin_states();
    if (n_det < config_.n_states) {
        if (config_.print_level >= 0)
            std::cout << "\n  [WARNING] Requested " << config_.n_states
                      << " states, but Active Space only supports " << n_det << " determinants.\n"
                      << "            Reducing n_states to " << n_det << ".\n";
        config_.n_states = n_det;
        if (config_.weights.size() > static_cast<std::size_t>(n_det)) {
            config_.weights.resize(static_cast<std::size_t>(n_det));
            double s = 0.0;
            for (double w : config_.weights) s += w;
            if (std::abs(s) > 1e-12)
                for (double& w : config_.weights) w /= s;
        }
    }
    std::vector<double> const weights = normalised_weights(config_, kWho);
    CholeskyIntegralSource source(*this);
    SACASReports reports;
    reports.diagnostic_line = true;
    reports.finalizing_line = true;
    return run_sacasscf(source, space, active_space_, config_, weights,
                        molecule_.nuclear_repulsion_energy(), C0, reports, &timings_);
}

MatrixXd CholeskySACASSCF::compute_generalized_fock(std::vector<MatrixXd> const& densities,
                                                    std::vector<MatrixXd> const& L_mo,
                                                    MatrixXd const& C) const {
    return generalized_fock_with(densities, L_mo, C,
                                 engine_->compute_kinetic() + engine_->compute_nuclear());
}

MatrixXd CholeskySACASSCF::generalized_fock_with(std::vector<MatrixXd> const& densities,
                                                 std::vector<MatrixXd> const& L_mo,
                                                 MatrixXd const& C, MatrixXd const& h_ao) const {
    Eigen::Index const n = C.cols();
    MatrixXd L(n * n, static_cast<Eigen::Index>(L_mo.size()));
    for (std::size_t K = 0; K < L_mo.size(); ++K)
        L.col(static_cast<Eigen::Index>(K)) = Eigen::Map<VectorXd const>(L_mo[K].data(), n * n);
    auto const mo = integrals::TwoElectronSource::factorised(integrals::TwoElectronSource::Kind::Cholesky,
                                                             std::move(L), config_.cholesky_thresh);
    return mo_fock(mo, C, h_ao,
                   mo_density(n, active_space_.n_inactive(), active_space_.n_active(), &densities.front()));
}

Eigen::VectorXd CholeskySACASSCF::compute_orbital_gradient(MatrixXd const& F,
                                                          MatrixXd const& /*C*/) const {
    return orbital_gradient(F, active_space_);
}

MatrixXd CholeskySACASSCF::apply_rotation(MatrixXd const& C, VectorXd const& kappa) const {
    return rotate_orbitals(C, kappa, active_space_);
}

}  // namespace mcscf
}  // namespace nivra
