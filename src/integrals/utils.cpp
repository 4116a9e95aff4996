#include "nivra/integrals/utils.hpp"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/detail/orbital_rotation.hpp"

// Weak references: the library links and runs with OpenBLAS, MKL, or a BLAS that has
// neither entry point; a symbol that is absent at run time resolves to null.
extern "C" {
void openblas_set_num_threads(int) __attribute__((weak));
void mkl_set_num_threads(int) __attribute__((weak));
}

namespace nivra {
namespace utils {

Eigen::MatrixXd matrix_exponential(Eigen::MatrixXd const& A) { return foundation::matrix_exponential(A); }

void set_zero(Eigen::Tensor<double, 4>& T) { T.setZero(); }

int auto_tune_thread_count(int size, unsigned hardware_threads) {
    int const half = static_cast<int>(hardware_threads / 2);
    int t;
    if (size < 20)
        t = 1;
    else if (size < 50)
        t = std::max(half - 2, 2);
    else
        t = half;
    // A machine reporting one hardware thread (or none) still runs on one thread.
    return std::max(t, 1);
}

void auto_tune_hardware(int size, bool /*flag*/) {
    int const t = auto_tune_thread_count(size, std::thread::hardware_concurrency());

    omp_set_dynamic(0);
    omp_set_num_threads(t);
    if (openblas_set_num_threads) openblas_set_num_threads(t);
    if (mkl_set_num_threads) mkl_set_num_threads(t);

    std::cout << "  [HPC Monitor] C++ Native Auto-Tuning Activated:\n"
              << "    - Target Physical Cores   : " << t << " Threads\n"
              << "    - OpenMP & BLAS Sync      : Natively Locked (No Thread Explosion)\n"
              << std::string(73, '=') << "\n";
}

double available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    double kb = 0.0;
    while (meminfo >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024.0;
    long const pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(pages) * static_cast<double>(page);
}

std::string resolved_file_path(std::string const& target) {
    // Follow the final component through every link, so that a replacement lands on the
    // file the link names and the link itself survives. A dangling link resolves to the
    // path it names (the file is created there). Loops end after 40 hops, as the kernel's.
    std::string path = target;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t const len = ::readlink(path.c_str(), buf.data(), buf.size());
        if (len < 0 || static_cast<std::size_t>(len) >= buf.size()) return path;
        std::string const link(buf.data(), static_cast<std::size_t>(len));
        if (!link.empty() && link[0] == '/') {
            path = link;
        } else {
            std::size_t const slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
        }
    }
    return path;
}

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

std::string temporary_file_beside(std::string const& target) {
    std::string const file = resolved_file_path(target);
    std::size_t const slash = file.rfind('/');
    std::string const dir = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    // The temporary's name must fit where the target's did: a target name near the
    // 255-byte limit is shortened (never below a few bytes) to leave room for the suffix.
    constexpr std::size_t kNameMax = 255, kSuffix = 5 + 16;  // ".tmp-" + 16 hex digits
    if (base.size() + kSuffix > kNameMax) base.resize(kNameMax - kSuffix);

    // Names are unique per call (two threads saving to one path each get their own), and
    // created exclusively, so a name another writer took is never shared.
    static std::atomic<unsigned long long> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^
                                     (static_cast<unsigned long long>(::getpid()) << 32)};
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned long long const tag = rng() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", tag);
        std::string const name = dir + base + ".tmp-" + hex;
        // Mode 0666 less the umask, like any new file; an existing target keeps its mode.
        int const fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::string();
        }
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            (void)::fchmod(fd, st.st_mode & 07777);
        ::close(fd);
        return name;
    }
    return std::string();
}

bool replaceable_by_rename(std::string const& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return true;
    return S_ISREG(st.st_mode);
}

bool replace_by_rename(std::string const& temporary, std::string const& target) {
    return std::rename(temporary.c_str(), resolved_file_path(target).c_str()) == 0;
}

std::string number_text(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace utils
}  // namespace nivra
