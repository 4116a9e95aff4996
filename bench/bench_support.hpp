#pragma once
// Helpers shared by the benchmarks: wall-clock timing and the molecules of the
// tests (the same geometries, so timings and test numbers refer to one system).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/common/busy_process.hpp"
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

// The loaded comparison: a bench run with the argument --busy (anywhere on the command
// line) or with NIVRA_BENCH_BUSY=1 in the environment also times its main job beside one
// process that keeps one core busy, and prints both times and their ratio. The flag is
// taken out of argv so that the positional arguments keep their places.
inline bool take_busy_flag(int& argc, char** argv) {
    bool busy = false;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--busy") == 0)
            busy = true;
        else
            argv[out++] = argv[i];
    }
    argc = out;
    argv[argc] = nullptr;
    char const* env = std::getenv("NIVRA_BENCH_BUSY");
    if (env != nullptr && *env != '\0' && std::strcmp(env, "0") != 0) busy = true;
    return busy;
}

// Times f quiet, then beside one busy process, best of reps each, and prints
// "<label>: quiet X s, beside one busy process Y s: ratio Y/X (goal <= 1.3)".
// Returns the ratio (0 when the busy process could not be started).
template <class F>
double quiet_and_loaded(char const* label, int reps, F&& f) {
    double const quiet = best_seconds(reps, f);
    double loaded = 0.0;
    {
        test_support::BusyProcess busy;
        if (!busy.running()) {
            std::perror("bench: fork of the busy process failed");
            return 0.0;
        }
        // Give the scheduler a moment to place the spinner before the clock starts.
        ::usleep(200000);
        loaded = best_seconds(reps, f);
    }
    double const ratio = loaded / quiet;
    std::printf("%s: quiet %.3f s, beside one busy process %.3f s: ratio %.2f (goal <= 1.3)\n", label, quiet,
                loaded, ratio);
    std::fflush(stdout);
    return ratio;
}

}  // namespace bench_support
