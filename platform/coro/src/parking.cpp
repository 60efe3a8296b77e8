/*
 * Puts an idle worker to sleep, on its parker or inside the reactor's poll, and lets any thread
 * wake it: Wake leaves an unpark in both cases and adds an interrupt when the worker's flag is up,
 * as a thread inside epoll does not notice its parker.
 */
#include "parking.hpp"

#include <chrono>
#include <new>

#include "reactor.hpp"
#include "timer_set.hpp"

namespace fanout::coro::detail {

void WorkerParking::WaitUntil(std::int64_t deadline) noexcept {
  if (deadline == kNoDeadline) {
    parker_.Park();
    return;
  }
  const std::int64_t left = deadline - Now();
  if (left > 0) (void)parker_.ParkFor(std::chrono::nanoseconds(left));
}

std::size_t WorkerParking::WaitInReactor(Reactor& reactor, std::int64_t deadline, RunList& ready) noexcept {
  // Stored before the flag, so that a waker that sees the flag finds the pointer set.
  reactor_.store(&reactor, std::memory_order_relaxed);
  in_reactor_.store(true, std::memory_order_seq_cst);
  if (parker_.TryConsume()) {
    in_reactor_.store(false, std::memory_order_relaxed);
    return 0;
  }
  const std::size_t count = reactor.Poll(deadline, ready);
  in_reactor_.store(false, std::memory_order_seq_cst);
  // A wake that came meanwhile is spent: this worker is awake.
  (void)parker_.TryConsume();
  return count;
}

void WorkerParking::Wake() noexcept {
  parker_.Unpark();
  if (in_reactor_.load(std::memory_order_seq_cst)) reactor_.load(std::memory_order_relaxed)->Interrupt();
}

void WorkerParking::ResetAfterFork() noexcept {
  parker_.~Parker();
  new (&parker_) tasks::Parker();
  in_reactor_.store(false, std::memory_order_relaxed);
}

}  // namespace fanout::coro::detail
