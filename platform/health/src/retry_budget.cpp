/*
 * Decides whether a call may make an extra attempt, from two balances under one mutex: credit
 * earned by first attempts, and a floor refilled by time. Each extra attempt granted costs one
 * whole unit.
 */
#include "fanout/health/retry_budget.hpp"

#include <algorithm>

namespace fanout::health {

RetryBudget::RetryBudget(RetryBudgetOptions options, const Clock& clock) noexcept
    : options_(options), clock_(clock), floor_(options.floor_per_second), floor_since_(clock.Now()) {}

void RetryBudget::RecordFirstAttempt() noexcept {
  std::lock_guard lock(mutex_);
  earned_ = std::min(earned_ + options_.ratio, options_.most_saved);
}

bool RetryBudget::TryExtraAttempt() noexcept {
  std::lock_guard lock(mutex_);
  // The floor refills continuously, up to one second's worth.
  const Clock::TimePoint now = clock_.Now();
  const double seconds = std::chrono::duration<double>(now - floor_since_).count();
  floor_since_ = now;
  if (seconds > 0) floor_ = std::min(floor_ + seconds * options_.floor_per_second, options_.floor_per_second);
  // Earned credit is spent first, which leaves the floor for when first attempts are few.
  if (earned_ >= 1) {
    earned_ -= 1;
    return true;
  }
  if (floor_ >= 1) {
    floor_ -= 1;
    return true;
  }
  return false;
}

}  // namespace fanout::health
