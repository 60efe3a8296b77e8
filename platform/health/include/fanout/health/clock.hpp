#pragma once

// The time that back-off, budgets and setting back-ends aside keep to: the
// steady clock, or one a test drives.
//
// Lifecycle: Clock::Steady() lives for the whole process; a ManualClock as
// long as its owner keeps it, and whatever reads it must not outlive it.
// Threading: Now() may be called from any threads at once, also while a
// ManualClock is moved on. Failures: none.

#include <atomic>
#include <chrono>

#include "fanout/health/export.hpp"

namespace fanout::health {

class FANOUT_HEALTH_EXPORT Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const noexcept = 0;

  // std::chrono::steady_clock.
  static const Clock& Steady() noexcept;
};

// A clock that stands still until moved on; it starts at the steady clock's
// epoch.
class FANOUT_HEALTH_EXPORT ManualClock final : public Clock {
 public:
  TimePoint Now() const noexcept override { return TimePoint(TimePoint::duration(now_.load())); }
  void Advance(std::chrono::nanoseconds by) noexcept { now_.fetch_add(by.count()); }

 private:
  std::atomic<TimePoint::rep> now_{0};
};

}  // namespace fanout::health
