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

// Cholesky source of the macro-iterations: the MO vectors of the current
// orbitals, the inactive Fock matrix contracted from them and the (q t|u v)
// from one product of gathered vector blocks.
class CholeskyIntegralSource : public SACASIntegralSource {
public:
    explicit CholeskyIntegralSource(CholeskySACASSCF const& owner) : owner_(owner) {}

    void active_integrals(MatrixXd const& C, Block& out) override {
        ActiveSpace const& space = owner_.active_space();
        int const ni = space.n_inactive();
        int const na = space.n_active();
        L_mo_ = owner_.transform_cholesky_to_mo(C);
        int const n = static_cast<int>(C.cols());
        int const n_vec = static_cast<int>(L_mo_.size());
        if (h_ao_.size() == 0) {
            IntegralEngine& engine = owner_.engine();
            h_ao_ = engine.compute_kinetic() + engine.compute_nuclear();
        }
        MatrixXd const h = C.transpose() * h_ao_ * C;

        // F^I_pq = h_pq + sum_P [2 (sum_i L_P(i,i)) L_P(p,q) - sum_i L_P(i,p) L_P(i,q)].
        VectorXd core_trace = VectorXd::Zero(n_vec);
        for (int P = 0; P < n_vec; ++P)
            core_trace(P) = L_mo_[static_cast<std::size_t>(P)].diagonal().head(ni).sum();
        out.F_inactive = h;
        ErrorTrap trap;
        double const nd = n;
        // inactive_fock_parallel: one row at a time. Every row is needed, not
        // only the active ones: the generalized Fock reads F^I_qu for all q.
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(nd * nd * n_vec * (ni + 2)))
        for (int p = 0; p < n; ++p) {
            trap.run([&] {
                Eigen::RowVectorXd row = Eigen::RowVectorXd::Zero(n);
                for (int P = 0; P < n_vec; ++P) {
                    MatrixXd const& L = L_mo_[static_cast<std::size_t>(P)];
                    row += (2.0 * core_trace(P)) * L.row(p);
                    if (ni > 0) row.noalias() -= L.col(p).head(ni).transpose() * L.topRows(ni);
                }
                out.F_inactive.row(p) += row;
            });
        }
        trap.rethrow();
        out.e_core = 0.0;
        for (int i = 0; i < ni; ++i) out.e_core += h(i, i) + out.F_inactive(i, i);

        // gather_active_cholesky_blocks_parallel: B(u + na t, P) = L_P(t, u) over
        // active positions and X(q + n t, P) = L_P(q, t), contiguous blocks of vectors.
        MatrixXd B(std::int64_t(na) * na, n_vec);
        MatrixXd X(std::int64_t(n) * na, n_vec);
#pragma omp parallel for schedule(static) num_threads(team_size(nd * na * n_vec))
        for (int P = 0; P < n_vec; ++P) {
            MatrixXd const& L = L_mo_[static_cast<std::size_t>(P)];
            for (int t = 0; t < na; ++t) {
                for (int u = 0; u < na; ++u) B(u + std::int64_t(na) * t, P) = L(ni + t, ni + u);
                X.col(P).segment(std::int64_t(n) * t, n) = L.col(ni + t);
            }
        }
        // Y(q + n t, u + na w) = (q t|w u); reordered to (q a|b c) at column (a na + b) na + c.
        MatrixXd Y;
        Y.noalias() = X * B.transpose();
        out.puvw.resize(n, std::int64_t(na) * na * na);
        for (int a = 0; a < na; ++a)
            for (int b = 0; b < na; ++b)
                for (int c = 0; c < na; ++c)
                    out.puvw.col((a * na + b) * na + c) =
                        Y.col(c + na * b).segment(std::int64_t(n) * a, n);
    }

    MatrixXd total_fock(MatrixXd const& C, MatrixXd const& gamma) override {
        return owner_.generalized_fock_with({gamma}, L_mo_, C, h_ao_);
    }

private:
    CholeskySACASSCF const& owner_;
    std::vector<MatrixXd> L_mo_;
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
    cholesky_vectors_ = vectors;
    vectors_ready_ = true;
    checked_vectors_ = vectors.empty();  // the caller's vectors are compared with the engine once
    if (config_.print_level > 0) std::cout << "  [SA-CASSCF] Vectors reused.\n";
}

void CholeskySACASSCF::ensure_cholesky_vectors() {
    if (vectors_ready_ && !cholesky_vectors_.empty()) return;
    if (config_.print_level > 0) std::cout << "  [SA-CASSCF] Decomposing Integrals...\n";
    // Decomposed straight from the engine's shell blocks: neither the n^4 tensor nor a copy of
    // it is ever formed, which is what limited this driver to about 200 functions.
    integrals::CholeskyERI decomposer(basis_, engine_);
    decomposer.set_threshold(config_.cholesky_thresh);
    decomposer.decompose_direct();
    decomposer.print_statistics();
    MatrixXd L = decomposer.take_L_mat();
    int const M = static_cast<int>(L.cols());
    cholesky_vectors_.resize(static_cast<std::size_t>(M));
    // Copied from the last block of vectors down, the factor shrinking (in place) behind the
    // copy, so that the matrix and the list never both hold every vector.
    constexpr int kBlock = 64;
    ErrorTrap trap;
    for (int hi = M; hi > 0; hi -= kBlock) {
        int const lo = std::max(0, hi - kBlock);
#pragma omp parallel for schedule(static) num_threads(team_size(static_cast<double>(L.rows()) * (hi - lo)))
        for (int K = lo; K < hi; ++K)
            trap.run([&] { cholesky_vectors_[static_cast<std::size_t>(K)] = L.col(K); });
        trap.rethrow();
        L.conservativeResize(Eigen::NoChange, lo);
    }
    vectors_ready_ = true;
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

void CholeskySACASSCF::check_vectors(int n_basis) const {
    for (auto const& v : cholesky_vectors_)
        if (v.size() != static_cast<Eigen::Index>(n_basis) * n_basis)
            throw std::invalid_argument(kWho + ": Cholesky vectors must have n_basis^2 = " +
                                        std::to_string(n_basis * n_basis) + " elements");
    if (checked_vectors_) return;
    // Vectors of another geometry with the same basis size fit every shape check and give
    // plausible, wrong energies. Whatever threshold (or fitting set) they came from, their
    // diagonal sum_P L_P(pq)^2 lies a little below this engine's (pq|pq); another molecule's
    // misses it by far more than the 1e-2 Eh that a usable factorisation may discard.
    VectorXd const D = engine_->compute_eri_diagonal();
    VectorXd approx = VectorXd::Zero(D.size());
    for (auto const& v : cholesky_vectors_) {
        if (!v.allFinite()) throw std::invalid_argument(kWho + ": the Cholesky vectors hold a non-finite element");
        approx += v.cwiseAbs2();
    }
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
    Eigen::Index const n = C.rows();
    int const M = static_cast<int>(cholesky_vectors_.size());
    std::vector<MatrixXd> out(static_cast<std::size_t>(M));
    ErrorTrap trap;
    // transform_cholesky_to_mo_parallel: one vector at a time.
    double const nd = static_cast<double>(n);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_size(2.0 * M * nd * nd * nd))
    for (int P = 0; P < M; ++P) {
        trap.run([&] {
            Eigen::Map<MatrixXd const> L(cholesky_vectors_[static_cast<std::size_t>(P)].data(), n, n);
            MatrixXd LC;
            LC.noalias() = L * C;
            out[static_cast<std::size_t>(P)].noalias() = C.transpose() * LC;
        });
    }
    trap.rethrow();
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
    MatrixXd F;
    F.noalias() = C.transpose() * h_ao * C;
    int const ni = active_space_.n_inactive();
    int const na = active_space_.n_active();
    MatrixXd const& D = densities.front();
    int const n_vec = static_cast<int>(L_mo.size());
    Eigen::Index const n = F.rows();

    // generalized_fock_coulomb_weights_parallel: one scalar per vector.
    VectorXd w = VectorXd::Zero(n_vec);
    double const nd = static_cast<double>(n);
#pragma omp parallel for schedule(static) num_threads(team_size(static_cast<double>(n_vec) * (ni + na * na)))
    for (int P = 0; P < n_vec; ++P) {
        MatrixXd const& L = L_mo[static_cast<std::size_t>(P)];
        double acc = 0.0;
        for (int i = 0; i < ni; ++i) acc += L(i, i) + L(i, i);
        for (int x = 0; x < na; ++x)
            for (int y = 0; y < na; ++y) acc += D(x, y) * L(ni + x, ni + y);
        w(P) = acc;
    }

    MatrixXd J = MatrixXd::Zero(n, n), K = MatrixXd::Zero(n, n);
    ErrorTrap trap;
    // generalized_fock_exchange_parallel: rank-n_i and rank-n_a exchange updates
    // per vector into private accumulators, merged once per thread.
#pragma omp parallel num_threads(team_size(n_vec * nd * nd * (ni + na + 1)))
    {
        MatrixXd J_thr, K_thr, X_in, X_act, XD;
        trap.run([&] {
            J_thr = MatrixXd::Zero(n, n);
            K_thr = MatrixXd::Zero(n, n);
            X_in.resize(n, ni);
            X_act.resize(n, na);
        });
#pragma omp for schedule(dynamic, 1)
        for (int P = 0; P < n_vec; ++P) {
            trap.run([&] {
                MatrixXd const& L = L_mo[static_cast<std::size_t>(P)];
                J_thr += w(P) * L;
                if (ni > 0) {
                    X_in = L.leftCols(ni);
                    K_thr.noalias() += X_in * X_in.transpose();
                }
                if (na > 0) {
                    X_act = L.middleCols(ni, na);
                    XD.noalias() = X_act * D;
                    K_thr.noalias() += 0.5 * XD * X_act.transpose();
                }
            });
        }
#pragma omp critical
        {
            if (J_thr.size() == J.size()) {
                J += J_thr;
                K += K_thr;
            }
        }
    }
    trap.rethrow();
    F += J - K;
    return F;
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
