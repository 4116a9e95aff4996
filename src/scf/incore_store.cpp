/*
 * Evaluates the shell quartets whose Schwarz product reaches a cut once and keeps their integrals
 * in one flat array, with a record per quartet, so that later Fock builds read them back instead
 * of calling the engine. The work runs in two passes over the same groups: the first only counts,
 * a running sum turns the counts into start positions, and the second computes and writes. Both
 * passes must meet the same quartets in the same order, or the writes would miss the space laid
 * out for them.
 */
#include "scf/detail/incore_store.hpp"
#include "foundation/detail/thread_policy.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include "foundation/detail/error_trap.hpp"
#include "foundation/detail/memory.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/cint_layer.hpp"
#include "nivra/molecule/petite_list.hpp"

namespace nivra {

// The cut applies to the Schwarz product alone, with no density in it, so a quartet dropped here
// is absent from every build that reads this store.
IncoreERIStore::IncoreERIStore(IntegralEngine& engine, BasisSet const& basis,
                               Eigen::MatrixXd const& schwarz, PetiteList const* petite_list,
                               double cut) {
    int const nshell = static_cast<int>(basis.n_shells());
    std::vector<int> nf(nshell);
    for (int s = 0; s < nshell; ++s) nf[s] = basis.shell(s).n_functions();
    double const Qmax = schwarz.size() ? schwarz.maxCoeff() : 0.0;

    // Work comes in groups: one bra shell pair with all its kets (P >= Q,
    // then (R, S) <= (P, Q)), or one petite-list quartet.
    std::vector<UniqueShellQuartet> const* unique = nullptr;
    if (petite_list && !petite_list->get_unique_quartets().empty())
        unique = &petite_list->get_unique_quartets();
    std::vector<std::pair<int, int>> bra;
    if (!unique)
        for (int P = 0; P < nshell; ++P)
            for (int Q = 0; Q <= P; ++Q) bra.emplace_back(P, Q);
    long const ngroups = unique ? static_cast<long>(unique->size()) : static_cast<long>(bra.size());

    // Passes each surviving quartet of group g to `keep`. The weight is the petite list's, or 1
    // without one; the factors for coinciding indices are left to the Fock builder.
    auto visit = [&](long g, auto&& keep) {
        if (unique) {
            UniqueShellQuartet const& q = (*unique)[g];
            if (schwarz(q.p, q.q) * schwarz(q.r, q.s) >= cut) keep(q.p, q.q, q.r, q.s, q.weight);
            return;
        }
        int const P = bra[g].first, Q = bra[g].second;
        double const qpq = schwarz(P, Q);
        // Qmax bounds every ket, so this skips a whole group without losing a quartet the inner
        // test would keep.
        if (qpq * Qmax < cut) return;
        for (int R = 0; R <= P; ++R) {
            // Stops the ket at the bra so no pair of pairs appears twice: for (P, Q) = (2, 1) the
            // kets are (0,0), (1,0), (1,1), (2,0) and (2,1).
            int const Smax = (R == P) ? Q : R;
            for (int S = 0; S <= Smax; ++S)
                if (qpq * schwarz(R, S) >= cut) keep(P, Q, R, S, 1.0);
        }
    };
    auto block_size = [&](int P, int Q, int R, int S) {
        return static_cast<std::size_t>(nf[P]) * nf[Q] * nf[R] * nf[S];
    };

    // Sizes per group, then where each group starts.
    std::vector<std::size_t> q_start(ngroups + 1, 0), v_start(ngroups + 1, 0);
#pragma omp parallel for schedule(dynamic, 16)
    for (long g = 0; g < ngroups; ++g) {
        std::size_t nq = 0, nv = 0;
        visit(g, [&](int P, int Q, int R, int S, double) {
            ++nq;
            nv += block_size(P, Q, R, S);
        });
        // Stored one slot up so the running sum leaves each group's start at its own index: counts
        // 3, 0, 2 become starts 0, 3, 3 and the total 5.
        q_start[g + 1] = nq;
        v_start[g + 1] = nv;
    }
    for (long g = 0; g < ngroups; ++g) {
        q_start[g + 1] += q_start[g];
        v_start[g + 1] += v_start[g];
    }
    n_quartets_ = q_start[ngroups];
    n_values_ = v_start[ngroups];

    // Refuse a store the machine cannot hold before allocating it: filling it
    // would otherwise get the process killed half-way.
    double const need = static_cast<double>(bytes());
    double const have = memory::physical_bytes();
    if (need > have) {
        std::ostringstream msg;
        msg << std::fixed << std::setprecision(2) << "SCF in-core mode: the integral store needs "
            << need / 1e9 << " GB but only " << have / 1e9
            << " GB are available; use the direct, Cholesky or density-fitted mode";
        throw std::runtime_error(msg.str());
    }
    quartets_.reset(new StoredQuartet[n_quartets_]);
    values_.reset(new double[n_values_]);

    ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1) num_threads(utils::long_loop_team(50.0 * static_cast<double>(n_values_)))
    for (long g = 0; g < ngroups; ++g) {
        // An exception must not leave an OpenMP loop body, so it is held here and rethrown after
        // the loop.
        trap.run([&] {
            // Each group advances private cursors through its own range, so threads write without
            // locks.
            std::size_t iq = q_start[g], iv = v_start[g];
            visit(g, [&](int P, int Q, int R, int S, double w) {
                std::vector<double> const& block = engine.compute_shell_block(P, Q, R, S);
                std::size_t const len = block_size(P, Q, R, S);
                double m = 0.0;
                double* dst = values_.get() + iv;
                for (std::size_t k = 0; k < len; ++k) {
                    dst[k] = block[k];
                    // The true maximum replaces the Schwarz bound when the Fock builder screens
                    // stored quartets; an all-zero block keeps 0 and is skipped there.
                    m = std::max(m, std::abs(block[k]));
                }
                // The offset is taken before the cursor moves: a block of 81 values at 100 puts
                // the next one at 181.
                quartets_[iq++] = StoredQuartet{P, Q, R, S, w, m, iv};
                iv += len;
            });
        });
    }
    trap.rethrow();
    cint::release_team_engines();

    // Basis-function pairs of the shell pairs that take part (a scan of the
    // records only).
    std::vector<char> used(static_cast<std::size_t>(nshell) * nshell, 0);
    for (std::size_t i = 0; i < n_quartets_; ++i) {
        StoredQuartet const& q = quartets_[i];
        used[static_cast<std::size_t>(q.P) * nshell + q.Q] = 1;
        used[static_cast<std::size_t>(q.R) * nshell + q.S] = 1;
    }
    for (int P = 0; P < nshell; ++P)
        for (int Q = 0; Q <= P; ++Q)
            if (used[static_cast<std::size_t>(P) * nshell + Q])
                mapped_pairs_ += (P == Q) ? static_cast<std::size_t>(nf[P]) * (nf[P] + 1) / 2
                                          : static_cast<std::size_t>(nf[P]) * nf[Q];
}

}  // namespace nivra
