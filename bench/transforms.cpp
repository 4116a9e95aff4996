// Four-index transforms at nbf = 100: the contraction-layer transforms against
// plain quarter-transformation loops (both on all threads), and all threads
// against one. Prints ratios only.
//
//   bench_transforms [--busy] [nbf] [threads]     (defaults 100 and the OpenMP maximum)
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, transform_ovov, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <random>

#include "bench_support.hpp"
#include "nivra/integrals/eri_transformer.hpp"

// Times three library transforms on one random four-index array and sets each against hand-written
// quarter loops that serve as the baseline. main builds the array and the coefficient blocks once,
// and a table of cases binds them by reference into a pair of callables per transform. Each case
// passes through the timer three times: library on all threads, loops on all threads, library on
// one thread. The thread count is global state, so it has to be set before each group of timings.
extern "C" void openblas_set_num_threads(int);

using nivra::integrals::ERITransformer;
using Tensor4 = Eigen::Tensor<double, 4>;
using Eigen::MatrixXd;

namespace {

// OpenBLAS takes its thread count through its own call, so both settings change together;
// otherwise a one-thread timing could still run threaded BLAS calls.
void set_threads(int n) {
    omp_set_num_threads(n);
    openblas_set_num_threads(n);
}

// Returns the shortest of the runs, which discards time lost to other activity on the machine. The
// tensor a callable returns is built and destroyed inside the timed span, so allocation counts
// too.
double seconds(std::function<void()> const& f, int repeats = 2) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// Same work as transform_custom, done with straightforward loops (parallel over
// the slow output indices, innermost sum over the AO index).
Tensor4 naive_quarters(Tensor4 const& eri, MatrixXd const& C1, MatrixXd const& C2,
                       MatrixXd const& C3, MatrixXd const& C4) {
    // One extent stands for all four axes, so eri must have equal dimensions and every coefficient
    // matrix must have n rows.
    long const n = eri.dimension(0);
    long const n1 = C1.cols(), n2 = C2.cols(), n3 = C3.cols(), n4 = C4.cols();
    // Transforming one index at a time keeps each step at five nested loops. With n = 100, n1 = 10
    // and n2 = 90, this step takes 10 * 100^4 = 1e9 multiply-adds and the next 10 * 90 * 100^3 =
    // 9e8.
    Tensor4 t1(n1, n, n, n);
#pragma omp parallel for collapse(2) schedule(static)
    // Each (d, c) pair writes its own slab of t1, so the threads need no locking.
    for (long d = 0; d < n; ++d)
        for (long c = 0; c < n; ++c)
            for (long b = 0; b < n; ++b)
                for (long p = 0; p < n1; ++p) {
                    double s = 0.0;
                    // The summed index comes first in both operands, so this column-major sum
                    // reads consecutive elements; the later quarters stride through their tensor.
                    for (long a = 0; a < n; ++a) s += C1(a, p) * eri(a, b, c, d);
                    t1(p, b, c, d) = s;
                }
    Tensor4 t2(n1, n2, n, n);
#pragma omp parallel for collapse(2) schedule(static)
    for (long d = 0; d < n; ++d)
        for (long c = 0; c < n; ++c)
            for (long q = 0; q < n2; ++q)
                for (long p = 0; p < n1; ++p) {
                    double s = 0.0;
                    for (long b = 0; b < n; ++b) s += C2(b, q) * t1(p, b, c, d);
                    t2(p, q, c, d) = s;
                }
    Tensor4 t3(n1, n2, n3, n);
#pragma omp parallel for collapse(2) schedule(static)
    for (long d = 0; d < n; ++d)
        for (long r = 0; r < n3; ++r)
            for (long q = 0; q < n2; ++q)
                for (long p = 0; p < n1; ++p) {
                    double s = 0.0;
                    for (long c = 0; c < n; ++c) s += C3(c, r) * t2(p, q, c, d);
                    t3(p, q, r, d) = s;
                }
    Tensor4 out(n1, n2, n3, n4);
#pragma omp parallel for collapse(2) schedule(static)
    for (long s4 = 0; s4 < n4; ++s4)
        for (long r = 0; r < n3; ++r)
            for (long q = 0; q < n2; ++q)
                for (long p = 0; p < n1; ++p) {
                    double s = 0.0;
                    for (long d = 0; d < n; ++d) s += C4(d, s4) * t3(p, q, r, d);
                    out(p, q, r, s4) = s;
                }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    int const nbf = argc > 1 ? std::atoi(argv[1]) : 100;
    int const threads = argc > 2 ? std::atoi(argv[2]) : omp_get_max_threads();
    // For nbf = 100 this gives no = 10, nv = 90 and nvv = 60; for nbf = 5 the integer division
    // yields 0 and the lower bound lifts no to 1.
    int const no = std::max(1, nbf / 10), nv = nbf - no, nvv = std::max(1, (3 * nbf) / 5);

    // The fixed seed gives every run with the same nbf the same input.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Tensor4 eri(nbf, nbf, nbf, nbf);
    for (Eigen::Index k = 0; k < eri.size(); ++k) eri.data()[k] = u(rng);
    MatrixXd C(nbf, nbf);
    for (Eigen::Index k = 0; k < C.size(); ++k) C.data()[k] = u(rng);
    // Co and Cv split the columns of C between them, while Cvv repeats the last nvv columns, which
    // for nbf = 100 are 60 of the 90 in Cv.
    MatrixXd Co = C.leftCols(no), Cv = C.rightCols(nv), Cvv = C.rightCols(nvv);

    std::printf("bench_transforms: nbf %d, %d threads\n", nbf, threads);
    struct Case {
        char const* name;
        std::function<Tensor4()> layer;
        std::function<Tensor4()> naive;
    };
    Case cases[] = {
        {"transform_ovov (no = nbf/10)",
         [&] { return ERITransformer::transform_ovov(eri, Co, Cv, nbf, no, nv, false, ""); },
         [&] { return naive_quarters(eri, Co, Cv, Co, Cv); }},
        {"transform_oovv_blocked, one run",
         [&] {
             // A single run on each side spans all no and all nv columns, so the result sits under
             // key 0 and the quarter loops of the first case serve as baseline again.
             auto m = ERITransformer::transform_oovv_blocked(eri, Co, Cv, {{0, 0, no}}, {{0, 0, nv}}, nbf);
             return m.at(0);
         },
         [&] { return naive_quarters(eri, Co, Cv, Co, Cv); }},
        {"transform_vvvv (nv = 3 nbf/5)",
         [&] { return ERITransformer::transform_vvvv(eri, Cvv, nbf, nvv, false, ""); },
         [&] { return naive_quarters(eri, Cvv, Cvv, Cvv, Cvv); }},
    };
    if (busy) {
        set_threads(threads);
        std::ostringstream sink;
        std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
        bench_support::quiet_and_loaded(cases[0].name, 3, [&] { cases[0].layer(); });
        std::cout.rdbuf(saved);
        return 0;
    }
    for (auto const& c : cases) {
        // The previous case ended on one thread, so the full count is set again here.
        set_threads(threads);
        // Silence the statistics lines of the blocked transform.
        std::ostringstream sink;
        std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
        double const t_layer = seconds([&] { c.layer(); });
        double const t_naive = seconds([&] { c.naive(); }, 1);
        set_threads(1);
        double const t_one = seconds([&] { c.layer(); }, 1);
        // cout must get its own buffer back before sink is destroyed at the end of this pass. The
        // printf lines go through C stdio and are not caught by the redirection.
        std::cout.rdbuf(saved);
        // Both ratios divide by the all-thread library time: 0.5 s against 5 s for the loops and 2
        // s on one thread prints 10.0x and 4.0x.
        std::printf("%-34s layer vs naive loops: %6.1fx faster; %d vs 1 threads: %5.1fx\n", c.name,
                    t_naive / t_layer, threads, t_one / t_layer);
    }
    return 0;
}
