#pragma once

// For the waits that spin before they sleep: how many processors this
// process may run on (a spin can only see what a thread on another
// processor does), and one pause between two looks. Internal to the tasks
// library.

#include <cstddef>

namespace fanout::tasks::detail {

// The processors in the affinity mask (what a cpuset or taskset leaves the
// process) of the thread that first asks or of the main thread, whichever
// has more; where neither can be read, those the machine has; at least 1.
// Read once, at the latest when the shared thread pool is made as the
// program loads: a later change of affinity is not seen.
std::size_t ProcessorsToRunOn() noexcept;

// Tells the processor that this thread is spinning, for some tens of
// cycles (about 21 ns on the machine measured), so that a sibling
// hyperthread gets the core meanwhile.
inline void SpinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace fanout::tasks::detail
