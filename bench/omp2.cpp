// Orbital-optimised MP2 on water in cc-pVTZ (58 basis functions, RHF start).
//
// Prints:
//   wall time of SCF + OMP2 (exact integrals, all threads) next to the recorded
//   wall time of the reference program on this machine (psi4 1.3.2 omp2,
//   conventional integrals, 15 threads: 3.0 s including about 1.5 s start-up;
//   E = -76.334059999537, see tests/reference/omp2.in), and the process peak memory of
//   that job beside the reference program's recorded 203 MiB
//   factorised/exact   OMP2 time per iteration with Cholesky factors (1e-6) over exact integrals
//   1thr/allthr        OMP2 time per iteration on one thread over all threads (exact)
//   build_fock_fast    exact/factorised and 1thr/allthr ratios of one Fock build
// The machine is shared: timings are noisy.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, SCF + OMP2 of water/cc-pVTZ, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <omp.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "bench_support.hpp"
#include "memory_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mp2/omp2.hpp"
#include "nivra/scf/rhf.hpp"

using namespace nivra;
using bench_support::best_seconds;
using bench_support::Clock;
using bench_support::seconds;

namespace {

Molecule water() {
    Molecule m;
    m.add_atom(8, 0.0, 0.0, -0.124038860300);
    m.add_atom(1, 0.0, 1.431430901356, 0.984293362719);
    m.add_atom(1, 0.0, -1.431430901356, 0.984293362719);
    return m;
}

struct Silence {
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    ~Silence() { std::cout.rdbuf(old); }
};

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    const int all = omp_get_max_threads();
    Molecule mol = water();
    BasisSet basis("cc-pVTZ", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    SCFConfig scf_cfg;
    scf_cfg.print_level = 0;
    scf_cfg.scf_type = "incore";
    MP2Config cfg;
    cfg.print_level = 0;

    if (busy) {
        bench_support::quiet_and_loaded("SCF + OMP2, water/cc-pVTZ", 3, [&] {
            RHF rhf(mol, basis, engine, nullptr, nullptr, scf_cfg);
            SCFResult const r = rhf.compute();
            Silence quiet;
            OMP2(mol, basis, engine, r, cfg).compute();
        });
        return 0;
    }

    // End to end, as a user runs it.
    MP2Result res;
    const auto t0 = Clock::now();
    SCFResult ref;
    {
        RHF rhf(mol, basis, engine, nullptr, nullptr, scf_cfg);
        ref = rhf.compute();
        Silence quiet;
        OMP2 omp2(mol, basis, engine, ref, cfg);
        res = omp2.compute();
    }
    const double t_total = seconds(t0, Clock::now());
    std::printf("water/cc-pVTZ OMP2: E = %.10f, %d iterations, converged %d\n", res.energy_total, res.iterations,
                res.converged ? 1 : 0);
    std::printf("wall time SCF+OMP2: nivra %.2f s   reference program 3.0 s (ratio %.2f)\n", t_total,
                t_total / 3.0);
    // The end-to-end job comes first, so the process peak so far is its own.
    bench_memory::print_peak("SCF+OMP2", 203.0);

    // Per-iteration times.
    SCFConfig chol_cfg = scf_cfg;
    chol_cfg.eri_method = "cholesky";
    chol_cfg.cholesky_threshold = 1e-6;
    RHF rhf_chol(mol, basis, engine, nullptr, nullptr, chol_cfg);
    SCFResult chol_ref = rhf_chol.compute();
    engine->compute_eri();
    auto per_iteration = [&](SCFResult const& r, std::string const& method, int threads) {
        omp_set_num_threads(threads);
        MP2Config c = cfg;
        c.eri_method = method;
        c.max_iterations = 5;
        Silence quiet;
        OMP2 omp2(mol, basis, engine, r, c);
        double t = best_seconds(2, [&] { omp2.compute(); });
        omp_set_num_threads(all);
        return t / 5.0;
    };
    const double t_exact = per_iteration(chol_ref, "exact", all);
    const double t_fact = per_iteration(chol_ref, "cholesky", all);
    const double t_exact1 = per_iteration(chol_ref, "exact", 1);
    std::printf("OMP2 per iteration: factorised/exact %.2f   1thr/allthr (%d) %.2f\n", t_fact / t_exact, all,
                t_exact1 / t_exact);

    // One Fock build.
    auto fock = [&](std::string const& method, int threads) {
        MP2Config c = cfg;
        c.eri_method = method;
        OMP2 omp2(mol, basis, engine, chol_ref, c);
        omp_set_num_threads(threads);
        Eigen::MatrixXd Fa, Fb;
        const double t = best_seconds(5, [&] { omp2.build_fock_fast(chol_ref.P_alpha, chol_ref.P_beta, Fa, Fb); });
        omp_set_num_threads(all);
        return t;
    };
    const double f_exact = fock("exact", all);
    const double f_fact = fock("cholesky", all);
    const double f_exact1 = fock("exact", 1);
    std::printf("build_fock_fast: exact/factorised %.2f   1thr/allthr (%d) %.2f\n", f_exact / f_fact, all,
                f_exact1 / f_exact);
    return 0;
}
