#include "nivra/mcscf/canonical_sacasscf.hpp"

#include <omp.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/detail/error_trap.hpp"
#include "mcscf/detail/sacasscf_core.hpp"

namespace nivra {
namespace mcscf {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

std::string const kWho = "CanonicalSACASSCF";

// J[P]_mn = sum_ls P_ls (mn|ls) and K[P]_mn = sum_ls P_ls (ml|ns) over the AO
// tensor; density elements with |P_ls| <= skip are left out (skip < 0 keeps
// all). Rows m go out one at a time; each thread fills private matrices that
// the calling thread adds up afterwards, thread 0 first.
std::pair<MatrixXd, MatrixXd> ao_coulomb_exchange(Eigen::Tensor<double, 4> const& eri,
                                                  MatrixXd const& P, double skip) {
    int const n = static_cast<int>(P.rows());
    std::int64_t const n2 = std::int64_t(n) * n;
    std::vector<std::pair<int, int>> kept;
    for (int s = 0; s < n; ++s)
        for (int l = 0; l < n; ++l)
            if (skip < 0.0 || std::abs(P(l, s)) > skip) kept.emplace_back(l, s);
    double const* E = eri.data();
    int const n_threads = team_size(static_cast<double>(n2) * static_cast<double>(kept.size()));
    std::vector<MatrixXd> J_thr(static_cast<std::size_t>(n_threads)),
        K_thr(static_cast<std::size_t>(n_threads));
    ErrorTrap trap;
#pragma omp parallel num_threads(n_threads)
    {
        int const tid = omp_get_thread_num();
        trap.run([&] {
            J_thr[static_cast<std::size_t>(tid)] = MatrixXd::Zero(n, n);
            K_thr[static_cast<std::size_t>(tid)] = MatrixXd::Zero(n, n);
        });
        MatrixXd& J = J_thr[static_cast<std::size_t>(tid)];
        MatrixXd& K = K_thr[static_cast<std::size_t>(tid)];
#pragma omp for schedule(dynamic, 1)
        for (int m = 0; m < n; ++m) {
            trap.run([&] {
                // Both matrices are symmetric: the upper triangle, mirrored.
                for (int q = m; q < n; ++q) {
                    double const* coul = E + n2 * (m + std::int64_t(n) * q);  // (ls|mq)
                    double const* exch = E + std::int64_t(n) * m + n2 * n * q;  // (lm|sq)
                    double j = 0.0, k = 0.0;
                    for (auto const& [l, s] : kept) {
                        double const p = P(l, s);
                        j += p * coul[l + std::int64_t(n) * s];
                        k += p * exch[l + n2 * s];
                    }
                    J(m, q) = j;
                    J(q, m) = j;
                    K(m, q) = k;
                    K(q, m) = k;
                }
            });
        }
    }
    trap.rethrow();
    MatrixXd J = MatrixXd::Zero(n, n), K = MatrixXd::Zero(n, n);
    // The runtime may start fewer threads than asked: their slots stay empty.
    for (int t = 0; t < n_threads; ++t) {
        if (J_thr[static_cast<std::size_t>(t)].size() != J.size()) continue;
        J += J_thr[static_cast<std::size_t>(t)];
        K += K_thr[static_cast<std::size_t>(t)];
    }
    return {std::move(J), std::move(K)};
}

// C^T (h + J[P] - K[P]/2) C for P = C D C^T.
MatrixXd orbital_fock(Eigen::Tensor<double, 4> const& eri, MatrixXd const& h, MatrixXd const& D,
                      MatrixXd const& C) {
    MatrixXd const P = C * D * C.transpose();
    auto const [J, K] = ao_coulomb_exchange(eri, P, -1.0);
    MatrixXd const F_ao = h + J - 0.5 * K;
    return C.transpose() * F_ao * C;
}

// Exact-integral source of the macro-iterations: the core step (core density,
// its Fock matrix and energy) and the active-column transform.
class ExactIntegralSource : public SACASIntegralSource {
public:
    ExactIntegralSource(CanonicalSACASSCF const& owner, IntegralEngine& engine)
        : owner_(owner), engine_(engine) {}

    void active_integrals(MatrixXd const& C, Block& out) override {
        ActiveSpace const& space = owner_.active_space();
        Eigen::Index const n = C.rows();
        MatrixXd Pc = MatrixXd::Zero(n, n);
        for (int i : space.inactive_indices()) Pc.noalias() += 2.0 * C.col(i) * C.col(i).transpose();
        if (h_.size() == 0) h_ = engine_.compute_kinetic() + engine_.compute_nuclear();
        MatrixXd const& h = h_;
        auto const [J, K] = ao_coulomb_exchange(engine_.compute_eri(), Pc, 1e-12);
        MatrixXd const Fc = h + J - 0.5 * K;
        out.e_core = 0.5 * (Pc.array() * (h + Fc).array()).sum();
        out.F_inactive = C.transpose() * Fc * C;
        out.puvw = owner_.transform_active_columns(C);
    }

    MatrixXd total_fock(MatrixXd const& C, MatrixXd const& gamma) override {
        ActiveSpace const& space = owner_.active_space();
        MatrixXd D = MatrixXd::Zero(C.cols(), C.cols());
        for (int i : space.inactive_indices()) D(i, i) = 2.0;
        D.block(space.n_inactive(), space.n_inactive(), space.n_active(), space.n_active()) = gamma;
        if (h_.size() == 0) h_ = engine_.compute_kinetic() + engine_.compute_nuclear();
        return orbital_fock(engine_.compute_eri(), h_, D, C);
    }

private:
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
}

SACASResult CanonicalSACASSCF::compute(SCFResult const& initial_guess) {
    warn_unconverged_reference(initial_guess, kWho);
    return compute(initial_guess.C_alpha);
}

SACASResult CanonicalSACASSCF::compute(MatrixXd const& C0) {
    check_engine(integrals_.get(), molecule_, basis_, kWho);
    check_iteration_settings(config_, kWho);
    check_orbitals_fit(C0, static_cast<int>(integrals_->nbf()), active_space_, true, kWho);
    check_start(*integrals_, molecule_, active_space_, C0, kWho);
    CASDeterminantSpace const space(active_space_.n_active(), active_space_.n_elec_active(),
                                    molecule_.multiplicity(), kWho);
    // The roots are those of the molecule's spin, so that is what the space must hold.
    int const n_det = space.n_spin_states();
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

std::unique_ptr<SACASIntegralSource> CanonicalSACASSCF::integral_source() {
    return std::make_unique<ExactIntegralSource>(*this, *integrals_);
}

MatrixXd CanonicalSACASSCF::transform_active_columns(MatrixXd const& C) const {
    Eigen::Tensor<double, 4> const& eri = integrals_->compute_eri();
    int const n = static_cast<int>(C.rows());
    int const na = active_space_.n_active();
    std::int64_t const n2 = std::int64_t(n) * n;
    MatrixXd const C_act = C.middleCols(active_space_.n_inactive(), na);
    if (na == 0) return MatrixXd(C.cols(), 0);

    // Four quarter transforms; every buffer column is written by one thread.
    // (1) B1(t, r + n q + n^2 p) = (pq|rt): the tensor read as (s, r q p).
    Eigen::Map<MatrixXd const> E(eri.data(), n, n2 * n);
    MatrixXd B1(na, n2 * n);
    int const threads = team_size(static_cast<double>(n2) * n2 * na);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t p = 0; p < n; ++p)
        B1.middleCols(p * n2, n2).noalias() = C_act.transpose() * E.middleCols(p * n2, n2);
    // (2) B2(t + na u, q + n p) = (pq|ut).
    MatrixXd B2(std::int64_t(na) * na, n2);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t pq = 0; pq < n2; ++pq) {
        Eigen::Map<MatrixXd> out(B2.col(pq).data(), na, na);
        out.noalias() = B1.middleCols(pq * n, n) * C_act;
    }
    B1.resize(0, 0);
    // (3) B3((t + na u) + na^2 v, p) = (pv|ut).
    MatrixXd B3(std::int64_t(na) * na * na, n);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t p = 0; p < n; ++p) {
        Eigen::Map<MatrixXd> out(B3.col(p).data(), std::int64_t(na) * na, na);
        out.noalias() = B2.middleCols(p * n, n) * C_act;
    }
    B2.resize(0, 0);
    // (4) (q v|u t) at column t + na u + na^2 v, which is (q a|b c) at
    // column (a na + b) na + c because (ut) = (tu).
    MatrixXd puvw(C.cols(), B3.rows());
    puvw.noalias() = C.transpose() * B3.transpose();
    return puvw;
}

Eigen::Tensor<double, 4> CanonicalSACASSCF::transform_integrals_stepwise(MatrixXd const& C) const {
    int const na = active_space_.n_active();
    int const ni = active_space_.n_inactive();
    MatrixXd const puvw = transform_active_columns(C);
    Eigen::Tensor<double, 4> T(na, na, na, na);
    std::int64_t const n4 = std::int64_t(na) * na * na * na;
#pragma omp parallel for schedule(static) num_threads(team_size(static_cast<double>(n4)))
    for (std::int64_t x = 0; x < n4; ++x) {
        int const d = static_cast<int>(x % na);
        int const c = static_cast<int>((x / na) % na);
        int const b = static_cast<int>((x / (std::int64_t(na) * na)) % na);
        int const a = static_cast<int>(x / (std::int64_t(na) * na * na));
        T(a, b, c, d) = puvw(ni + a, (c * na + b) * na + d);  // (t_a t_c | t_b t_d)
    }
    return T;
}

MatrixXd CanonicalSACASSCF::compute_generalized_fock_optimized(MatrixXd const& D,
                                                               MatrixXd const& C) const {
    Eigen::Tensor<double, 4> const& eri = integrals_->compute_eri();
    return orbital_fock(eri, integrals_->compute_kinetic() + integrals_->compute_nuclear(), D, C);
}

Eigen::VectorXd CanonicalSACASSCF::compute_orbital_gradient(MatrixXd const& F,
                                                           MatrixXd const& /*C*/) const {
    return orbital_gradient(F, active_space_);
}

MatrixXd CanonicalSACASSCF::apply_rotation(MatrixXd const& C, VectorXd const& kappa) const {
    return rotate_orbitals(C, kappa, active_space_);
}

}  // namespace mcscf
}  // namespace nivra
