#include "nivra/scf/fock_builder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <omp.h>

#include "nivra/integrals/integral_engine.hpp"
#include "foundation/detail/error_trap.hpp"
#include "foundation/detail/thread_policy.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "scf/detail/incore_store.hpp"

namespace nivra {

namespace {

// Quartets whose bound falls below min(kFullBuildCut, kRelativeCut * largest
// density change) are not computed (kIncrementCut in place of kFullBuildCut for an
// incremental build); integrals below kIntegralCut are not contracted.
// An increment only steers the next density, and the energy comes from a full build of the
// converged one: what an increment drops moves that density, and the energy only to second
// order. At 1e-10 octane/cc-pVDZ computes 8% fewer quartets in the same iterations and ends
// 2e-12 Eh from the run with 1e-11 throughout; at 1e-9 the end moves by 1e-10 Eh.
constexpr double kFullBuildCut = 1e-11;
constexpr double kIncrementCut = 1e-10;
constexpr double kRelativeCut = 1e-6;

// An incremental build leaves out primitive quartets whose estimate falls below
// kIncrementPrimitiveScale * cut / M (M: the block's density weight). A full build keeps
// every primitive: its Fock matrix gives the energy, and the estimate libint2 screens
// primitives by is not a strict bound (kept for the full builds too, it moves the energy of
// hexane/cc-pVDZ by 2e-10 Eh). An increment only steers the next density; at this scale
// the SCF takes the same iterations and ends within 1e-11 Eh of the unscreened run, for a
// fifth less integral work per run (hexane/cc-pVDZ).
constexpr double kIncrementPrimitiveScale = 1e-3;

constexpr double kIntegralCut = 1e-12;
constexpr double kReuseCut = 1e-12;

struct ShellInfo {
    std::vector<int> off;
    std::vector<int> n;
};

// Scatters one shell quartet (PQ|RS) into the thread's accumulators. Only one
// triangle-partner of each pair of symmetric updates is written, with twice the
// weight; the caller symmetrises G afterwards, so
//   closed:  G = 2 J[D] - K[D]
//   open:    Ga = J[Da + Db] - K[Da],  Gb = J[Da + Db] - K[Db].
// `fac` carries the permutational degeneracy (and the petite-list weight).
template <bool Open>
void contract_quartet(double const* buf, int op, int np, int oq, int nq, int orr, int nr,
                      int os, int ns, double fac, int nbf, double const* Da, double const* Db,
                      double const* Dt, double* Ga, double* Gb) {
    // Closed shell: Coulomb 8 w D, exchange 2 w D.  Open: Coulomb 4 w Dt,
    // exchange 2 w D_spin.
    double const cj = Open ? 4.0 * fac : 8.0 * fac;
    double const ck = 2.0 * fac;
    double const* DJ = Open ? Dt : Da;
    auto at = [nbf](int i, int j) { return static_cast<std::size_t>(j) * nbf + i; };

    for (int d = 0; d < ns; ++d) {
        int const sig = os + d;
        for (int c = 0; c < nr; ++c) {
            int const rho = orr + c;
            double const Drs = DJ[at(rho, sig)];
            double acc_rs = 0.0;
            for (int b = 0; b < nq; ++b) {
                int const nu = oq + b;
                double const* blk = buf + static_cast<std::size_t>(np) * (b + nq * (c + nr * d));
                double const Da_ns = Da[at(nu, sig)], Da_nr = Da[at(nu, rho)];
                double Db_ns = 0.0, Db_nr = 0.0;
                if (Open) {
                    Db_ns = Db[at(nu, sig)];
                    Db_nr = Db[at(nu, rho)];
                }
                double acc_a_nr = 0.0, acc_a_ns = 0.0, acc_b_nr = 0.0, acc_b_ns = 0.0;
                double* Ga_mn = Ga + at(op, nu);
                double* Ga_mr = Ga + at(op, rho);
                double* Ga_ms = Ga + at(op, sig);
                double const* DJ_mn = DJ + at(op, nu);
                double const* Da_ms = Da + at(op, sig);
                double const* Da_mr = Da + at(op, rho);
                double* Gb_mn = nullptr;
                double* Gb_mr = nullptr;
                double* Gb_ms = nullptr;
                double const* Db_ms = nullptr;
                double const* Db_mr = nullptr;
                if (Open) {
                    Gb_mn = Gb + at(op, nu);
                    Gb_mr = Gb + at(op, rho);
                    Gb_ms = Gb + at(op, sig);
                    Db_ms = Db + at(op, sig);
                    Db_mr = Db + at(op, rho);
                }
                for (int a = 0; a < np; ++a) {
                    double const raw = blk[a];
                    if (std::abs(raw) < kIntegralCut) continue;
                    double const v = raw;
                    // Coulomb: (mu nu | rho sig) couples the pair densities.
                    Ga_mn[a] += cj * v * Drs;
                    acc_rs += v * DJ_mn[a];
                    // Exchange.
                    Ga_mr[a] -= ck * v * Da_ns;
                    Ga_ms[a] -= ck * v * Da_nr;
                    acc_a_nr += v * Da_ms[a];
                    acc_a_ns += v * Da_mr[a];
                    if (Open) {
                        Gb_mn[a] += cj * v * Drs;
                        Gb_mr[a] -= ck * v * Db_ns;
                        Gb_ms[a] -= ck * v * Db_nr;
                        acc_b_nr += v * Db_ms[a];
                        acc_b_ns += v * Db_mr[a];
                    }
                }
                Ga[at(nu, rho)] -= ck * acc_a_nr;
                Ga[at(nu, sig)] -= ck * acc_a_ns;
                if (Open) {
                    Gb[at(nu, rho)] -= ck * acc_b_nr;
                    Gb[at(nu, sig)] -= ck * acc_b_ns;
                }
            }
            Ga[at(rho, sig)] += cj * acc_rs;
            if (Open) Gb[at(rho, sig)] += cj * acc_rs;
        }
    }
}

}  // namespace

FockBuilder::FockBuilder(std::shared_ptr<IntegralEngine> engine, BasisSet const& basis,
                         Eigen::MatrixXd const& h_core, Eigen::MatrixXd const& schwarz)
    : engine_(std::move(engine)),
      basis_(&basis),
      nbf_(static_cast<int>(basis.n_basis_functions())),
      h_core_(h_core),
      schwarz_(schwarz) {
    g_alpha_ = Eigen::MatrixXd::Zero(nbf_, nbf_);
    g_beta_ = Eigen::MatrixXd::Zero(nbf_, nbf_);
}

void FockBuilder::reset() {
    g_alpha_.setZero();
    g_beta_.setZero();
    first_build_ = true;
}

void FockBuilder::compute(Eigen::MatrixXd const& Da, Eigen::MatrixXd const& Db,
                          Eigen::MatrixXd& Fa, Eigen::MatrixXd& Fb) {
    bool const closed = (Db.size() == 0) || (&Db == &Da);
    int const n = nbf_;
    last_quartets_ = 0;

    // Only the change since the previous call is contracted: the screening
    // tightens as the SCF converges.
    Eigen::MatrixXd dDa, dDb;
    bool const full_build = first_build_;
    if (first_build_) {
        dDa = Da;
        if (!closed) dDb = Db;
        first_build_ = false;
    } else {
        dDa = Da - d_prev_alpha_;
        if (!closed) dDb = Db - d_prev_beta_;
    }
    d_prev_alpha_ = Da;
    if (!closed) d_prev_beta_ = Db;

    double dmax = dDa.size() ? dDa.cwiseAbs().maxCoeff() : 0.0;
    if (!closed && dDb.size()) dmax = std::max(dmax, dDb.cwiseAbs().maxCoeff());
    if (dmax < kReuseCut) {
        Fa = h_core_ + g_alpha_;
        if (!closed) Fb = h_core_ + g_beta_;
        return;
    }

    // The quartet cut follows the size of the change: a full build and large
    // changes drop bounds below 1e-11 (below 1e-10 for an increment computed
    // from the engine; stored blocks cost little and keep 1e-11); once the change
    // falls below 1e-5 (1e-4) the cut shrinks with it, so each increment keeps
    // the same relative accuracy
    // and the dropped parts form a convergent series. A fixed cut discards an
    // ever larger share of each small increment; the SCF then drifts along
    // density changes its Fock matrix never sees (benzene/cc-pVDZ crept down
    // 5e-9 Eh per iteration without converging).
    double const kQuartetCut =
        std::min(full_build || store_ ? kFullBuildCut : kIncrementCut, kRelativeCut * dmax);
    double const primitive_cut = full_build ? 0.0 : kIncrementPrimitiveScale * kQuartetCut;
    int const nshell = static_cast<int>(basis_->n_shells());
    ShellInfo sh;
    sh.off = basis_->shell_to_basis_function_map();
    sh.n.resize(nshell);
    for (int s = 0; s < nshell; ++s) sh.n[s] = basis_->shell(s).n_functions();
    double const Qmax = schwarz_.size() ? schwarz_.maxCoeff() : 0.0;

    // Largest density change over each shell pair.
    Eigen::MatrixXd Dsh = Eigen::MatrixXd::Zero(nshell, nshell);
    for (int P = 0; P < nshell; ++P)
        for (int Q = 0; Q <= P; ++Q) {
            double m = dDa.block(sh.off[P], sh.off[Q], sh.n[P], sh.n[Q]).cwiseAbs().maxCoeff();
            if (!closed)
                m = std::max(m, dDb.block(sh.off[P], sh.off[Q], sh.n[P], sh.n[Q]).cwiseAbs().maxCoeff());
            Dsh(P, Q) = Dsh(Q, P) = m;
        }

    Eigen::MatrixXd dDt;
    if (!closed) dDt = dDa + dDb;

    // The cores other processes leave free: measured beside one busy process, a team that
    // also counts the taken core loses more at the per-iteration barriers and in the
    // diagonalisations than the dynamic schedule wins back (the per-thread accumulators
    // are sized by it). On a crowded machine the free count falls to one or two, and such a
    // team gets far less than its share of the cores: at load average 26 on 15 cores a
    // benzene/cc-pVDZ run took 27.5 s with the one thread left free, 11.5 s with 8 or 15.
    // The dynamic schedule lets a parked thread fall behind without holding the others up,
    // so a long loop keeps at least half the caller's limit.
    double const npairs = 0.5 * nshell * (nshell + 1.0);
    int const T = std::max(utils::thread_budget(), (utils::long_loop_team(500.0 * npairs * npairs) + 1) / 2);
    std::vector<Eigen::MatrixXd> acc_a(T), acc_b(closed ? 0 : T);
    std::vector<std::size_t> counts(T, 0);

    auto density_weight = [&](int P, int Q, int R, int S) {
        return std::max({Dsh(R, S), Dsh(P, S), Dsh(P, Q), Dsh(Q, S), Dsh(P, R), Dsh(Q, R)});
    };

    ErrorTrap trap;

    // Full-size per-thread accumulators: lock-free scatter, merged once below.
    // The block comes from the in-core store when one is set, else from the engine.
    // `done` is the calling thread's own quartet count (a shared per-thread array would put
    // every thread's counter in one cache line, written once per quartet).
    auto run_quartet = [&](int t, std::size_t& done, int P, int Q, int R, int S, double fac,
                           double const* stored, double M) {
        if (P == Q) fac *= 0.5;
        if (R == S) fac *= 0.5;
        if (P == R && Q == S) fac *= 0.5;
        double const* buf =
            stored ? stored : engine_->compute_shell_block(P, Q, R, S, primitive_cut / M).data();
        ++done;
        if (closed)
            contract_quartet<false>(buf, sh.off[P], sh.n[P], sh.off[Q], sh.n[Q], sh.off[R],
                                    sh.n[R], sh.off[S], sh.n[S], fac, n, dDa.data(), nullptr,
                                    nullptr, acc_a[t].data(), nullptr);
        else
            contract_quartet<true>(buf, sh.off[P], sh.n[P], sh.off[Q], sh.n[Q], sh.off[R],
                                   sh.n[R], sh.off[S], sh.n[S], fac, n, dDa.data(), dDb.data(),
                                   dDt.data(), acc_a[t].data(), acc_b[t].data());
    };

    std::vector<UniqueShellQuartet> const* quartets = nullptr;
    if (store_) {
        // Stored blocks: the bound is the block's own largest integral.
    } else if (petite_list_ && !petite_list_->get_unique_quartets().empty())
        quartets = &petite_list_->get_unique_quartets();

    // Bra pairs that pass the cheap global test, most expensive first so the
    // dynamic schedule ends on small pieces of work.
    std::vector<std::pair<int, int>> bra;
    if (!quartets && !store_) {
        bra.reserve(static_cast<std::size_t>(nshell) * (nshell + 1) / 2);
        for (int P = nshell - 1; P >= 0; --P)
            for (int Q = P; Q >= 0; --Q)
                if (schwarz_(P, Q) * Qmax * dmax >= kQuartetCut) bra.emplace_back(P, Q);
    }

#pragma omp parallel num_threads(T)
    {
        int const t = omp_get_thread_num();
        std::size_t done = 0;
        trap.run([&] {
            acc_a[t] = Eigen::MatrixXd::Zero(n, n);
            if (!closed) acc_b[t] = Eigen::MatrixXd::Zero(n, n);
        });
#pragma omp barrier
        if (store_) {
            long const nq = static_cast<long>(store_->n_quartets());
            StoredQuartet const* stored = store_->quartets();
            double const* values = store_->values();
#pragma omp for schedule(dynamic, 16)
            for (long iq = 0; iq < nq; ++iq) {
                trap.run([&] {
                    StoredQuartet const& q = stored[iq];
                    if (q.max_abs * dmax < kQuartetCut) return;
                    double const M = std::max({Dsh(q.R, q.S), Dsh(q.P, q.S), Dsh(q.P, q.Q),
                                               Dsh(q.Q, q.S), Dsh(q.P, q.R), Dsh(q.Q, q.R)});
                    if (q.max_abs * M < kQuartetCut) return;
                    run_quartet(t, done, q.P, q.Q, q.R, q.S, q.weight, values + q.offset, M);
                });
            }
        } else if (quartets) {
            long const nq = static_cast<long>(quartets->size());
#pragma omp for schedule(dynamic, 1)
            for (long iq = 0; iq < nq; ++iq) {
                trap.run([&] {
                    UniqueShellQuartet const& q = (*quartets)[iq];
                    double const pair = schwarz_(q.p, q.q) * schwarz_(q.r, q.s);
                    if (pair * dmax < kQuartetCut) return;
                    double const M = density_weight(q.p, q.q, q.r, q.s);
                    if (pair * M < kQuartetCut) return;
                    run_quartet(t, done, q.p, q.q, q.r, q.s, q.weight, nullptr, M);
                });
            }
        } else {
            long const npair = static_cast<long>(bra.size());
#pragma omp for schedule(dynamic, 1)
            for (long ip = 0; ip < npair; ++ip) {
                trap.run([&] {
                    int const P = bra[ip].first, Q = bra[ip].second;
                    for (int R = 0; R <= P; ++R) {
                        int const Smax = (R == P) ? Q : R;
                        for (int S = 0; S <= Smax; ++S) {
                            double const M = density_weight(P, Q, R, S);
                            if (schwarz_(P, Q) * schwarz_(R, S) * M < kQuartetCut) continue;
                            run_quartet(t, done, P, Q, R, S, 1.0, nullptr, M);
                        }
                    }
                });
            }
        }
        counts[t] = done;
    }
    trap.rethrow();

    // Merge in thread order so the sum does not depend on which thread ends first; slots of
    // threads the runtime did not start hold nothing.
    for (int t = 0; t < T; ++t)
        if (acc_a[t].size()) g_alpha_ += acc_a[t];
    g_alpha_ = (0.5 * (g_alpha_ + g_alpha_.transpose())).eval();
    Fa = h_core_ + g_alpha_;
    if (!closed) {
        for (int t = 0; t < T; ++t)
            if (acc_b[t].size()) g_beta_ += acc_b[t];
        g_beta_ = (0.5 * (g_beta_ + g_beta_.transpose())).eval();
        Fb = h_core_ + g_beta_;
    }
    for (std::size_t c : counts) last_quartets_ += c;
}

}  // namespace nivra
