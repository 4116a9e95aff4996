// Open-shell SCF benchmarks on the ethylene cation (8 alpha, 7 beta electrons),
// printed as ratios:
//   1. Fock-build time per iteration, UHF (cation) / RHF (neutral), direct mode;
//   2. whole UHF run, Cholesky / direct and in-core / direct;
//   3. whole run, ROHF / UHF (both direct);
//   4. one full open-shell direct build, 15 threads vs 1.
// Usage: bench_open_shell [--busy] [basis]   (default cc-pVDZ)
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, the whole direct UHF run of the cation, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <omp.h>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/scf/fock_builder.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/rohf.hpp"
#include "nivra/scf/uhf.hpp"

#include "bench_support.hpp"

using namespace nivra;
using bench_support::Clock;
using bench_support::ethylene;
using bench_support::seconds;

namespace {

// Times every Fock build of a run.
template <class Base>
struct Timed : Base {
    using Base::Base;
    double fock_seconds = 0.0;
    int builds = 0;
    double total = 0.0;
    void build_fock_matrix() override {
        auto t0 = Clock::now();
        Base::build_fock_matrix();
        fock_seconds += seconds(t0, Clock::now());
        ++builds;
    }
    SCFResult run() {
        auto t0 = Clock::now();
        SCFResult r = this->compute();
        total = seconds(t0, Clock::now());
        return r;
    }
    double per_build() const { return fock_seconds / std::max(builds, 1); }
    Eigen::MatrixXd const& h() const { return this->H_core; }
    Eigen::MatrixXd const& schwarz() const { return this->Q_schwarz; }
};

SCFConfig mode(char const* m) {
    SCFConfig c;
    c.print_level = 0;
    c.scf_type = std::string(m) == "incore" ? "incore" : "direct";
    if (std::string(m) == "cholesky") c.eri_method = "cholesky";
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    std::string const basis_name = argc > 1 ? argv[1] : "cc-pVDZ";
    int const max_threads = omp_get_max_threads();
    Molecule const neutral = ethylene();
    Molecule cation = ethylene();
    cation.set_charge(1);
    cation.set_multiplicity(2);
    BasisSet basis(basis_name, cation, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(cation, basis);
    std::printf("ethylene cation/%s: %zu basis functions, up to %d threads\n", basis_name.c_str(),
                basis.n_basis_functions(), max_threads);

    if (busy) {
        std::string const label = "direct UHF, ethylene cation/" + basis_name;
        bench_support::quiet_and_loaded(label.c_str(), 3, [&] {
            Timed<UHF> u(cation, basis, engine, nullptr, nullptr, 8, 7, mode("direct"));
            u.run();
        });
        return 0;
    }

    Timed<RHF> rhf(neutral, basis, engine, nullptr, nullptr, mode("direct"));
    rhf.run();
    Timed<UHF> uhf(cation, basis, engine, nullptr, nullptr, 8, 7, mode("direct"));
    SCFResult const u = uhf.run();
    std::printf("direct Fock build per iteration, UHF / RHF: %.2f\n", uhf.per_build() / rhf.per_build());

    Timed<UHF> chol(cation, basis, engine, nullptr, nullptr, 8, 7, mode("cholesky"));
    chol.run();
    Timed<UHF> incore(cation, basis, engine, nullptr, nullptr, 8, 7, mode("incore"));
    incore.run();
    std::printf("whole UHF run, Cholesky / direct: %.2f, in-core / direct: %.2f (iterations %d, %d, %d)\n",
                chol.total / uhf.total, incore.total / uhf.total, chol.builds, incore.builds,
                uhf.builds);

    Timed<ROHF> rohf(cation, basis, engine, nullptr, nullptr, 8, 7, mode("direct"));
    rohf.run();
    std::printf("whole run, ROHF / UHF: %.2f (iterations %d / %d)\n", rohf.total / uhf.total,
                rohf.builds, uhf.builds);

    auto full_build = [&](int threads) {
        omp_set_num_threads(threads);
        double best = 1e300;
        for (int rep = 0; rep < 3; ++rep) {
            FockBuilder fb(engine, basis, uhf.h(), uhf.schwarz());
            Eigen::MatrixXd Fa, Fb;
            auto a = Clock::now();
            fb.compute(u.P_alpha, u.P_beta, Fa, Fb);
            best = std::min(best, seconds(a, Clock::now()));
        }
        return best;
    };
    int const many = std::min(15, max_threads);
    double const t1 = full_build(1);
    double const tn = full_build(many);
    omp_set_num_threads(max_threads);
    std::printf("open-shell direct Fock build speed-up, %d threads vs 1: %.2f\n", many, t1 / tn);
    return 0;
}
