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
//
// `bench_sacasscf_cholesky large [threshold]` (alone): SA-2 CAS(2,2) of toluene/cc-pVTZ
// (322 basis functions) from a density-fitted RHF start, Cholesky threshold 1e-4 unless
// given: vectors kept, decomposition and macro-iteration times, energies and the process
// peak memory, against the 8 n^4 bytes (86 GB) that the full tensor alone would take.

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <iostream>
#include <memory>
#include <sstream>

#include "bench_support.hpp"
#include "memory_support.hpp"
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

// Toluene from the benchmark's benzene ring (C-C 1.39, C-H 1.09 angstrom): one hydrogen
// replaced by a methyl group (C-C 1.50 angstrom, tetrahedral hydrogens).
nivra::Molecule toluene() {
    double const ang = nivra::units::angstrom_to_bohr;
    double const pi = 3.14159265358979323846;
    nivra::Molecule m;
    for (int k = 0; k < 6; ++k) {
        double const phi = k * pi / 3.0;
        m.add_atom(6, 1.39 * ang * std::cos(phi), 1.39 * ang * std::sin(phi), 0.0);
        if (k > 0) m.add_atom(1, 2.48 * ang * std::cos(phi), 2.48 * ang * std::sin(phi), 0.0);
    }
    double const xc = (1.39 + 1.50) * ang;
    m.add_atom(6, xc, 0.0, 0.0);
    for (int k = 0; k < 3; ++k) {
        double const phi = 2.0 * pi * k / 3.0;
        double const r = 1.09 * ang * std::sqrt(8.0 / 9.0);
        m.add_atom(1, xc + 1.09 * ang / 3.0, r * std::cos(phi), r * std::sin(phi));
    }
    return m;
}

int large(double threshold) {
    nivra::Molecule const mol = toluene();
    nivra::BasisSet const basis("cc-pVTZ", mol, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    int const n = static_cast<int>(basis.n_basis_functions());
    std::printf("toluene/cc-pVTZ: %d basis functions, %d threads, Cholesky threshold %.0e\n", n,
                omp_get_max_threads(), threshold);
    nivra::SCFConfig sc;
    sc.print_level = 0;
    sc.use_df = true;
    sc.aux_basis_name = "cc-pVTZ-JKFIT";
    auto t0 = bench_support::Clock::now();
    nivra::SCFResult const scf = nivra::RHF(mol, basis, engine, nullptr, nullptr, sc).compute();
    std::printf("  DF-RHF start: E = %.8f (%.1f s)\n", scf.energy_total,
                bench_support::seconds(t0, bench_support::Clock::now()));

    nivra::mcscf::SACASConfig cfg;
    cfg.set_equal_weights(2);
    cfg.cholesky_thresh = threshold;
    cfg.e_thresh = 1e-8;
    cfg.grad_thresh = 1e-4;
    cfg.max_iter = 40;
    cfg.print_level = 0;
    int const n_inactive = mol.n_electrons() / 2 - 1;
    std::ostringstream sink;  // the decomposition report
    auto* old = std::cout.rdbuf(sink.rdbuf());
    nivra::mcscf::CholeskySACASSCF cas(mol, basis, engine, nivra::mcscf::ActiveSpace(n_inactive, 2, n - n_inactive - 2, 2),
                                      cfg);
    t0 = bench_support::Clock::now();
    cas.ensure_cholesky_vectors();
    double const t_dec = bench_support::seconds(t0, bench_support::Clock::now());
    double const after_dec = bench_memory::peak_mib();
    t0 = bench_support::Clock::now();
    auto const res = cas.compute(scf);
    double const t_cas = bench_support::seconds(t0, bench_support::Clock::now());
    std::cout.rdbuf(old);
    std::printf("  Cholesky vectors: %zu (%.0f MiB), decomposition %.1f s, peak so far %.0f MiB\n",
                static_cast<std::size_t>(cas.two_electron_source().n_vectors()),
                static_cast<double>(cas.two_electron_source().n_vectors()) * n * n * 8.0 / 1048576.0, t_dec, after_dec);
    std::printf("  SA-2 CAS(2,2): %d macro-iterations, converged %s, %.1f s (%.2f s per iteration)\n",
                res.n_iterations, res.converged ? "yes" : "no", t_cas, t_cas / std::max(res.n_iterations, 1));
    std::printf("  E_avg = %.8f, states %.8f %.8f\n", res.e_avg, res.state_energies.at(0),
                res.state_energies.at(1));
    double const tensor_mib = std::pow(static_cast<double>(n), 4) * 8.0 / 1048576.0;
    std::printf("  process peak %.0f MiB; the n^4 tensor alone would be %.0f MiB (ratio %.3f)\n",
                bench_memory::peak_mib(), tensor_mib, bench_memory::peak_mib() / tensor_mib);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "large") return large(argc > 2 ? std::atof(argv[2]) : 1e-4);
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
