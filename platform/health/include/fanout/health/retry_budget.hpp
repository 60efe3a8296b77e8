#pragma once

// A budget for extra attempts (hedges and retries), shared by the calls to
// one service: extra attempts may be at most `ratio` of the first attempts,
// plus `floor_per_second` a second whatever the traffic, so that a quiet
// service can still hedge. Under overload, when every call wants its
// extras, the budget keeps the extra load to that share.
//
//   RetryBudget budget({.ratio = 0.2, .floor_per_second = 10});
//   budget.RecordFirstAttempt();         // each call's first attempt
//   if (budget.TryExtraAttempt()) ...    // each hedge or retry
//
// Lifecycle: plain state; whatever consults it must not outlive it, nor
// the clock. Threading: any threads at once (a short lock). Failures: none.

#include <chrono>
#include <mutex>

#include "fanout/health/clock.hpp"
#include "fanout/health/export.hpp"

namespace fanout::health {

struct RetryBudgetOptions {
  double ratio = 0.2;            // extra attempts earned by each first attempt
  double floor_per_second = 10;  // extra attempts a second allowed anyway
  double most_saved = 100;       // the most extra attempts a quiet while saves up
};

class FANOUT_HEALTH_EXPORT RetryBudget {
 public:
  explicit RetryBudget(RetryBudgetOptions options = {}, const Clock& clock = Clock::Steady()) noexcept;

  void RecordFirstAttempt() noexcept;
  // True, and the attempt is counted, when the budget allows one more.
  bool TryExtraAttempt() noexcept;

 private:
  RetryBudgetOptions options_;
  const Clock& clock_;
  std::mutex mutex_;
  double earned_ = 0;  // by first attempts, at most most_saved
  double floor_ = 0;   // the floor's share, at most floor_per_second
  Clock::TimePoint floor_since_{};
};

}  // namespace fanout::health
