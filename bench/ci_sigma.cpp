// CI sigma products and full CI. Run from the repository root; prints times and
// ratios only (the machine may be shared: compare ratios of runs made together).
//
//   ci_sigma          the 1,656,369-determinant water/6-31G full CI first (whole
//                     process peak memory is then that of this case), then the
//                     smaller comparisons
//   ci_sigma small    only the smaller comparisons
//
// The big case: water/6-31G (angstrom: O 0 0 0.1173, H 0 +-0.7572 -0.4692), all
// electrons, RHF orbitals (tests/data/ci/h2o_631g_full.fcidump, written by the
// reference program: tests/reference/h2o_631g_full_fcidump.in), M_s = 0, no symmetry. Recorded figures
// on the 15-core machine (whole process, median of 3): the reference program
// 28.8 s and 160 MiB, this library's previous determinant-driven full CI 54.6 s and
// 1,316 MiB; E_FCI = -76.120874345986 Eh from the reference program.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, the two-root FCI of water/6-31G (108,900 determinants), quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <unordered_map>

#include "../tests/ci/fcidump.hpp"
#include "bench_support.hpp"
#include "nivra/ci/davidson.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"
#include "ci/detail/string_ci.hpp"

using namespace nivra::ci;
using bench_support::best_seconds;
using bench_support::Clock;
using bench_support::seconds;

namespace {

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void pair_vs_onthefly(const char* label, nivra_test::FcidumpData const& data, int n_orb, int na,
                      int nb, int reps) {
    auto dets = FCI(data.ints, n_orb, na, nb).generate_all_determinants();
    std::unordered_map<Determinant, int> index;
    for (int i = 0; i < static_cast<int>(dets.size()); ++i) index.emplace(dets[i], i);
    DavidsonSolver solver(DavidsonOptions{1, 20, 1e-10, 1e-8, false});
    solver.set_onthefly_mode(true, n_orb, &index);
    StringSigma const strings(StringCISpace(n_orb, na, nb), data.ints);
    Eigen::VectorXd c = Eigen::VectorXd::Random(static_cast<int>(dets.size()));
    double const t_pair = best_seconds(reps, [&] { sigma_vector(dets, c, data.ints); });
    double const t_otf = best_seconds(reps, [&] { solver.compute_sigma(dets, c, data.ints); });
    double const t_str = best_seconds(reps, [&] { strings.apply(c); });
    std::printf("%-44s %8zu dets  pair/on-the-fly: %8.1f  on-the-fly/string: %8.1f\n", label,
                dets.size(), t_pair / t_otf, t_otf / t_str);
}

// Seconds of one string sigma product with nt threads (best of reps).
double string_sigma_seconds(StringSigma const& op, Eigen::VectorXd const& c, int nt, int reps) {
    omp_set_num_threads(nt);
    Eigen::VectorXd s(c.size());
    return best_seconds(reps, [&] { op.apply(c.data(), s.data()); });
}

void big_water(Clock::time_point process_start) {
    // RHF orbitals from the reference program's FCIDUMP at this geometry (the full
    // CI does not depend on which converged orbitals are used): the timing is that
    // of the CI, not of an SCF run on a busy machine.
    nivra_test::FcidumpData const data =
        nivra_test::read_fcidump("tests/data/ci/h2o_631g_full.fcidump");
    std::printf("water/6-31G: %d orbitals, %d electrons\n", data.norb, data.nelec);

    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    auto t0 = Clock::now();
    FCIResult r = FCI(data.ints, data.norb, data.nelec / 2, data.nelec / 2).compute();
    auto t1 = Clock::now();
    std::cout.rdbuf(old);
    double const t_fci = seconds(t0, t1);
    double const t_proc = seconds(process_start, t1);
    double const mem = peak_mib();
    std::printf("full CI: %d determinants, E_FCI = %.12f (reference program %.12f, diff %.1e)\n",
                r.n_determinants, r.energy_fci, -76.120874345986, r.energy_fci + 76.120874345986);
    std::printf("  Davidson iterations %d, converged %s\n", r.iterations,
                r.converged ? "yes" : "no");
    std::printf("  wall: FCI %.2f s, whole process so far %.2f s  (reference program 28.8 s, "
                "previous 54.6 s)\n",
                t_fci, t_proc);
    std::printf("  ratio reference program / ours (wall, whole process): %.2f\n", 28.8 / t_proc);
    std::printf("  ratio previous / ours (wall, whole process):          %.2f\n", 54.6 / t_proc);
    std::printf("  peak memory %.0f MiB (reference program 160 MiB, previous 1316 MiB)\n", mem);
    std::printf("  ratio ours / reference program (memory): %.2f, previous / ours: %.2f\n",
                mem / 160.0, 1316.0 / mem);
    r = FCIResult{};

    // Thread scaling of the product itself on this space.
    StringCISpace const space(data.norb, data.nelec / 2, data.nelec / 2);
    StringSigma const op(space, data.ints);
    Eigen::VectorXd const c = Eigen::VectorXd::Random(space.dimension());
    int const all = omp_get_max_threads();
    double const s1 = string_sigma_seconds(op, c, 1, 2);
    double const sn = string_sigma_seconds(op, c, all, 5);
    omp_set_num_threads(all);
    std::printf("  sigma product: 1 thread %.3f s, %d threads %.3f s, ratio %.2f\n", s1, all, sn,
                s1 / sn);
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    auto const process_start = Clock::now();
    bool const small_only = argc > 1 && std::strcmp(argv[1], "small") == 0;
    int const threads = omp_get_max_threads();
    std::printf("threads: %d\n", threads);
    if (busy) {
        auto g = nivra_test::read_fcidump("tests/data/ci/h2o_631g_fc.fcidump", 1);
        bench_support::quiet_and_loaded("FCI water/6-31G, 108900 determinants, 2 roots", 3, [&] {
            std::ostringstream sink;
            auto* old = std::cout.rdbuf(sink.rdbuf());
            FCI(g.ints, 11, 4, 4, 2).compute();
            std::cout.rdbuf(old);
        });
        return 0;
    }
    if (!small_only) big_water(process_start);

    auto sto = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    auto g631 = nivra_test::read_fcidump("tests/data/ci/h2o_631g_fc.fcidump", 1);
    pair_vs_onthefly("H2O/STO-3G (7 orbitals, 5a5b)", sto, 7, 5, 5, 20);
    pair_vs_onthefly("H2O/6-31G, 8 lowest active orbitals, 4a4b", g631, 8, 4, 4, 2);

    // The string product on the 108,900-determinant space, and the whole Davidson
    // full CI (two roots), 1 thread against all.
    StringCISpace const space(11, 4, 4);
    StringSigma const op(space, g631.ints);
    Eigen::VectorXd const c = Eigen::VectorXd::Random(space.dimension());
    double const s1 = string_sigma_seconds(op, c, 1, 3);
    double const sn = string_sigma_seconds(op, c, threads, 10);
    std::printf("H2O/6-31G, 108900 dets, string sigma: 1 thread / %d threads: %6.2f\n", threads,
                s1 / sn);
    {
        // The determinant on-the-fly product on the same space, measured alongside:
        // the machine's load of the moment affects both alike.
        auto dets = FCI(g631.ints, 11, 4, 4).generate_all_determinants();
        std::unordered_map<Determinant, int> index;
        for (int i = 0; i < static_cast<int>(dets.size()); ++i) index.emplace(dets[i], i);
        DavidsonSolver solver(DavidsonOptions{1, 20, 1e-10, 1e-8, false});
        solver.set_onthefly_mode(true, 11, &index);
        auto otf = [&](int nt, int reps) {
            omp_set_num_threads(nt);
            return best_seconds(reps, [&] { solver.compute_sigma(dets, c, g631.ints); });
        };
        double const o1 = otf(1, 1), on = otf(threads, 3);
        omp_set_num_threads(threads);
        std::printf("H2O/6-31G, 108900 dets, on-the-fly sigma: 1 thread / %d threads: %6.2f; "
                    "on-the-fly / string with %d threads: %6.2f\n",
                    threads, o1 / on, threads, on / sn);
    }
    auto run = [&](int nt) {
        omp_set_num_threads(nt);
        std::ostringstream sink;
        auto* old = std::cout.rdbuf(sink.rdbuf());
        double t = best_seconds(1, [&] { FCI(g631.ints, 11, 4, 4, 2).compute(); });
        std::cout.rdbuf(old);
        return t;
    };
    double const t1 = run(1);
    double const tn = run(threads);
    omp_set_num_threads(threads);
    std::printf("H2O/6-31G FCI, 108900 dets, 2 roots:  1 thread / %d threads: %6.2f\n", threads,
                t1 / tn);
    return 0;
}
