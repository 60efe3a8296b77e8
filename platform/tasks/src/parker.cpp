#include "fanout/tasks/parker.hpp"

#include "fanout/tasks/detail/checks.hpp"
#include "processors.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace fanout::tasks {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Sleeps while *word == expected, for at most `timeout` if given. Returns
// early on a wake, a signal or a spurious wake-up; callers re-check.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void Parker::Park() noexcept {
  Wait(nullptr);
}

bool Parker::ParkFor(std::chrono::nanoseconds timeout) noexcept {
  return Wait(&timeout);
}

bool Parker::Wait(const std::chrono::nanoseconds* timeout) noexcept {
  std::uint32_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
    // An unpark slipped in: only one thread parks, so nothing else can have.
    FANOUT_CHECK(expected == kNotified);
    state_.store(kEmpty, std::memory_order_relaxed);
    return true;
  }
  using Clock = std::chrono::steady_clock;
  // Saturates, so that nanoseconds::max() means "no limit" instead of overflowing.
  Clock::time_point deadline = Clock::time_point::max();
  if (timeout != nullptr) {
    const Clock::time_point now = Clock::now();
    if (*timeout < Clock::time_point::max() - now) deadline = now + *timeout;
  }
  while (true) {
    if (timeout == nullptr) {
      FutexWait(state_, kSleeping, nullptr);
    } else {
      const auto left = deadline - Clock::now();
      if (deadline == Clock::time_point::max()) {
        FutexWait(state_, kSleeping, nullptr);
      } else if (left > std::chrono::nanoseconds::zero()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec relative{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
        FutexWait(state_, kSleeping, &relative);
      } else {
        expected = kSleeping;
        if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return false;
        // Unparked at the deadline: fall through and consume it.
      }
    }
    expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return true;
    FANOUT_CHECK(expected == kSleeping);  // a spurious wake: still asleep
  }
}

void Parker::Unpark() noexcept {
  if (state_.exchange(kNotified, std::memory_order_seq_cst) == kSleeping) FutexWakeOne(state_);
}

bool Parker::SpinFor(std::chrono::nanoseconds spin) noexcept {
  static const bool another_processor = detail::ProcessorsToRunOn() > 1;
  if (!another_processor) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + spin;
  for (;;) {
    // The clock is read once every few dozen pauses (each some tens of
    // cycles), not at every look.
    for (int look = 0; look < 32; ++look) {
      if (state_.load(std::memory_order_relaxed) == kNotified) {
        std::uint32_t expected = kNotified;
        if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return true;
      }
      detail::SpinPause();
    }
    if (Clock::now() >= until) return false;
  }
}

bool Parker::TryConsume() noexcept {
  std::uint32_t expected = kNotified;
  return state_.compare_exchange_strong(expected, kEmpty, std::memory_order_seq_cst);
}

}  // namespace fanout::tasks
