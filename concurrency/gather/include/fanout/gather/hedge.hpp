#pragma once

// Hedged requests: one request, several equivalent back-ends (replicas),
// and the first success wins.
//
// The first replica starts at once. Each next one starts when the one before
// it has had `delay` without an answer, or at once when the one before it
// fails; the first success ends the call, and every replica still pending is
// cancelled and every replica not started yet never starts. So a replica
// that answers within the delay costs one request, and a slow one costs one
// more instead of the whole tail (the tail-at-scale technique).
//
// It is a fan-out call with the first-success policy: each replica runs on a
// task of its own, waiting for its turn; the call's deadline and stop token
// end it as they end any call (the replicas not done become kDeadlineExceeded
// or kCancelled). What is true of the call is true here: when it returns, no
// replica's code is left to run (except, as documented for the call, a
// blocking evaluator that ignores its stop token, or a coroutine one that
// waits on something other than the runtime's waits).
//
// Example: ask the nearest replica, and another one after 50 ms of silence.
//
//   fanout::HedgeOptions options{.delay = std::chrono::milliseconds(50)};
//   fanout::Hedged hedged = co_await fanout::CoHedge(query, {near, far}, options);
//   if (hedged.replica) Use(hedged.outcome.result);  // from replicas[*hedged.replica]
//
// Threading: as for the call; a thread-pool replica waiting for its turn
// holds a pool thread, a coroutine one holds nothing. Failures: as for the
// call (std::bad_alloc before anything runs), and std::invalid_argument for
// a negative delay or a replica set of another size.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "fanout/coro/task.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"
#include "fanout/gather/export.hpp"
#include "fanout/gather/outcome.hpp"
#include "fanout/health/latency_histogram.hpp"
#include "fanout/health/replica_set.hpp"
#include "fanout/health/retry_budget.hpp"
#include "fanout/tasks/task_starter.hpp"
#include "fanout/value/value.hpp"

namespace fanout {
inline namespace gather {

struct HedgeOptions {
  // How long a replica has before the next one starts; with `latency`, only
  // until it holds min_samples samples.
  std::chrono::nanoseconds delay{0};
  // As in CallOptions.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  std::stop_token stop{};
  std::chrono::nanoseconds unwind_grace = kDefaultUnwindGrace;
  // A budget for extra attempts shared with other calls, or none: the first
  // replica counts as a first attempt, and each later one starts only if
  // the budget allows it; a refused one does not start (its outcome is a
  // failure of kind kBudgetRefused, and the next one's turn comes at once),
  // and the hedge goes on with those that did. It must outlive the call.
  health::RetryBudget* budget = nullptr;
  // Latency that steers the delay: once it holds `min_samples` samples, a
  // replica has the `percentile` of those (the 95th by default, as "The
  // Tail at Scale" suggests) before the next one starts. Read when the call
  // starts; the caller records into it (Guarded does), and it must outlive
  // the call.
  const health::LatencyHistogram* latency = nullptr;
  double percentile = 0.95;
  std::uint64_t min_samples = 20;
  // Replicas ordered by the power of two choices, or by their list order
  // when none: the replicas are tried in the order replica_set->Order()
  // gives when the call starts, and each one's call is counted into it (in
  // flight, and how long it took; a loser cancelled by the winner counts
  // no sample). It must have as many replicas as the call (else
  // std::invalid_argument) and outlive it. Positions in Hedged (replica,
  // report) stay those of the list given.
  health::ReplicaSet* replica_set = nullptr;
};

struct Hedged {
  // The winner's outcome; when no replica succeeded, the last failure the
  // call gathered (with no replicas, a failure of kind kNotStarted).
  Outcome outcome;
  // Which replica answered (its position in the list); none when none did.
  std::optional<std::size_t> replica;
  // How many replicas were started.
  std::size_t started = 0;
  // Every replica's outcome, as the call reports it.
  Report report;
};

// Thread-pool replicas, on the process-wide thread pool.
[[nodiscard]] FANOUT_GATHER_EXPORT Hedged Hedge(const Value& data, const std::vector<Evaluator>& replicas,
                                                const HedgeOptions& options);
// The same with the replicas' tasks started by `starter`. A replica whose
// task cannot be started counts as failed at once: the next one starts.
[[nodiscard]] FANOUT_GATHER_EXPORT Hedged Hedge(const Value& data, const std::vector<Evaluator>& replicas,
                                                const HedgeOptions& options, tasks::TaskStarter& starter);

// Coroutine replicas, to co_await from a coroutine (on its runtime).
FANOUT_GATHER_EXPORT coro::Task<Hedged> CoHedge(Value data, std::vector<CoEvaluator> replicas, HedgeOptions options);

// Coroutine replicas from a plain thread, on coro::Runtime::Shared().
// Throws std::logic_error on a worker of a coroutine runtime.
[[nodiscard]] FANOUT_GATHER_EXPORT Hedged Hedge(const Value& data, const std::vector<CoEvaluator>& replicas,
                                                const HedgeOptions& options);

}  // namespace gather
}  // namespace fanout
