// SCF benchmarks, printed as ratios:
//   0. benzene/cc-pVDZ RHF, in-core and direct: time per run and its ratio,
//      iteration counts, the energy difference, the in-core peak memory over
//      the size of the integral store, and Psi4 1.3.2's recorded times on the
//      same machine side by side;
//   1. direct Fock build (full build, converged density) with 15 threads vs 1;
//   2. Fock-build time per SCF iteration, in-core vs direct;
//   3. whole RHF run with D2h symmetry vs without.
//   4. (alone, `bench_scf alkanes [n ...]`) density-fitted RHF of the linear alkanes
//      CnH2n+2/cc-pVDZ with cc-pVDZ-JKFIT: time per run, its growth exponent between
//      neighbours and the process peak memory, beside the reference program's recorded
//      figures where they exist.
//   5. (alone, `bench_scf alkanes-direct [n ...]`) integral-direct against in-core RHF of the
//      same alkanes in cc-pVDZ: time per run of each, direct / in-core, the energy difference,
//      and direct against the reference program's recorded direct-mode runs at the same thread
//      count (recorded for 4 threads: run with OMP_NUM_THREADS=4 to see that ratio). With --busy
//      every run is timed quiet and then beside one busy process, and both sets of ratios are
//      printed.
// Usage: bench_scf [--busy] [basis]   (default cc-pVTZ; ethylene for 1-3)
//        bench_scf benzene   (part 0 only)
//        bench_scf alkanes [n ...]   (part 4 only; default n = 2 4 6 8 10)
//        bench_scf [--busy] alkanes-direct [n ...]   (part 5 only; default n = 6 8 10)
// The machine is shared: wall-clock figures move with its load.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, the direct RHF of ethylene in the basis given, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <omp.h>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/fock_builder.hpp"
#include "scf/detail/incore_store.hpp"
#include "nivra/scf/rhf.hpp"

#include "bench_support.hpp"

using namespace nivra;
using bench_support::benzene;
using bench_support::Clock;
using bench_support::ethylene;
using bench_support::seconds;

namespace {

// Times every Fock build of a run.
struct TimedRHF : RHF {
    using RHF::RHF;
    double fock_seconds = 0.0;
    int builds = 0;
    void build_fock_matrix() override {
        auto t0 = Clock::now();
        RHF::build_fock_matrix();
        fock_seconds += seconds(t0, Clock::now());
        ++builds;
    }
    Eigen::MatrixXd const& h() const { return H_core; }
    Eigen::MatrixXd const& schwarz() const { return Q_schwarz; }
    std::size_t store_bytes() const { return incore_store ? incore_store->bytes() : 0; }
};

// Resident-set figures of this process from /proc/self/status, in bytes
// ("VmRSS" now, "VmHWM" its peak so far).
double status_bytes(char const* key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    while (in >> k) {
        if (k == std::string(key) + ":") {
            double kb = 0;
            in >> kb;
            return kb * 1024.0;
        }
        std::getline(in, k);
    }
    return 0.0;
}

// Psi4 1.3.2 on this machine, 15 threads, benzene/cc-pVDZ RHF (recorded).
constexpr double kPsi4PkSeconds = 4.3;        // of which about 1.5 s start-up
constexpr double kPsi4StartupSeconds = 1.5;
constexpr double kPsi4DirectSeconds = 7.8;
constexpr double kPsi4PeakGB = 0.51;
constexpr double kPsi4Energy = -230.722082254101;

void benzene_incore_vs_direct() {
    Molecule const mol = benzene();
    BasisSet basis("cc-pVDZ", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    SCFConfig cfg;
    cfg.print_level = 0;
    std::printf("benzene/cc-pVDZ: %zu basis functions, %d threads\n", basis.n_basis_functions(),
                omp_get_max_threads());

    // In-core first, so that the process peak belongs to it. Every thread's
    // integral engine exists before the baseline: its scratch is the same for
    // every mode and not part of the store's cost.
#pragma omp parallel
    engine->compute_shell_block(0, 0, 0, 0);
    cfg.scf_type = "incore";
    double const rss0 = status_bytes("VmRSS");
    TimedRHF incore(mol, basis, engine, nullptr, nullptr, cfg);
    auto t0 = Clock::now();
    SCFResult const ri = incore.compute();
    double const t_incore = seconds(t0, Clock::now());
    double const peak = status_bytes("VmHWM") - rss0;
    double const store = static_cast<double>(incore.store_bytes());

    cfg.scf_type = "direct";
    TimedRHF direct(mol, basis, engine, nullptr, nullptr, cfg);
    t0 = Clock::now();
    SCFResult const rd = direct.compute();
    double const t_direct = seconds(t0, Clock::now());

    std::printf("  in-core: %.2f s, %d iterations, E = %.10f\n", t_incore, ri.iterations, ri.energy_total);
    std::printf("  direct:  %.2f s, %d iterations, E = %.10f (|E - in-core| %.1e)\n", t_direct,
                rd.iterations, rd.energy_total, std::abs(rd.energy_total - ri.energy_total));
    std::printf("  time per run, direct / in-core: %.2f\n", t_direct / t_incore);
    std::printf("  in-core peak memory / store size: %.2f (peak %.3f GB over the start, store %.3f GB)\n",
                peak / store, peak / 1e9, store / 1e9);
    std::printf("  Psi4 1.3.2 recorded: PK %.1f s (%.1f s start-up), direct %.1f s, peak %.2f GB, E = %.12f\n",
                kPsi4PkSeconds, kPsi4StartupSeconds, kPsi4DirectSeconds, kPsi4PeakGB, kPsi4Energy);
    std::printf("  nivra / Psi4: in-core / PK %.2f (without Psi4's start-up %.2f), direct / direct %.2f\n",
                t_incore / kPsi4PkSeconds, t_incore / (kPsi4PkSeconds - kPsi4StartupSeconds),
                t_direct / kPsi4DirectSeconds);
}

// All-staggered zig-zag CnH2n+2: C-C 1.54 A, C-H 1.09 A, tetrahedral angles, carbons in the
// xy plane (coordinates in bohr).
Molecule linear_alkane(int n) {
    double const a = 1.0 / units::bohr_to_angstrom;
    double const half = 109.4712206 / 2.0 * 3.14159265358979323846 / 180.0;
    double const dx = 1.54 * std::sin(half), dy = 1.54 * std::cos(half) / 2.0;
    Molecule m;
    std::vector<Eigen::Vector3d> carbons;
    for (int i = 0; i < n; ++i) carbons.emplace_back(i * dx, (i % 2 ? dy : -dy), 0.0);
    for (auto const& c : carbons) m.add_atom(6, c.x() * a, c.y() * a, c.z() * a);
    for (int i = 0; i < n; ++i) {
        Eigen::Vector3d const& c = carbons[i];
        double const s = c.y() > 0 ? 1.0 : -1.0;
        Eigen::Vector3d const h1(0.0, s * std::cos(half), std::sin(half)), h2(0.0, s * std::cos(half), -std::sin(half));
        for (Eigen::Vector3d const& h : {h1, h2}) {
            Eigen::Vector3d const p = c + 1.09 * h;
            m.add_atom(1, p.x() * a, p.y() * a, p.z() * a);
        }
        if (i == 0 || i == n - 1) {
            // The fourth tetrahedral direction: opposite the sum of the other three bonds.
            Eigen::Vector3d sum = h1 + h2;
            if (n > 1) sum += (carbons[i == 0 ? 1 : n - 2] - c).normalized();
            Eigen::Vector3d const dir = n > 1 ? Eigen::Vector3d(-sum.normalized()) : Eigen::Vector3d(0, -s, 0);
            Eigen::Vector3d const p = c + 1.09 * dir;
            m.add_atom(1, p.x() * a, p.y() * a, p.z() * a);
            if (n == 1) {
                Eigen::Vector3d const q = c + 1.09 * Eigen::Vector3d(-dir.x(), -dir.y(), dir.z());
                m.add_atom(1, q.x() * a, q.y() * a, q.z() * a);
            }
        }
    }
    return m;
}

// Psi4 1.3.2 on this machine, DF RHF of CnH2n+2/cc-pVDZ (whole process: wall time and peak
// resident memory; inputs tests/reference/alkane_ccpvdz_df_rhf.in), recorded per thread count.
struct AlkaneReference {
    int threads;
    int n;
    double seconds;
    double peak_mib;
};
constexpr AlkaneReference kPsi4Alkanes[] = {
    // 15 threads (psi4 -n 15), quiet machine (load average below 1). The issue that set the
    // goal recorded 7.4 s and 797 MiB at n = 10.
    {15, 2, 1.25, 115.0},
    {15, 4, 1.74, 177.0},
    {15, 6, 2.61, 310.0},
    {15, 8, 4.46, 518.0},
    {15, 10, 6.19, 797.0},
    // 2 threads (psi4 -n 2), load average 6-8 on the shared machine.
    {2, 2, 1.26, 104.0},
    {2, 4, 2.18, 162.0},
    {2, 6, 4.03, 292.0},
    {2, 8, 6.70, 494.0},
    {2, 10, 12.48, 777.0},
    // 1 thread (psi4 -n 1), load average 20-40: a figure that the load moves far less.
    {1, 2, 1.23, 103.0},
    {1, 4, 2.29, 161.0},
    {1, 6, 5.08, 290.0},
    {1, 8, 10.34, 493.0},
    {1, 10, 19.13, 763.0},
};
// Growth of Psi4's 15-thread time from 154 to 250 functions (n = 6 to 10) as measured for
// the issue that set the goal (our exponent no larger); the series above gives 1.8.
constexpr double kPsi4AlkaneGrowth15 = 2.3;

AlkaneReference const* psi4_alkane(int threads, int n) {
    for (AlkaneReference const& r : kPsi4Alkanes)
        if (r.threads == threads && r.n == n) return &r;
    return nullptr;
}

void density_fitted_alkanes(std::vector<int> const& sizes) {
    int const threads = omp_get_max_threads();
    std::printf("DF RHF CnH2n+2/cc-pVDZ (cc-pVDZ-JKFIT), %d threads; reference program: Psi4 1.3.2 "
                "recorded at %d threads%s\n",
                threads, threads, psi4_alkane(threads, 10) ? "" : " (none recorded at this count)");
    double prev_t = 0.0, prev_n = 0.0, prev_ref = 0.0;
    for (int n : sizes) {
        Molecule const mol = linear_alkane(n);
        BasisSet basis("cc-pVDZ", mol, "data/basis");
        auto engine = std::make_shared<IntegralEngine>(mol, basis);
        SCFConfig cfg;
        cfg.print_level = 0;
        cfg.use_df = true;
        auto t0 = Clock::now();
        SCFResult r;
        {
            std::ostringstream sink;  // the fitting step reports its progress
            std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
            RHF scf(mol, basis, engine, nullptr, nullptr, cfg);
            r = scf.compute();
            std::cout.rdbuf(old);
        }
        double const t = seconds(t0, Clock::now());
        double const nb = static_cast<double>(basis.n_basis_functions());
        double const peak = status_bytes("VmHWM") / 1048576.0;
        AlkaneReference const* ref = psi4_alkane(threads, n);
        std::printf("  n = %2d: %3.0f functions, %2d iterations, E = %.10f\n", n, nb, r.iterations, r.energy_total);
        std::printf("          time %.2f s", t);
        if (ref) std::printf(", reference %.2f s, ratio %.2f (goal <= 0.5)", ref->seconds, t / ref->seconds);
        std::printf("\n");
        if (prev_t > 0.0) {
            std::printf("          growth N^%.1f", std::log(t / prev_t) / std::log(nb / prev_n));
            if (ref && prev_ref > 0.0)
                std::printf(", reference N^%.1f (goal: ours no larger)",
                            std::log(ref->seconds / prev_ref) / std::log(nb / prev_n));
            std::printf("\n");
        }
        // The process peak so far: the sizes grow, so it belongs to this size.
        std::printf("          process peak %.0f MiB", peak);
        if (ref) std::printf(", reference %.0f MiB, ratio %.2f (goal <= 1.2)", ref->peak_mib, peak / ref->peak_mib);
        std::printf("\n");
        prev_t = t;
        prev_n = nb;
        prev_ref = ref ? ref->seconds : 0.0;
    }
    if (threads == 15) {
        AlkaneReference const* a = psi4_alkane(15, 6);
        AlkaneReference const* b = psi4_alkane(15, 10);
        std::printf("  reference growth at 15 threads from 154 to 250 functions: N^%.1f as the issue measured it, "
                    "N^%.1f from the series recorded here\n",
                    kPsi4AlkaneGrowth15, std::log(b->seconds / a->seconds) / std::log(250.0 / 154.0));
    }
}

// Psi4 1.3.2 on this machine, integral-direct RHF of CnH2n+2/cc-pVDZ (scf_type direct, whole
// process, run at load average 3-6; inputs, conditions and two runs on a crowded machine in
// tests/reference/alkane_ccpvdz_direct_rhf.in). Its direct mode converges a density-fitted
// guess first and ends with five direct builds.
double psi4_direct_alkane_seconds(int n, int threads) {
    if (threads == 4) {
        switch (n) {
            case 6: return 15.24;
            case 8: return 33.21;
            case 10: return 55.73;
            default: return 0.0;
        }
    }
    return 0.0;
}

struct DirectAlkaneTimes {
    double incore = 0.0, direct = 0.0;
    SCFResult incore_result, direct_result;
};

void direct_alkanes(std::vector<int> const& sizes, bool busy) {
    int const threads = omp_get_max_threads();
    std::printf("RHF CnH2n+2/cc-pVDZ, integral-direct vs in-core, %d threads%s\n", threads,
                busy ? "; each run quiet, then beside one busy process" : "");
    std::fflush(stdout);
    for (int n : sizes) {
        Molecule const mol = linear_alkane(n);
        BasisSet basis("cc-pVDZ", mol, "data/basis");
        auto engine = std::make_shared<IntegralEngine>(mol, basis);
        auto run = [&](char const* mode, SCFResult& out) {
            SCFConfig cfg;
            cfg.print_level = 0;
            cfg.scf_type = mode;
            auto t0 = Clock::now();
            {
                RHF scf(mol, basis, engine, nullptr, nullptr, cfg);
                out = scf.compute();
            }
            return seconds(t0, Clock::now());
        };
        auto both = [&] {
            DirectAlkaneTimes t;
            t.incore = run("incore", t.incore_result);
            t.direct = run("direct", t.direct_result);
            return t;
        };
        double const ref = psi4_direct_alkane_seconds(n, threads);
        auto report = [&](char const* when, DirectAlkaneTimes const& t) {
            std::printf("  n = %2d%s: %3zu functions, in-core %.2f s (%d iterations), direct %.2f s (%d iterations), "
                        "|dE| %.1e: direct / in-core %.2f (goal <= 1.5)",
                        n, when, basis.n_basis_functions(), t.incore, t.incore_result.iterations, t.direct,
                        t.direct_result.iterations,
                        std::abs(t.direct_result.energy_total - t.incore_result.energy_total), t.direct / t.incore);
            if (ref > 0.0)
                std::printf(", reference program direct %.2f s (%d threads): ratio %.2f (goal <= 0.5)", ref, threads,
                            t.direct / ref);
            std::printf("\n");
            std::fflush(stdout);
        };
        DirectAlkaneTimes const quiet = both();
        report(busy ? " quiet" : "", quiet);
        if (!busy) continue;
        DirectAlkaneTimes loaded;
        {
            test_support::BusyProcess spinner;
            if (!spinner.running()) {
                std::perror("bench: fork of the busy process failed");
                return;
            }
            ::usleep(200000);  // let the scheduler place the spinner before the clock starts
            loaded = both();
        }
        report(" busy ", loaded);
        std::printf("  n = %2d: beside one busy process / quiet: in-core %.2f, direct %.2f (goal <= 1.3)\n", n,
                    loaded.incore / quiet.incore, loaded.direct / quiet.direct);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "alkanes-direct") {
        std::vector<int> sizes;
        for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
        if (sizes.empty()) sizes = {6, 8, 10};
        direct_alkanes(sizes, busy);
        return 0;
    }
    if (busy) {
        std::string const basis_name = argc > 1 ? argv[1] : "cc-pVTZ";
        Molecule mol = ethylene();
        BasisSet basis(basis_name, mol, "data/basis");
        auto engine = std::make_shared<IntegralEngine>(mol, basis);
        SCFConfig cfg;
        cfg.print_level = 0;
        cfg.scf_type = "direct";
        std::string const label = "direct RHF, ethylene/" + basis_name;
        bench_support::quiet_and_loaded(label.c_str(), 3,
                                        [&] { RHF(mol, basis, engine, nullptr, nullptr, cfg).compute(); });
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "alkanes") {
        std::vector<int> sizes;
        for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
        if (sizes.empty()) sizes = {2, 4, 6, 8, 10};
        density_fitted_alkanes(sizes);
        return 0;
    }
    benzene_incore_vs_direct();
    if (argc > 1 && std::string(argv[1]) == "benzene") return 0;

    std::string const basis_name = argc > 1 ? argv[1] : "cc-pVTZ";
    int const max_threads = omp_get_max_threads();
    Molecule mol = ethylene();
    BasisSet basis(basis_name, mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    std::printf("ethylene/%s: %zu basis functions, %zu shells, up to %d threads\n",
                basis_name.c_str(), basis.n_basis_functions(), basis.n_shells(), max_threads);

    SCFConfig cfg;
    cfg.print_level = 0;
    cfg.scf_type = "direct";
    TimedRHF direct(mol, basis, engine, nullptr, nullptr, cfg);
    auto t0 = Clock::now();
    SCFResult res = direct.compute();
    double const direct_total = seconds(t0, Clock::now());
    double const direct_per_iter = direct.fock_seconds / direct.builds;

    // 1. Thread scaling of one full direct build.
    auto full_build = [&](int threads) {
        omp_set_num_threads(threads);
        double best = 1e300;
        for (int rep = 0; rep < 3; ++rep) {
            FockBuilder fb(engine, basis, direct.h(), direct.schwarz());
            Eigen::MatrixXd F, none;
            auto a = Clock::now();
            fb.compute(res.P_alpha, Eigen::MatrixXd(), F, none);
            best = std::min(best, seconds(a, Clock::now()));
        }
        return best;
    };
    int const many = std::min(15, max_threads);
    double const t1 = full_build(1);
    double const tn = full_build(many);
    omp_set_num_threads(max_threads);
    std::printf("direct Fock build speed-up, %d threads vs 1: %.2f\n", many, t1 / tn);

    // 2. In-core vs direct, Fock-build time per iteration.
    cfg.scf_type = "incore";
    TimedRHF incore(mol, basis, engine, nullptr, nullptr, cfg);
    t0 = Clock::now();
    incore.compute();
    double const incore_total = seconds(t0, Clock::now());
    double const incore_per_iter = incore.fock_seconds / incore.builds;
    std::printf("Fock build per iteration, in-core / direct: %.3f\n", incore_per_iter / direct_per_iter);
    std::printf("whole run, in-core / direct: %.3f\n", incore_total / direct_total);

    // 3. Symmetry: the same direct run on the aligned molecule with and without D2h.
    auto group = std::make_shared<PointGroup>(mol);
    group->detect();
    Molecule const& aligned = group->get_aligned_molecule();
    BasisSet sym_basis(basis_name, aligned, "data/basis");
    auto petite = std::make_shared<PetiteList>(sym_basis, *group);
    petite->build();
    auto sym_engine = std::make_shared<IntegralEngine>(aligned, sym_basis);
    cfg.scf_type = "direct";
    TimedRHF plain(aligned, sym_basis, sym_engine, nullptr, nullptr, cfg);
    t0 = Clock::now();
    SCFResult r_plain = plain.compute();
    double const plain_total = seconds(t0, Clock::now());
    TimedRHF sym(aligned, sym_basis, sym_engine, group, petite, cfg);
    t0 = Clock::now();
    SCFResult r_sym = sym.compute();
    double const sym_total = seconds(t0, Clock::now());
    std::printf("%s symmetry, whole direct run, without / with: %.2f (Fock builds: %.2f; |dE| %.1e)\n",
                group->get_symbol().c_str(), plain_total / sym_total,
                (plain.fock_seconds / plain.builds) / (sym.fock_seconds / sym.builds),
                std::abs(r_plain.energy_total - r_sym.energy_total));
    return 0;
}
