#pragma once

// co_await Sleep(d) and co_await SleepUntil(t): a coroutine waits on a timer
// of the runtime it runs on, holding no thread.
//
// It resumes on a worker of that runtime at or after the deadline, never
// before. A duration of zero or less, or a deadline that has passed, does
// not wait at all; one longer than the steady clock can count from now
// waits until cancelled. When the running chain's stop token
// (CurrentStopToken) is requested before the time is up, it resumes at once
// and throws Cancelled.
//
// Lifecycle: the timer lives in the awaiter, in the coroutine's frame.
// Threading: the stop request may come from any thread. Failures: nothing
// allocates; only Cancelled is thrown.

#include <chrono>
#include <coroutine>
#include <optional>
#include <ratio>
#include <stop_token>

#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/detail/runnable.hpp"
#include "fanout/coro/detail/scheduling.hpp"

namespace fanout::coro {

class SleepAwaiter {
 public:
  explicit SleepAwaiter(std::chrono::steady_clock::time_point deadline) noexcept { timer_.deadline = deadline; }
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;

  bool await_ready() const noexcept {
    const std::stop_token* stop = detail::RunningStop();
    if (stop != nullptr && stop->stop_requested()) return true;
    return !in_future_ && timer_.deadline <= std::chrono::steady_clock::now();
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    runtime_ = &detail::HereRuntime();
    timer_.runnable.Bind(handle);
    // The callback goes first, so that once the timer is added nothing here
    // is touched again: the coroutine may resume on another worker.
    if (const std::stop_token* stop = detail::StoppableRunningStop()) on_stop_.emplace(*stop, OnStop{this});
    return detail::AddTimer(*runtime_, timer_);
  }
  void await_resume() const {
    const std::stop_token* stop = detail::RunningStop();
    if (timer_.state == detail::TimerNode::State::kCancelled ||
        (timer_.state == detail::TimerNode::State::kIdle && stop != nullptr && stop->stop_requested())) {
      throw Cancelled();
    }
  }

 private:
  struct OnStop {
    SleepAwaiter* self;
    void operator()() const noexcept {
      if (detail::CancelTimer(*self->runtime_, self->timer_)) detail::Schedule(*self->runtime_, self->timer_.runnable);
    }
  };

  template <typename Rep, typename Period>
  friend SleepAwaiter Sleep(std::chrono::duration<Rep, Period> duration) noexcept;
  SleepAwaiter(std::chrono::steady_clock::time_point deadline, bool in_future) noexcept : in_future_(in_future) {
    timer_.deadline = deadline;
  }

  detail::TimerNode timer_;
  // Set when the deadline was made from the clock just now and a positive
  // time: it has not passed, so await_ready need not read the clock again.
  // A deadline that passes before the wait begins only fires at the
  // runtime's next look at its timers.
  bool in_future_ = false;
  Runtime* runtime_ = nullptr;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

inline SleepAwaiter SleepUntil(std::chrono::steady_clock::time_point deadline) noexcept {
  return SleepAwaiter(deadline);
}

template <typename Rep, typename Period>
SleepAwaiter Sleep(std::chrono::duration<Rep, Period> duration) noexcept {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (!(duration > std::chrono::duration<Rep, Period>::zero())) return SleepAwaiter(now, false);
  // Compared without overflow whatever the duration's type: past what the
  // clock can count from now, the deadline saturates (the sleep lasts until
  // cancelled) instead of wrapping round to the past.
  const Clock::duration room = Clock::time_point::max() - now;
  using Wide = std::chrono::duration<long double, std::nano>;
  if (Wide(duration) >= Wide(room - Clock::duration(1))) return SleepAwaiter(Clock::time_point::max(), true);
  // Rounded up, so that no sleep ends early.
  return SleepAwaiter(now + std::chrono::ceil<Clock::duration>(duration), true);
}

}  // namespace fanout::coro
