#include "nivra/integrals/utils.hpp"

#include "foundation/detail/memory.hpp"
#include "foundation/detail/orbital_rotation.hpp"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>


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

// Weak references: the library links and runs with OpenBLAS, MKL, or a BLAS that has
// neither entry point; a symbol that is absent at run time resolves to null.
extern "C" {
void openblas_set_num_threads(int) __attribute__((weak));
void mkl_set_num_threads(int) __attribute__((weak));
}

namespace nivra {
namespace utils {

Eigen::MatrixXd matrix_exponential(Eigen::MatrixXd const& A) { return orbital::matrix_exponential(A); }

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

double available_memory_bytes() { return memory::available_bytes(); }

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
