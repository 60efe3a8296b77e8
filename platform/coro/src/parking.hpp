#pragma once

// How an idle worker waits: until it is woken, or until a deadline of the
// steady clock. The scheduler knows only this, so that what a worker waits
// in can change (a futex today) without touching it.
//
// Threading: one thread waits; any thread may wake it. A wake that comes
// before the wait makes the wait return at once (it is kept, not lost), and
// a wait may also return early for no reason: the caller looks again.
// Memory ordering: a wake is a release, a return from the wait an acquire.
// Failures: none; nothing allocates.

#include <cstdint>

#include "fanout/tasks/parker.hpp"

namespace fanout::coro::detail {

class WorkerParking {
 public:
  // Waits until woken or until `deadline` (nanoseconds of the steady clock;
  // kNoDeadline for none).
  void WaitUntil(std::int64_t deadline) noexcept;
  void Wake() noexcept { parker_.Unpark(); }
  // In a forked child, whose other threads are gone.
  void ResetAfterFork() noexcept;

 private:
  tasks::Parker parker_;
};

}  // namespace fanout::coro::detail
