#pragma once

#include <string>
// Small numerical and threading helpers for programs that link the library directly.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

namespace nivra {
namespace utils {

// exp(A) of a square matrix (Pade approximant with scaling and squaring). A non-square
// matrix or a NaN/infinite element throws std::invalid_argument naming it.
Eigen::MatrixXd matrix_exponential(Eigen::MatrixXd const& A);

// Every element of T becomes 0.0; the dimensions stay.
void set_zero(Eigen::Tensor<double, 4>& T);

// The thread count auto_tune_hardware picks for a problem of `size` on a machine reporting
// `hardware_threads` hardware threads: 1 below size 20, max(half - 2, 2) up to 49, half from
// 50 on (half = hardware_threads / 2); never fewer than 1.
int auto_tune_thread_count(int size, unsigned hardware_threads);

// Sets OpenMP (dynamic teams off) and the BLAS library (OpenBLAS or MKL, whichever is loaded)
// to auto_tune_thread_count(size, std::thread::hardware_concurrency()) threads and prints a
// banner on std::cout. `flag` is accepted for interface compatibility and not read.
// Changes process-wide settings: call it from one thread, outside parallel regions.
void auto_tune_hardware(int size, bool flag = false);

// Bytes a new allocation could get now (the kernel's MemAvailable), or the physical memory
// where the kernel does not say; infinity when neither is known. Used to refuse sizes read
// from files before allocating them.
double available_memory_bytes();

// ---------------------------------------------------------------------------
// Thread policy. A team larger than the cores that are actually free loses badly: every
// barrier waits for the thread the scheduler parked behind someone else's process. So the
// library sizes its teams to the work and to the cores other processes leave free.

// Cores not taken by other processes: the machine's online cores minus the busy time of
// everything except this process, measured over the last half second or more (read from
// /proc at most every 0.5 s; a cheap snapshot of the run queue before the first interval).
// At least 1. With NIVRA_FOLLOW_LOAD=0 in the environment the load is not looked at and
// every online core counts as free.
int free_cores();

// Threads a parallel region of this library uses: the caller's OpenMP limit
// (omp_get_max_threads(), or the limit in force when the outermost SteadyTeam began),
// lowered to free_cores(). At least 1.
int thread_budget();

// Team for a region of `work` (about one unit per floating-point operation): one thread per
// 2e5 units, so that microseconds of work never pay for waking a team, and at most
// thread_budget(). Results must not depend on it: regions that sum across threads keep a
// fixed blocking.
int team_size(double work);

// For the lifetime of the object, the calling thread's OpenMP limit (which default-sized
// regions and the BLAS library follow) is thread_budget(); refresh() re-reads the load, for
// long drivers to call once per iteration. The previous limit comes back on destruction.
// Nested scopes keep the outermost caller's limit as the ceiling.
class SteadyTeam {
public:
    SteadyTeam();
    ~SteadyTeam();
    SteadyTeam(SteadyTeam const&) = delete;
    SteadyTeam& operator=(SteadyTeam const&) = delete;
    void refresh();

private:
    int saved_;
};

// Files are replaced whole: a writer creates a temporary file beside the target, writes and
// closes it, then renames it over the target, so a failed write never destroys the old
// file. Returns the new (empty, closed) temporary file's name, or "" when none can be
// created in the target's directory.
std::string temporary_file_beside(std::string const& target);
// True when `target` can be replaced by renaming: it does not exist or is a regular file
// (devices and pipes are written in place).
bool replaceable_by_rename(std::string const& target);

}  // namespace utils
}  // namespace nivra
