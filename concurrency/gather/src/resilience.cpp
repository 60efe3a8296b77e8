/*
 * Wraps evaluators, plain functions and coroutines alike, in two layers. Guarded asks a back-end's
 * health for admission, times the call and reports how it ended; WithRetries calls again after a
 * failure, with growing, jittered waits in between. Each returns a new evaluator that owns the
 * wrapped one and a copy of its settings, so the layers nest. Around a guard, the retry loop ends
 * at once on a set-aside outcome, because that kind is not retryable.
 */
#include "fanout/gather/resilience.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/sleep.hpp"
#include "fanout/tasks/random_bits.hpp"

namespace fanout {
inline namespace gather {
namespace {

using health::Admission;

// Both readings of one call come through here, so their difference never mixes two clocks.
const health::Clock& ClockOf(const BackendGuard& guard) noexcept {
  return guard.clock != nullptr ? *guard.clock : health::Clock::Steady();
}

// Needs a non-null guard.health; the callers get here only after that health answered kSetAside.
Outcome SetAsideOutcome(const BackendGuard& guard) {
  return Outcome{Value(),
                 Failure(guard.health->name(guard.backend) + ": set aside after failing", FailureKind::kSetAside)};
}

// What a guarded call reports once it has its outcome.
void RecordOutcome(const BackendGuard& guard, Admission admitted, health::Clock::TimePoint began,
                   const Outcome& outcome) {
  if (guard.latency != nullptr) guard.latency->Record(ClockOf(guard).Now() - began);
  // Success means no failure, so an absent result counts for the back-end.
  if (guard.health != nullptr) guard.health->Record(guard.backend, !outcome.failure, admitted);
}

// A draw in [0, 1) for the jitter.
double Uniform() noexcept {
  // The shift leaves 53 bits, which a double holds exactly, so the largest draw is 1 - 2^-53 and
  // rounding never yields 1.
  return static_cast<double>(tasks::RandomBits() >> 11) * 0x1.0p-53;
}

// Set-aside, cancelled and budget-refused failures are not listed, so they end the loop on first
// sight.
bool Retryable(const Failure& failure) noexcept {
  return failure.kind() == FailureKind::kEvaluator || failure.kind() == FailureKind::kThrew;
}

// The failures of the attempts so far, as one.
class AttemptLog {
 public:
  void Add(int attempt, const Failure& failure) {
    if (!text_.empty()) text_ += "; ";
    text_ += "attempt " + std::to_string(attempt) + ": " + failure.message();
    last_ = failure;
  }
  // Needs at least one Add before it. Unless refused, the last attempt decides the kind, and the
  // text lists them all: "attempt 1: x; attempt 2: y".
  Outcome Final(bool refused) const {
    if (refused)
      return Outcome{Value(), Failure(text_ + "; a retry was refused by the budget", FailureKind::kBudgetRefused)};
    return Outcome{Value(), last_.kind() == FailureKind::kThrew
                                ? Failure::Threw(Failure(text_, FailureKind::kThrew), last_.exception())
                                : Failure(text_, last_.kind())};
  }

 private:
  std::string text_;
  Failure last_;
};

// Whether the retry may start: the budget, if any, allows it.
bool MayRetry(const RetryOptions& options) noexcept {
  return options.budget == nullptr || options.budget->TryExtraAttempt();
}

// A blocking back-off that a stop request ends; false when stopped. Without
// a stop possible the wait simply times out.
bool WaitUnlessStopped(std::chrono::nanoseconds backoff) {
  const std::stop_token stop = CurrentStopToken();
  std::mutex mutex;
  std::condition_variable_any sleeper;
  std::unique_lock lock(mutex);
  // The predicate is always false, so spurious wake-ups keep waiting and wait_for returns false on
  // a timeout and on a stop alike. The second operand alone tells them apart.
  return !sleeper.wait_for(lock, stop, backoff, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Evaluator Guarded(Evaluator evaluator, BackendGuard guard) {
  return [evaluator = std::move(evaluator), guard](const Value& data) -> Outcome {
    const Admission admitted = guard.health != nullptr ? guard.health->Admit(guard.backend) : Admission::kCall;
    if (admitted == Admission::kSetAside) return SetAsideOutcome(guard);
    // Read after admission, so a call set aside leaves no latency sample.
    const health::Clock::TimePoint began = ClockOf(guard).Now();
    Outcome outcome;
    try {
      outcome = evaluator(data);
    } catch (...) {
      // Made only for the record; the caller gets the original exception.
      outcome = Outcome{Value(), Failure("threw", FailureKind::kThrew)};
      RecordOutcome(guard, admitted, began, outcome);
      throw;
    }
    RecordOutcome(guard, admitted, began, outcome);
    return outcome;
  };
}

CoEvaluator Guarded(CoEvaluator evaluator, BackendGuard guard) {
  // A coroutine lambda's captures stay in the closure, and data is a reference, so this evaluator
  // and data must both outlive the task.
  return [evaluator = std::move(evaluator), guard](const Value& data) -> coro::Task<Outcome> {
    const Admission admitted = guard.health != nullptr ? guard.health->Admit(guard.backend) : Admission::kCall;
    if (admitted == Admission::kSetAside) co_return SetAsideOutcome(guard);
    const health::Clock::TimePoint began = ClockOf(guard).Now();
    Outcome outcome;
    // Cancelled needs its own handler ahead of the catch-all, which would count a stopped call
    // against the back-end.
    try {
      outcome = co_await evaluator(data);
    } catch (const coro::Cancelled&) {
      // No verdict on the back-end: the call ended first.
      if (guard.health != nullptr) guard.health->Abandon(guard.backend, admitted);
      throw;
    } catch (...) {
      RecordOutcome(guard, admitted, began, Outcome{Value(), Failure("threw", FailureKind::kThrew)});
      throw;
    }
    RecordOutcome(guard, admitted, began, outcome);
    co_return outcome;
  };
}

// Here attempt is the one about to start, so the first wait is for attempt 2. With a first
// back-off of 100 ms, multiplier 2 and a cap of 300 ms, attempts 2, 3 and 4 wait 100, 200 and 300
// ms before jitter.
std::chrono::nanoseconds RetryBackoff(const RetryOptions& options, int attempt, double uniform) noexcept {
  const double base = static_cast<double>(options.first_backoff.count()) *
                      std::pow(options.multiplier, static_cast<double>(std::max(attempt - 2, 0)));
  const double most = static_cast<double>(options.most_backoff.count());
  // Capped while still a double, since the power can outgrow the integer it is converted to.
  const double capped = std::min(base, most);
  // Jitter only shortens a wait: 200 ms with jitter 0.5 and a draw of 0.5 becomes 150 ms.
  // Unclamped, a larger jitter could make it negative.
  const double jitter = std::clamp(options.jitter, 0.0, 1.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(capped * (1 - jitter * uniform)));
}

Evaluator WithRetries(Evaluator evaluator, RetryOptions options) {
  return [evaluator = std::move(evaluator), options](const Value& data) -> Outcome {
    if (options.budget != nullptr) options.budget->RecordFirstAttempt();
    AttemptLog log;
    for (int attempt = 1;; ++attempt) {
      Outcome outcome = evaluator(data);
      if (!outcome.failure) return outcome;
      log.Add(attempt, outcome.failure);
      // Checked after the call, so even attempts of 0 or less runs the evaluator once.
      if (attempt >= options.attempts || !Retryable(outcome.failure)) return log.Final(false);
      if (!MayRetry(options)) return log.Final(true);
      if (!WaitUnlessStopped(RetryBackoff(options, attempt + 1, Uniform()))) {
        return Outcome{Value(), Failure("stopped during the back-off", FailureKind::kCancelled)};
      }
    }
  };
}

CoEvaluator WithRetries(CoEvaluator evaluator, RetryOptions options) {
  return [evaluator = std::move(evaluator), options](const Value& data) -> coro::Task<Outcome> {
    if (options.budget != nullptr) options.budget->RecordFirstAttempt();
    AttemptLog log;
    for (int attempt = 1;; ++attempt) {
      Outcome outcome = co_await evaluator(data);
      if (!outcome.failure) co_return outcome;
      log.Add(attempt, outcome.failure);
      if (attempt >= options.attempts || !Retryable(outcome.failure)) co_return log.Final(false);
      // Asked last, so the budget is not consulted for a retry that the count or the kind already
      // rules out.
      if (!MayRetry(options)) co_return log.Final(true);
      // Cancelled when the call is stopped or its deadline passes.
      co_await coro::Sleep(RetryBackoff(options, attempt + 1, Uniform()));
    }
  };
}

}  // namespace gather
}  // namespace fanout
