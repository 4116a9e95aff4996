#include "foundation/detail/thread_policy.hpp"

#include <dirent.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace nivra {
namespace utils {

namespace {

// CPU time in clock ticks: the whole machine's (busy and total, all cores) and this
// process's own (every thread, spinning ones included, so our own team never counts as
// someone else's load).
struct CpuSample {
    double total = 0.0, busy = 0.0, own = 0.0;
    bool ok = false;
};

CpuSample read_cpu_sample() {
    CpuSample s;
    if (std::FILE* f = std::fopen("/proc/stat", "r")) {
        unsigned long long v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int const got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                                    &v[4], &v[5], &v[6], &v[7]);
        std::fclose(f);
        if (got >= 4) {
            double total = 0.0;
            for (int k = 0; k < 8; ++k) total += static_cast<double>(v[k]);
            s.total = total;
            s.busy = total - static_cast<double>(v[3]) - static_cast<double>(v[4]);
            s.ok = true;
        }
    }
    if (!s.ok) return s;
    s.ok = false;
    if (std::FILE* f = std::fopen("/proc/self/stat", "r")) {
        char buf[1024];
        std::size_t const n = std::fread(buf, 1, sizeof(buf) - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // The command name may hold spaces and parentheses: fields are counted from the last ')'.
        if (char const* p = std::strrchr(buf, ')')) {
            unsigned long long utime = 0, stime = 0;
            if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2) {
                s.own = static_cast<double>(utime) + static_cast<double>(stime);
                s.ok = true;
            }
        }
    }
    return s;
}

int online_cores() {
    long const n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : std::max(1, omp_get_num_procs());
}

// Others' busy cores to whole cores taken: a quarter core of background noise takes none,
// a spinning process (even one our own threads squeezed to 0.8 of a core) takes one.
int cores_taken(double others) { return others <= 0.25 ? 0 : static_cast<int>(std::ceil(others - 0.25)); }

// Before any interval has passed: the run queue of the moment (/proc/loadavg's running
// count, which includes the reading thread) less this process's own running threads.
int snapshot_free_cores(int cores) {
    int running = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        double a, b, c;
        int r = 0, t = 0;
        if (std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &r, &t) == 5) running = r;
        std::fclose(f);
    }
    if (running < 0) return cores;
    int own = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string const path = std::string("/proc/self/task/") + e->d_name + "/stat";
            if (std::FILE* f = std::fopen(path.c_str(), "r")) {
                char buf[512];
                std::size_t const n = std::fread(buf, 1, sizeof(buf) - 1, f);
                std::fclose(f);
                buf[n] = '\0';
                char const* p = std::strrchr(buf, ')');
                if (p && p[1] == ' ' && p[2] == 'R') ++own;
            }
        }
        ::closedir(d);
    }
    own = std::max(own, 1);  // the reading thread is running, whatever its file said
    return std::max(1, cores - std::max(0, running - own));
}

// Read on every call (a getenv is cheap beside a parallel region), so a program may
// switch it while running.
bool follow_load() {
    char const* v = std::getenv("NIVRA_FOLLOW_LOAD");
    return !(v != nullptr && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 || std::strcmp(v, "false") == 0));
}

struct LoadMonitor {
    std::mutex lock;
    CpuSample last;
    std::chrono::steady_clock::time_point last_time;
    std::atomic<int> free{0};  // 0: no estimate yet
};

LoadMonitor& monitor() {
    static LoadMonitor m;
    return m;
}

constexpr double kSampleInterval = 0.5;  // seconds between reads of /proc

// The outermost SteadyTeam's ceiling on this thread (0 outside any).
thread_local int steady_cap = 0;
thread_local int steady_depth = 0;

}  // namespace

int free_cores() {
    int const cores = online_cores();
    if (!follow_load()) return cores;
    LoadMonitor& m = monitor();
    int const cached = m.free.load(std::memory_order_relaxed);
    // Another thread is refreshing: its figure, or the previous one, is as good as ours.
    std::unique_lock<std::mutex> guard(m.lock, std::try_to_lock);
    if (!guard.owns_lock()) return cached > 0 ? cached : cores;
    auto const now = std::chrono::steady_clock::now();
    if (cached > 0 && std::chrono::duration<double>(now - m.last_time).count() < kSampleInterval) return cached;
    CpuSample const s = read_cpu_sample();
    int result = cores;
    if (!s.ok) {
        result = cores;
    } else if (!m.last.ok) {
        result = snapshot_free_cores(cores);
    } else {
        double const dt = s.total - m.last.total;
        if (dt <= 0.0) {
            result = cached > 0 ? cached : cores;
        } else {
            double const others = std::max(0.0, (s.busy - m.last.busy) - (s.own - m.last.own)) / dt * cores;
            result = std::max(1, cores - cores_taken(others));
        }
    }
    if (s.ok) {
        m.last = s;
        m.last_time = now;
    }
    m.free.store(result, std::memory_order_relaxed);
    return result;
}

int thread_budget() {
    int const cap = steady_depth > 0 ? steady_cap : omp_get_max_threads();
    return std::max(1, std::min(cap, free_cores()));
}

int team_size(double work) {
    double const t = std::floor(work / 2e5);
    if (!(t >= 1.0)) return 1;
    int const budget = thread_budget();
    return t >= budget ? budget : static_cast<int>(t);
}

int long_loop_team(double work) {
    double const t = std::floor(work / 2e5);
    if (!(t >= 1.0)) return 1;
    int const cap = std::max(1, steady_depth > 0 ? steady_cap : omp_get_max_threads());
    return t >= cap ? cap : static_cast<int>(t);
}

SteadyTeam::SteadyTeam() : saved_(omp_get_max_threads()) {
    if (steady_depth == 0) steady_cap = saved_;
    ++steady_depth;
    omp_set_num_threads(thread_budget());
}

SteadyTeam::~SteadyTeam() {
    omp_set_num_threads(saved_);
    if (--steady_depth == 0) steady_cap = 0;
}

void SteadyTeam::refresh() { omp_set_num_threads(thread_budget()); }

}  // namespace utils
}  // namespace nivra
