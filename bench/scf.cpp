// SCF benchmarks, printed as ratios:
//   0. benzene/cc-pVDZ RHF, in-core and direct: time per run and its ratio,
//      iteration counts, the energy difference, the in-core peak memory over
//      the size of the integral store, and Psi4 1.3.2's recorded times on the
//      same machine side by side;
//   1. direct Fock build (full build, converged density) with 15 threads vs 1;
//   2. Fock-build time per SCF iteration, in-core vs direct;
//   3. whole RHF run with D2h symmetry vs without.
// Usage: bench_scf [basis]   (default cc-pVTZ; ethylene for 1-3)
//        bench_scf benzene   (part 0 only)
// The machine is shared: wall-clock figures move with its load.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <omp.h>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/fock_builder.hpp"
#include "nivra/scf/incore_store.hpp"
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

}  // namespace

int main(int argc, char** argv) {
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
