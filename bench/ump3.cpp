// UMP3 contraction kernels at o = 10 occupied and v = 60 virtual orbitals.
//
// For each kernel it prints
//   kernel/GEMM    time of the kernel over the time of its dense product(s) alone
//                  on ready-made matrices of the same sizes (both at all threads):
//                  what the views, swapped copies and the reduction cost on top;
//   1thr/allthr    kernel time on one thread over kernel time on all threads.
// Times are the best of several repetitions. Only ratios are printed.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, contract_ladder_pp on all threads, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

#include <Eigen/Dense>

#include "bench_support.hpp"
#include "nivra/mp2/ump3.hpp"

using Tensor4 = Eigen::Tensor<double, 4>;
using Eigen::MatrixXd;
namespace kernels = nivra::kernels;

namespace {

volatile double g_sink = 0.0;  // keeps results alive

Tensor4 random_tensor(long a, long b, long c, long d, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Tensor4 t(a, b, c, d);
    for (long n = 0; n < t.size(); ++n) t.data()[n] = dist(rng);
    return t;
}

MatrixXd random_matrix(long rows, long cols, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    MatrixXd m(rows, cols);
    for (long n = 0; n < m.size(); ++n) m.data()[n] = dist(rng);
    return m;
}

double best_seconds(const std::function<double()>& f, int threads, int reps) {
    omp_set_num_threads(threads);
    g_sink = g_sink + f();  // warm-up: first touch, BLAS thread start
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        g_sink = g_sink + f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// One product of the given sizes, written into a preallocated result.
std::function<double()> gemm(const MatrixXd& a, const MatrixXd& b, MatrixXd& c, bool transpose_a) {
    return [&a, &b, &c, transpose_a] {
        if (transpose_a)
            c.noalias() = a.transpose() * b;
        else
            c.noalias() = a * b;
        return c(0, 0);
    };
}

void report(const char* name, const std::function<double()>& kernel,
            const std::function<double()>& products, int all, int reps) {
    const double t_kernel = best_seconds(kernel, all, reps);
    const double t_gemm = best_seconds(products, all, reps);
    const double t_one = best_seconds(kernel, 1, reps);
    std::printf("%-30s kernel/GEMM %6.2f   1thr/allthr %6.2f\n", name, t_kernel / t_gemm,
                t_one / t_kernel);
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    const long o = 10, v = 60;
    const int all = omp_get_max_threads();
    const int reps = 5;
    std::mt19937_64 rng(2024);

    std::printf("UMP3 kernels, o = %ld, v = %ld, all = %d threads\n", o, v, all);

    const Tensor4 T = random_tensor(o, o, v, v, rng);
    const long p = o * o, q = v * v, m = o * v;
    if (busy) {
        const Tensor4 V = random_tensor(v, v, v, v, rng);
        bench_support::quiet_and_loaded("contract_ladder_pp (10 calls)", 3, [&] {
            for (int r = 0; r < 10; ++r) g_sink = g_sink + kernels::contract_ladder_pp(T, V, 0.125);
        });
        return 0;
    }

    {
        const Tensor4 V = random_tensor(v, v, v, v, rng);
        const MatrixXd A = random_matrix(p, q, rng), B = random_matrix(q, q, rng);
        MatrixXd C(p, q);
        report("contract_ladder_pp", [&] { return kernels::contract_ladder_pp(T, V, 0.125); },
               gemm(A, B, C, false), all, reps);
    }
    {
        const Tensor4 W = random_tensor(o, o, o, o, rng);
        const MatrixXd A = random_matrix(p, p, rng), B = random_matrix(p, q, rng);
        MatrixXd C(p, q);
        report("contract_ladder_hh", [&] { return kernels::contract_ladder_hh(T, W, 0.125); },
               gemm(A, B, C, true), all, reps);
    }
    {
        const Tensor4 X = random_tensor(o, v, o, v, rng);
        const MatrixXd A = random_matrix(m, m, rng), B = random_matrix(m, m, rng);
        MatrixXd C(m, m);
        report("contract_ring_ph", [&] { return kernels::contract_ring_ph(T, X, 1.0); },
               gemm(A, B, C, false), all, reps);
    }
    {
        // X5 of amplitude shape (o,o,v,v): r = c = o*v, as for a ring between two
        // spin blocks; two products of (ov) x (ov) matrices.
        const Tensor4 X1 = random_tensor(o, o, v, v, rng), X2 = random_tensor(o, o, v, v, rng),
                      X3 = random_tensor(o, v, o, v, rng), X4 = random_tensor(o, o, v, v, rng),
                      X5 = random_tensor(o, o, v, v, rng);
        const MatrixXd A1 = random_matrix(m, m, rng), B1 = random_matrix(m, m, rng),
                       A2 = random_matrix(m, m, rng), B2 = random_matrix(m, m, rng);
        MatrixXd C(m, m);
        auto both = [&] {
            C.noalias() = -(A1 * B1);
            C.noalias() += A2 * B2;
            return C(0, 0);
        };
        report("contract_ring_mixed_exchange",
               [&] { return kernels::contract_ring_mixed_exchange(X1, X2, X3, X4, X5, 1.0); },
               both, all, reps);
    }
    return 0;
}
