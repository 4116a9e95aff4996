// Cholesky SA-CASSCF against the canonical (exact-integral) SA-CASSCF on
// N2/cc-pVDZ, CAS(6,6) with 4 inactive orbitals, two states averaged, from
// RHF orbitals; Cholesky threshold 1e-6 (the default).
//
// Prints
//   Cholesky/canonical   time per macro-iteration (the decomposition excluded),
//   Cholesky 1thr/15thr  speed-up of the Cholesky run (decomposition included),
//   the decomposition time relative to one canonical iteration.
// The machine is shared: timings are noisy, take the best of a few runs.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, the Cholesky SA-CASSCF on up to 15 threads, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <omp.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "bench_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/cholesky_sacasscf.hpp"
#include "nivra/scf/rhf.hpp"

extern "C" void openblas_set_num_threads(int);

namespace {

void set_threads(int t) {
    omp_set_num_threads(t);
    openblas_set_num_threads(t);
}

struct Timing {
    double seconds = 1e300;    // whole compute
    double per_iter = 1e300;   // macro-iterations only
    int iterations = 0;
    double curvature = 0.0;    // saddle-point check at convergence
};

template <class Driver>
Timing time_driver(nivra::Molecule const& mol, nivra::BasisSet const& basis,
                   std::shared_ptr<nivra::IntegralEngine> const& engine,
                   nivra::SCFResult const& scf, int reps) {
    nivra::mcscf::SACASConfig cfg;
    cfg.set_equal_weights(2);
    cfg.e_thresh = 1e-9;
    cfg.grad_thresh = 1e-5;
    cfg.print_level = 0;
    Timing best;
    for (int r = 0; r < reps; ++r) {
        std::ostringstream sink;  // the decomposition report
        auto* old = std::cout.rdbuf(sink.rdbuf());
        Driver cas(mol, basis, engine, nivra::mcscf::ActiveSpace(4, 6, 18, 6), cfg);
        auto const t0 = bench_support::Clock::now();
        auto const res = cas.compute(scf);
        auto const t1 = bench_support::Clock::now();
        std::cout.rdbuf(old);
        auto const& s = cas.last_timings();
        double const loop = s.integrals + s.ci + s.fock + s.step;
        double const total = bench_support::seconds(t0, t1);
        if (total < best.seconds) {
            best.seconds = total;
            best.iterations = res.n_iterations;
            best.per_iter = loop / res.n_iterations;
            best.curvature = s.curvature;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    int const all = omp_get_max_threads() < 15 ? omp_get_max_threads() : 15;
    nivra::Molecule const mol = test_support::n2();
    nivra::BasisSet const basis("cc-pVDZ", mol, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    nivra::SCFConfig sc;
    sc.print_level = 0;
    sc.scf_type = "incore";
    nivra::SCFResult const scf = nivra::RHF(mol, basis, engine, nullptr, nullptr, sc).compute();

    set_threads(all);
    if (busy) {
        bench_support::quiet_and_loaded("Cholesky SA-2 CAS(6,6) N2/cc-pVDZ", 3, [&] {
            time_driver<nivra::mcscf::CholeskySACASSCF>(mol, basis, engine, scf, 1);
        });
        return 0;
    }
    Timing const exact = time_driver<nivra::mcscf::CanonicalSACASSCF>(mol, basis, engine, scf, 3);
    Timing const chol = time_driver<nivra::mcscf::CholeskySACASSCF>(mol, basis, engine, scf, 3);
    set_threads(1);
    Timing const chol1 = time_driver<nivra::mcscf::CholeskySACASSCF>(mol, basis, engine, scf, 2);

    std::printf("N2/cc-pVDZ SA-2 CAS(6,6), 4 inactive; %d threads\n", all);
    std::printf("  macro-iterations: canonical %d, Cholesky %d\n", exact.iterations,
                chol.iterations);
    std::printf("  Cholesky/canonical per macro-iteration: %.2f\n", chol.per_iter / exact.per_iter);
    std::printf("  Cholesky decomposition / canonical iteration: %.2f\n",
                (chol.seconds - chol.per_iter * chol.iterations) / exact.per_iter);
    std::printf("  Cholesky 1thr/%dthr: %.2f\n", all, chol1.seconds / chol.seconds);
    std::printf("  saddle-point check at convergence: canonical %.0f %%, Cholesky %.0f %% of the run\n",
                100.0 * exact.curvature / exact.seconds, 100.0 * chol.curvature / chol.seconds);
    return 0;
}
