#include "parking.hpp"

#include <chrono>
#include <new>

#include "timer_set.hpp"

namespace fanout::coro::detail {

void WorkerParking::WaitUntil(std::int64_t deadline) noexcept {
  if (deadline == kNoDeadline) {
    parker_.Park();
    return;
  }
  const std::int64_t left = deadline - std::chrono::steady_clock::now().time_since_epoch().count();
  if (left > 0) (void)parker_.ParkFor(std::chrono::nanoseconds(left));
}

void WorkerParking::ResetAfterFork() noexcept {
  parker_.~Parker();
  new (&parker_) tasks::Parker();
}

}  // namespace fanout::coro::detail
