#pragma once

#include <string>
// Small numerical and threading helpers for programs that link the library directly.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/foundation/thread_policy.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace utils {

// exp(A) of a square matrix (Pade approximant with scaling and squaring). A non-square
// matrix or a NaN/infinite element throws std::invalid_argument naming it.
NIVRA_API Eigen::MatrixXd matrix_exponential(Eigen::MatrixXd const& A);

// Every element of T becomes 0.0; the dimensions stay.
NIVRA_API void set_zero(Eigen::Tensor<double, 4>& T);

// The thread count auto_tune_hardware picks for a problem of `size` on a machine reporting
// `hardware_threads` hardware threads: 1 below size 20, max(half - 2, 2) up to 49, half from
// 50 on (half = hardware_threads / 2); never fewer than 1.
NIVRA_API int auto_tune_thread_count(int size, unsigned hardware_threads);

// Sets OpenMP (dynamic teams off) and the BLAS library (OpenBLAS or MKL, whichever is loaded)
// to auto_tune_thread_count(size, std::thread::hardware_concurrency()) threads and prints a
// banner on std::cout. `flag` is accepted for interface compatibility and not read.
// Changes process-wide settings: call it from one thread, outside parallel regions.
NIVRA_API void auto_tune_hardware(int size, bool flag = false);

// Bytes a new allocation could get now (the kernel's MemAvailable), or the physical memory
// where the kernel does not say; infinity when neither is known. Used to refuse sizes read
// from files before allocating them.
NIVRA_API double available_memory_bytes();


// Files are replaced whole: a writer creates a temporary file beside the target, writes and
// closes it, then renames it over the target (replace_by_rename), so a failed write never
// destroys the old file. A symbolic link as target is followed: the temporary goes beside
// the file it names and the rename replaces that file, never the link. Each call returns a
// new name (concurrent writers to one path never share a temporary), empty and closed,
// with the target's permissions when it exists; "" when none can be created there. The
// name is the target's file name (shortened when it is near the length limit), ".tmp-"
// and a unique tag.
NIVRA_API std::string temporary_file_beside(std::string const& target);
// True when `target` can be replaced by renaming: it does not exist or is (a link to) a
// regular file. Devices, pipes and the like are written in place.
NIVRA_API bool replaceable_by_rename(std::string const& target);
// Renames the finished temporary over the file `target` names (links followed); false
// when the rename fails.
NIVRA_API bool replace_by_rename(std::string const& temporary, std::string const& target);
// `target` with links in its last component followed to the file they name (a dangling
// link gives the path it points at); any other path unchanged.
NIVRA_API std::string resolved_file_path(std::string const& target);

// v as a default-formatted stream writes it ("1e-09", "nan", "-0.5"): how refusals quote
// the value they were given.
NIVRA_API std::string number_text(double v);

}  // namespace utils
}  // namespace nivra
