/*
 * Serves steady-clock time through one stateless Clock object that all callers share.
 */
#include "fanout/health/clock.hpp"

namespace fanout::health {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const noexcept override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& Clock::Steady() noexcept {
  // Built on the first call, exactly once even if threads race here.
  static const SteadyClock clock;
  return clock;
}

}  // namespace fanout::health
