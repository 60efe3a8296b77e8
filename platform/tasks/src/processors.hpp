#pragma once

// How many processors this process may run on, for deciding whether a wait
// may spin: a spin can only see what a thread on another processor does.
// Internal to the tasks library.

#include <cstddef>

namespace fanout::tasks::detail {

// The processors in the affinity mask (what a cpuset or taskset leaves the
// process) of the thread that first asks or of the main thread, whichever
// has more; where neither can be read, those the machine has; at least 1.
// Read once, at the latest when the shared thread pool is made as the
// program loads: a later change of affinity is not seen.
std::size_t ProcessorsToRunOn() noexcept;

}  // namespace fanout::tasks::detail
