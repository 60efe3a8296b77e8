#pragma once

// How an idle worker waits: until it is woken, or until a deadline of the
// steady clock, in its futex or in the runtime's reactor (then also until a
// descriptor's event). The scheduler knows only this.
//
// Threading: one thread waits; any thread may wake it. A wake that comes
// before the wait makes the wait return at once (it is kept, not lost), and
// a wait may also return early for no reason: the caller looks again.
// Memory ordering: a wake is a release, a return from the wait an acquire.
// Failures: none; nothing allocates.

#include <atomic>
#include <cstdint>

#include "fanout/tasks/parker.hpp"
#include "run_queue.hpp"

namespace fanout::coro::detail {

class Reactor;

class WorkerParking {
 public:
  // Waits until woken or until `deadline` (nanoseconds of the steady clock;
  // kNoDeadline for none).
  void WaitUntil(std::int64_t deadline) noexcept;
  // As WaitUntil, but waits in `reactor` (whose poll the caller has begun)
  // and adds what its events made ready to `ready`; returns how many.
  std::size_t WaitInReactor(Reactor& reactor, std::int64_t deadline, RunList& ready) noexcept;
  void Wake() noexcept;
  // In a forked child, whose other threads are gone.
  void ResetAfterFork() noexcept;

 private:
  tasks::Parker parker_;
  // Raised while this worker waits in the reactor, so that a wake goes
  // through its eventfd too. A waker unparks and then reads it; the worker
  // raises it and then looks for an unpark: one of the two sees the other.
  std::atomic<bool> in_reactor_{false};
  std::atomic<Reactor*> reactor_{nullptr};  // the same one every time
};

}  // namespace fanout::coro::detail
