#include "nivra/integrals/utils.hpp"

#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <unsupported/Eigen/MatrixFunctions>

// Weak references: the library links and runs with OpenBLAS, MKL, or a BLAS that has
// neither entry point; a symbol that is absent at run time resolves to null.
extern "C" {
void openblas_set_num_threads(int) __attribute__((weak));
void mkl_set_num_threads(int) __attribute__((weak));
}

namespace nivra {
namespace utils {

Eigen::MatrixXd matrix_exponential(Eigen::MatrixXd const& A) {
    if (A.rows() != A.cols())
        throw std::invalid_argument("matrix_exponential: the matrix is " + std::to_string(A.rows()) + " x " +
                                    std::to_string(A.cols()) + "; it must be square");
    // The scaling step takes log2 of the norm: a NaN or infinity there becomes a huge
    // squaring count and ends in a crash instead of a result.
    for (Eigen::Index j = 0; j < A.cols(); ++j)
        for (Eigen::Index i = 0; i < A.rows(); ++i)
            if (!std::isfinite(A(i, j)))
                throw std::invalid_argument("matrix_exponential: element (" + std::to_string(i) + ", " +
                                            std::to_string(j) + ") is not finite (" +
                                            (std::isnan(A(i, j)) ? std::string("nan") : std::string(A(i, j) > 0 ? "inf" : "-inf")) +
                                            ")");
    Eigen::MatrixXd result(A.rows(), A.cols());
    result = A.exp();
    return result;
}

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

std::string temporary_file_beside(std::string const& target) {
    std::string pattern = target + ".tmp-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int const fd = ::mkstemp(buf.data());
    if (fd < 0) return std::string();
    ::close(fd);
    return std::string(buf.data());
}

bool replaceable_by_rename(std::string const& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return true;
    return S_ISREG(st.st_mode);
}

}  // namespace utils
}  // namespace nivra
