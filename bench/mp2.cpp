// Canonical MP2 on the water dimer in cc-pVTZ (116 basis functions).
//
// Prints, for RMP2 and UMP2 on one Cholesky SCF reference:
//   factorised/exact   time with the SCF's Cholesky factors over time with the exact AO integrals
//   1thr/allthr        time on one thread over time on all threads (exact path)
// Only ratios are printed.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, the exact RMP2 on all threads, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).
//
// `bench_mp2 benzene` (alone, so that the process peak belongs to the job): conventional
// MP2 of benzene/cc-pVDZ (in-core RHF, then RMP2 with the exact integrals), its time and
// the process peak memory beside the reference program's recorded peak on the same job.

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/scf/rhf.hpp"

#include "bench_support.hpp"
#include "memory_support.hpp"

using namespace nivra;

namespace {

double seconds(std::function<void()> const& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Psi4 1.3.2 on this machine, benzene/cc-pVDZ, scf_type pk, mp2_type conv (recorded).
constexpr double kPeerConventionalMp2MiB = 936.0;

int benzene_conventional() {
    Molecule const mol = bench_support::benzene();
    BasisSet basis("cc-pVDZ", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    SCFConfig scf_cfg;
    scf_cfg.print_level = 0;
    scf_cfg.scf_type = "incore";
    MP2Config cfg;
    cfg.print_level = 0;
    auto const t0 = bench_support::Clock::now();
    SCFResult const ref = RHF(mol, basis, engine, nullptr, nullptr, scf_cfg).compute();
    double const t_scf = bench_support::seconds(t0, bench_support::Clock::now());
    MP2Result const r = foundation::RMP2(mol, basis, engine, ref, cfg).compute();
    double const t = bench_support::seconds(t0, bench_support::Clock::now());
    std::printf("Conventional MP2 benzene/cc-pVDZ, %zu basis functions, %d threads\n", basis.n_basis_functions(),
                omp_get_max_threads());
    std::printf("  E(RHF) = %.10f  E(MP2) = %.10f  (RHF %.2f s, MP2 %.2f s)\n", ref.energy_total, r.energy_total,
                t_scf, t - t_scf);
    bench_memory::print_peak("conventional MP2", kPeerConventionalMp2MiB);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "benzene") return benzene_conventional();

    bool const busy = bench_support::take_busy_flag(argc, argv);
    Molecule dimer;
    const double a = units::angstrom_to_bohr;
    dimer.add_atom(8, -1.551007 * a, -0.114520 * a, 0.000000 * a);
    dimer.add_atom(1, -1.934259 * a, 0.762503 * a, 0.000000 * a);
    dimer.add_atom(1, -0.599677 * a, 0.040712 * a, 0.000000 * a);
    dimer.add_atom(8, 1.350625 * a, 0.111469 * a, 0.000000 * a);
    dimer.add_atom(1, 1.680398 * a, -0.373741 * a, -0.758561 * a);
    dimer.add_atom(1, 1.680398 * a, -0.373741 * a, 0.758561 * a);
    BasisSet basis("cc-pVTZ", dimer, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(dimer, basis);

    SCFConfig scf_cfg;
    scf_cfg.print_level = 0;
    scf_cfg.eri_method = "cholesky";
    scf_cfg.cholesky_threshold = 1e-6;
    RHF rhf(dimer, basis, engine, nullptr, nullptr, scf_cfg);
    SCFResult ref = rhf.compute();
    engine->compute_eri();  // the exact runs below then all find the tensor ready

    const int all = omp_get_max_threads();
    if (busy) {
        MP2Config cfg;
        cfg.print_level = 0;
        cfg.eri_method = "exact";
        bench_support::quiet_and_loaded("exact RMP2, water dimer/cc-pVTZ", 3,
                                        [&] { foundation::RMP2(dimer, basis, engine, ref, cfg).compute(); });
        return 0;
    }
    auto run = [&](bool unrestricted, std::string const& method, int threads) {
        MP2Config cfg;
        cfg.print_level = 0;
        cfg.eri_method = method;
        omp_set_num_threads(threads);
        double best = 1e300;
        for (int rep = 0; rep < 2; ++rep) {
            best = std::min(best, seconds([&] {
                if (unrestricted)
                    UMP2(dimer, basis, engine, ref, cfg).compute();
                else
                    foundation::RMP2(dimer, basis, engine, ref, cfg).compute();
            }));
        }
        omp_set_num_threads(all);
        return best;
    };

    std::printf("MP2 benchmark: water dimer / cc-pVTZ, %zu basis functions, %d threads\n",
                basis.n_basis_functions(), all);
    for (bool unrestricted : {false, true}) {
        const char* name = unrestricted ? "UMP2" : "RMP2";
        const double exact_all = run(unrestricted, "exact", all);
        const double chol_all = run(unrestricted, "cholesky", all);
        const double exact_one = run(unrestricted, "exact", 1);
        std::printf("%s  factorised/exact %.2f   1thr/allthr %.2f\n", name, chol_all / exact_all,
                    exact_one / exact_all);
    }
    return 0;
}
