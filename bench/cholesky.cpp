// Pivoted Cholesky factorisation of the repulsion integrals of benzene/cc-pVDZ (114 basis
// functions) at threshold 1e-6.
//
// Prints
//   direct/tensor          integral-direct variant over the tensor variant on a ready tensor,
//   direct/(eri+tensor)    the same, with the n^4 integral tensor computed for the tensor variant,
//   direct 1thr/15thr      direct variant on one thread over fifteen (OpenMP and BLAS),
//   tensor 1thr/15thr      tensor variant on one thread over fifteen.
// Times are the best of a few repetitions. Only ratios are printed.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, the integral-direct factorisation on 15 threads, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).
//
// `bench_cholesky scf` (alone, so that the process peak belongs to the job): Cholesky RHF of
// benzene/cc-pVDZ at the SCF's default threshold, its time, factor size and the process peak
// memory beside the reference program's recorded peak on the same job.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/scf/rhf.hpp"

#include "bench_support.hpp"
#include "memory_support.hpp"

extern "C" void openblas_set_num_threads(int);

namespace {

volatile double g_sink = 0.0;

void set_threads(int t) {
    omp_set_num_threads(t);
    openblas_set_num_threads(t);
}

double best_seconds(std::function<double()> const& f, int threads, int reps) {
    set_threads(threads);
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        auto const t0 = std::chrono::steady_clock::now();
        g_sink = g_sink + f();
        auto const t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

using bench_support::benzene;

// Psi4 1.3.2 on this machine, benzene/cc-pVDZ, scf_type cd (recorded).
constexpr double kPeerCholeskyRhfMiB = 280.0;

int cholesky_scf() {
    nivra::Molecule const mol = benzene();
    nivra::BasisSet const basis("cc-pVDZ", mol, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    nivra::SCFConfig cfg;
    cfg.print_level = 0;
    cfg.eri_method = "cholesky";
    auto const t0 = std::chrono::steady_clock::now();
    nivra::SCFResult const r = nivra::RHF(mol, basis, engine, nullptr, nullptr, cfg).compute();
    double const t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("Cholesky RHF benzene/cc-pVDZ (n = %zu), threshold %.0e, %d threads\n", basis.n_basis_functions(),
                cfg.cholesky_threshold, omp_get_max_threads());
    std::printf("  E = %.10f, %ld vectors (%.0f MiB), %.2f s\n", r.energy_total, static_cast<long>(r.L_mat.cols()),
                static_cast<double>(r.L_mat.size()) * 8.0 / 1048576.0, t);
    bench_memory::print_peak("Cholesky RHF", kPeerCholeskyRhfMiB);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "scf") return cholesky_scf();
    bool const busy = bench_support::take_busy_flag(argc, argv);
    nivra::Molecule const mol = benzene();
    nivra::BasisSet const basis("cc-pVDZ", mol, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    double const threshold = 1e-6;
    int const many = 15;

    auto direct = [&] {
        nivra::integrals::CholeskyERI c(basis, engine);
        c.set_threshold(threshold);
        c.compute();
        return static_cast<double>(c.n_vectors());
    };
    Eigen::Tensor<double, 4> const* eri = nullptr;
    auto tensor = [&] {
        nivra::integrals::CholeskyERI c(threshold);
        c.set_print_level(0);
        c.decompose(*eri);
        return static_cast<double>(c.n_vectors());
    };

    set_threads(many);
    if (busy) {
        bench_support::quiet_and_loaded("direct Cholesky, benzene/cc-pVDZ", 3, [&] { g_sink = g_sink + direct(); });
        return 0;
    }
    auto const t0 = std::chrono::steady_clock::now();
    eri = &engine->compute_eri();
    double const t_eri = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    double const direct_many = best_seconds(direct, many, 3);
    double const tensor_many = best_seconds(tensor, many, 3);
    double const direct_one = best_seconds(direct, 1, 1);
    double const tensor_one = best_seconds(tensor, 1, 1);

    std::printf("cholesky benzene/cc-pVDZ (n = %zu), threshold 1e-6\n", basis.n_basis_functions());
    std::printf("  direct/tensor          %.2f\n", direct_many / tensor_many);
    std::printf("  direct/(eri+tensor)    %.2f\n", direct_many / (t_eri + tensor_many));
    std::printf("  direct 1thr/%dthr      %.2f\n", many, direct_one / direct_many);
    std::printf("  tensor 1thr/%dthr      %.2f\n", many, tensor_one / tensor_many);
    return 0;
}
