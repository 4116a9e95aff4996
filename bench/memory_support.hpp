#pragma once
// Resident-memory figures of this process, for the benchmarks that print their peak beside
// the reference program's recorded peak on the same job.

#include <cstdio>
#include <fstream>
#include <string>

namespace bench_memory {

// A field of /proc/self/status in MiB: "VmRSS" (now) or "VmHWM" (the peak so far).
inline double status_mib(char const* key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    while (in >> k) {
        if (k == std::string(key) + ":") {
            double kb = 0;
            in >> kb;
            return kb / 1024.0;
        }
        std::getline(in, k);
    }
    return 0.0;
}

inline double peak_mib() { return status_mib("VmHWM"); }

// One line: our whole-process peak, the peer's recorded peak and their ratio.
inline void print_peak(char const* job, double peer_mib) {
    double const ours = peak_mib();
    std::printf("  peak memory %s: %.0f MiB, reference program %.0f MiB, ratio %.2f (goal <= 1.20)\n", job,
                ours, peer_mib, ours / peer_mib);
}

}  // namespace bench_memory
