#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "fanout/tasks/export.hpp"

namespace fanout::tasks {

// Parks one thread until another thread unparks it, at the cost of a futex
// wait; an Unpark that comes first makes the next Park return at once.
//
// States: empty, notified (an unpark waits to be consumed) and sleeping (the
// parked thread is in the futex wait, or about to be). Park moves empty to
// sleeping, and back to empty once it consumes an unpark; Unpark moves any
// state to notified, and wakes the futex if it found sleeping.
//
// Threading: one thread parks, any number may unpark. Memory ordering: an
// unpark is a release and a return from Park an acquire, so what the
// unparker wrote before is visible after. Failures: none; nothing allocates.
//
// Lifetime, and the one late step: Unpark stores "notified" and then, if the
// thread was sleeping, calls the futex wake on the Parker's address. The
// parked thread can see the store, return from Park and free the Parker
// before that call is made; the call then names freed memory. The kernel
// reads nothing there and only wakes threads waiting on that address, so
// the worst it does is a spurious wake of a futex that has since been put
// there, which every futex user must tolerate (the same late wake that
// other futex-based wait primitives document). Nothing is written to the
// Parker after the store. So a Parker may be freed as soon as Park returns
// (BlockOn's caller does so), but not while an Unpark may still be about to
// make its store.
class FANOUT_TASKS_EXPORT Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Waits until unparked, then consumes the unpark.
  void Park() noexcept;
  // As Park, but gives up after `timeout`: returns false if no unpark came.
  // nanoseconds::max() waits without limit.
  bool ParkFor(std::chrono::nanoseconds timeout) noexcept;
  void Unpark() noexcept;
  // Waits without sleeping, for at most `spin`, for an unpark, and consumes
  // it; false when none came (the state is as before). For a thread that
  // expects one soon: an unpark that comes while it spins costs no system
  // call on either side. Where the process may run on one processor only
  // (the machine has one, or its affinity mask, as when the process first
  // spins, allows one), nothing else could run meanwhile: it does not
  // spin, and returns false at once.
  bool SpinFor(std::chrono::nanoseconds spin) noexcept;
  // Consumes an unpark that has come, without waiting; false when none has.
  // With Unpark, sequentially consistent: a thread that publishes a flag and
  // then finds no unpark here is seen by an unparker that unparks and then
  // reads the flag.
  bool TryConsume() noexcept;

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kNotified = 1;
  static constexpr std::uint32_t kSleeping = 2;

  bool Wait(const std::chrono::nanoseconds* timeout) noexcept;

  std::atomic<std::uint32_t> state_{kEmpty};
};

}  // namespace fanout::tasks
