#include "fanout/tasks/detail/spin_then_lock.hpp"

#include <chrono>

#include "processors.hpp"

namespace fanout::tasks::detail {
namespace {

// How long a locker retries before it sleeps: far longer than the critical
// sections these locks guard (a holder that wakes a sleeping thread while
// it holds one can take longer, and the locker then sleeps as before), and
// shorter than the futex wait and wake it saves (on the virtual machine
// measured, a wake alone costs the waker some 15 us).
constexpr std::chrono::nanoseconds kLockSpin = std::chrono::microseconds(5);
// The clock is read once every few tries, each a compare-and-swap and a
// pause of some tens of nanoseconds.
constexpr int kTriesPerLook = 8;

bool TryLockSpinning(std::mutex& mutex) noexcept {
  static const bool another_processor = ProcessorsToRunOn() > 1;
  if (!another_processor) return mutex.try_lock();
  using Clock = std::chrono::steady_clock;
  Clock::time_point until{};
  for (;;) {
    for (int attempt = 0; attempt < kTriesPerLook; ++attempt) {
      if (mutex.try_lock()) return true;
      SpinPause();
    }
    const Clock::time_point now = Clock::now();
    if (until == Clock::time_point{}) {
      until = now + kLockSpin;
    } else if (now >= until) {
      return false;
    }
  }
}

}  // namespace

std::mutex& SpinThenLock(std::mutex& mutex) {
  if (!TryLockSpinning(mutex)) mutex.lock();
  return mutex;
}

void SpinThenLockBoth(std::mutex& first, std::mutex& second) {
  // Hold one, try the other once, and back off when it is taken: never hold
  // one while waiting for the other.
  for (;;) {
    SpinThenLock(first);
    if (second.try_lock()) return;
    first.unlock();
    SpinThenLock(second);
    if (first.try_lock()) return;
    second.unlock();
  }
}

}  // namespace fanout::tasks::detail
