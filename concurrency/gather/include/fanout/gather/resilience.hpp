#pragma once

// Evaluators that look after their back-end, on both paths: Guarded
// consults a back-end's health before each call (a back-end set aside is not
// called: the outcome is a failure of kind kSetAside) and records the
// outcome and the latency; WithRetries calls an idempotent evaluator again
// after a failure, with exponential back-off and jitter, within a budget for
// extra attempts.
//
//   fanout::health::HealthGroup health;
//   fanout::health::LatencyRegistry latencies;
//   fanout::health::RetryBudget budget;
//   const std::size_t east = health.Add("east");
//   fanout::CoEvaluator call = fanout::WithRetries(
//       fanout::Guarded(Search("east"), {.health = &health, .backend = east,
//                                        .latency = &latencies.For("east")}),
//       {.attempts = 3, .budget = &budget});
//
// Retries: attempt k+1 starts after a back-off drawn uniformly from
// [(1 - jitter) * b, b], where b = first_backoff * multiplier^(k-1), at
// most most_backoff. Only an evaluator's own failures (kEvaluator, kThrew)
// are retried; the budget is told of each first attempt and asked before
// each retry. The outcome is the first success, or a failure whose message
// holds every attempt's ("attempt 1: ...; attempt 2: ..."), of kind
// kBudgetRefused when a retry was refused, else the last attempt's kind.
// The back-off ends early when the call is stopped or its deadline passes:
// a coroutine evaluator is then cancelled (coro::Cancelled), a blocking one
// returns a failure of kind kCancelled at once; no attempt starts after.
//
// Lifecycle: the health group, histogram, budget and clock named must
// outlive every call of the evaluators made here. Threading: as the
// evaluator wrapped; the health, histogram and budget may be shared by any
// calls at once. Failures: making an evaluator here copies the wrapped one
// (std::bad_alloc); running it throws only what the wrapped one throws, and
// for a coroutine, Cancelled.

#include <chrono>
#include <cstddef>

#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"
#include "fanout/gather/export.hpp"
#include "fanout/health/clock.hpp"
#include "fanout/health/health_group.hpp"
#include "fanout/health/latency_histogram.hpp"
#include "fanout/health/retry_budget.hpp"

namespace fanout {
inline namespace gather {

// Where a guarded evaluator reports; each part may be left out (null).
struct BackendGuard {
  health::HealthGroup* health = nullptr;
  std::size_t backend = 0;  // its index in `health`
  health::LatencyHistogram* latency = nullptr;
  const health::Clock* clock = nullptr;  // the steady clock when null
};

FANOUT_GATHER_EXPORT Evaluator Guarded(Evaluator evaluator, BackendGuard guard);
FANOUT_GATHER_EXPORT CoEvaluator Guarded(CoEvaluator evaluator, BackendGuard guard);

struct RetryOptions {
  int attempts = 3;  // in all, the first included
  std::chrono::nanoseconds first_backoff = std::chrono::milliseconds(10);
  double multiplier = 2;
  std::chrono::nanoseconds most_backoff = std::chrono::seconds(1);
  double jitter = 0.5;                    // 0: exactly b; 1: anywhere in [0, b]
  health::RetryBudget* budget = nullptr;  // none: every retry may start
};

// The back-off before attempt `attempt` (2 for the first retry), given a
// draw `uniform` in [0, 1).
FANOUT_GATHER_EXPORT std::chrono::nanoseconds RetryBackoff(const RetryOptions& options, int attempt,
                                                           double uniform) noexcept;

FANOUT_GATHER_EXPORT Evaluator WithRetries(Evaluator evaluator, RetryOptions options);
FANOUT_GATHER_EXPORT CoEvaluator WithRetries(CoEvaluator evaluator, RetryOptions options);

}  // namespace gather
}  // namespace fanout
