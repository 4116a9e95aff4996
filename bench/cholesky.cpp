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

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>

#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/integral_engine.hpp"

#include "bench_support.hpp"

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

}  // namespace

int main(int argc, char** argv) {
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
