// Canonical SA-CASSCF of N2/cc-pVDZ (R = 1.0977 angstrom), CAS(6,6) with 4
// inactive orbitals, one state from RHF orbitals, converged to 1e-10 Eh.
//
// Prints
//   the macro-iteration count and the wall time of SCF + CASSCF on all threads,
//   beside the recorded time of the reference program (psi4 1.3.2 on 15
//   threads here: 2.4 s wall, about 1.5 s of it start-up);
//   the per-iteration time split (integrals / CI / Fock / step);
//   the same on one thread;
//   CASSCF 1 thread / all threads.
// The machine is shared: timings are noisy, take the best of a few runs.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, SCF + CASSCF on up to 15 threads, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <omp.h>

#include <cstdio>
#include <memory>

#include "bench_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/scf/rhf.hpp"

extern "C" void openblas_set_num_threads(int);

namespace {

constexpr double kReferenceWall = 2.4;     // psi4 1.3.2, 15 threads, whole run
constexpr double kReferenceStartup = 1.5;  // of which start-up

void set_threads(int t) {
    omp_set_num_threads(t);
    openblas_set_num_threads(t);
}

struct Run {
    double scf_seconds = 0.0;
    double cas_seconds = 0.0;
    nivra::mcscf::SACASResult result;
    nivra::mcscf::SACASTimings split;
};

Run run_once() {
    using bench_support::Clock;
    using bench_support::seconds;
    Run out;
    auto const t0 = Clock::now();
    nivra::Molecule const mol = test_support::n2();
    nivra::BasisSet const basis("cc-pVDZ", mol, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    nivra::SCFConfig sc;
    sc.print_level = 0;
    sc.scf_type = "incore";
    nivra::RHF rhf(mol, basis, engine, nullptr, nullptr, sc);
    nivra::SCFResult const scf = rhf.compute();
    auto const t1 = Clock::now();
    nivra::mcscf::SACASConfig cfg;
    cfg.e_thresh = 1e-10;
    cfg.grad_thresh = 1e-6;
    cfg.print_level = 0;
    nivra::mcscf::CanonicalSACASSCF cas(mol, basis, engine, nivra::mcscf::ActiveSpace(4, 6, 18, 6),
                                        cfg);
    out.result = cas.compute(scf);
    auto const t2 = Clock::now();
    out.scf_seconds = seconds(t0, t1);
    out.cas_seconds = seconds(t1, t2);
    out.split = cas.last_timings();
    return out;
}

Run best_of(int reps, int threads) {
    set_threads(threads);
    Run best;
    best.cas_seconds = 1e300;
    for (int r = 0; r < reps; ++r) {
        Run x = run_once();
        if (x.scf_seconds + x.cas_seconds < best.scf_seconds + best.cas_seconds) best = x;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    int const all = omp_get_max_threads() < 15 ? omp_get_max_threads() : 15;
    if (busy) {
        set_threads(all);
        bench_support::quiet_and_loaded("SCF + CAS(6,6) N2/cc-pVDZ", 3, [] { run_once(); });
        return 0;
    }
    Run const par = best_of(3, all);
    Run const ser = best_of(2, 1);
    auto const& s = par.split;
    int const it = s.iterations > 0 ? s.iterations : 1;
    std::printf("N2/cc-pVDZ CAS(6,6), 4 inactive, RHF start, e_thresh 1e-10\n");
    std::printf("  E = %.10f  converged %d  macro-iterations %d\n", par.result.e_avg,
                par.result.converged ? 1 : 0, par.result.n_iterations);
    std::printf("  wall, %d threads: SCF %.3f s + CASSCF %.3f s = %.3f s | reference %.1f s "
                "(%.1f s without start-up)\n",
                all, par.scf_seconds, par.cas_seconds, par.scf_seconds + par.cas_seconds,
                kReferenceWall, kReferenceWall - kReferenceStartup);
    std::printf("  wall, 1 thread:   SCF %.3f s + CASSCF %.3f s = %.3f s\n", ser.scf_seconds,
                ser.cas_seconds, ser.scf_seconds + ser.cas_seconds);
    std::printf("  per iteration: integrals %.2f ms | CI %.2f ms | Fock %.2f ms | step %.2f ms\n",
                1e3 * s.integrals / it, 1e3 * s.ci / it, 1e3 * s.fock / it, 1e3 * s.step / it);
    std::printf("  CASSCF 1 thread / %d threads: %.2f\n", all, ser.cas_seconds / par.cas_seconds);
    std::printf("  saddle-point check at convergence: %.1f ms of CASSCF %.1f ms (%.0f %%), 1 thread\n",
                1e3 * ser.split.curvature, 1e3 * ser.cas_seconds,
                100.0 * ser.split.curvature / ser.cas_seconds);
    return 0;
}
