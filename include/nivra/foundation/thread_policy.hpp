#pragma once
// The library's thread policy, as programs that link the library use it (also reached
// through nivra/integrals/utils.hpp). Free of Eigen, so that low-level files with their
// own BLAS declarations can use it.

#include "nivra/export.hpp"

namespace nivra {
namespace utils {

// Thread policy. A team larger than the cores that are actually free loses badly: every
// barrier waits for the thread the scheduler parked behind someone else's process. So the
// library sizes its teams to the work and to the cores other processes leave free.

// Cores not taken by other processes: the machine's online cores minus the busy time of
// everything except this process, measured over the last half second or more (read from
// /proc at most every 0.5 s; a cheap snapshot of the run queue before the first interval).
// At least 1. With NIVRA_FOLLOW_LOAD=0 in the environment the load is not looked at and
// every online core counts as free.
NIVRA_API int free_cores();

// Threads a parallel region of this library uses: the caller's OpenMP limit
// (omp_get_max_threads(), or the limit in force when the outermost SteadyTeam began),
// lowered to free_cores(). At least 1.
NIVRA_API int thread_budget();

// Team for a region of `work` (about one unit per floating-point operation): one thread per
// 2e5 units, so that microseconds of work never pay for waking a team, and at most
// thread_budget(). Results must not depend on it: regions that sum across threads keep a
// fixed blocking.
NIVRA_API int team_size(double work);

// For the lifetime of the object, the calling thread's OpenMP limit (which default-sized
// regions and the BLAS library follow) is thread_budget(); refresh() re-reads the load, for
// long drivers to call once per iteration. The previous limit comes back on destruction.
// Nested scopes keep the outermost caller's limit as the ceiling.
class NIVRA_API SteadyTeam {
public:
    SteadyTeam();
    ~SteadyTeam();
    SteadyTeam(SteadyTeam const&) = delete;
    SteadyTeam& operator=(SteadyTeam const&) = delete;
    void refresh();

private:
    int saved_;
};

}  // namespace utils
}  // namespace nivra
