#pragma once

// Random bits for choices that must be fair but need not be secret:
// tossing a coin between two queues, jittering a back-off, drawing replicas.
//
// Mix64 is splitmix64's output function: over consecutive values of a
// counter (advanced by kMixStep), its results pass the usual statistical
// tests, so a counter shared by many threads, advanced with one atomic add,
// is a generator that takes no lock. RandomBits draws from a generator of
// the calling thread's own, seeded on the thread's first draw from the
// system's entropy source (or, without one, the clock) and apart from every
// other thread's.
//
// Threading: both are safe from any thread. Failures: none.

#include <cstdint>

#include "fanout/tasks/export.hpp"

namespace fanout::tasks {

inline constexpr std::uint64_t kMixStep = 0x9e3779b97f4a7c15u;

constexpr std::uint64_t Mix64(std::uint64_t x) noexcept {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// 64 random bits.
FANOUT_TASKS_EXPORT std::uint64_t RandomBits() noexcept;

}  // namespace fanout::tasks
