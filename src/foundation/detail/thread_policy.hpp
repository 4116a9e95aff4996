#pragma once
// The thread policy inside the library: the public part plus the team rule for long
// dynamically scheduled loops.

#include "nivra/foundation/thread_policy.hpp"

namespace nivra {
namespace utils {

// Team for a long loop with a dynamic schedule: like team_size(work) but bounded by the
// caller's limit only, not by the load. A thread parked behind another process then delays
// the end by one chunk while the others take its share, and a loaded machine still gives
// such a loop the threads it asks for.
int long_loop_team(double work);

}  // namespace utils
}  // namespace nivra
