#pragma once
// Helpers shared by the benchmarks: wall-clock timing and the molecules of the
// tests (the same geometries, so timings and test numbers refer to one system).

#include <algorithm>
#include <chrono>

#include "../tests/common/test_support.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;
using test_support::benzene;
using test_support::ethylene;
using test_support::water_c2v_y;

// Seconds from a to b.
inline double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Best wall-clock time of reps calls of f.
template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        f();
        auto t1 = Clock::now();
        best = std::min(best, seconds(t0, t1));
    }
    return best;
}

}  // namespace bench_support
