#pragma once

#include <functional>
#include <stop_token>
#include <vector>

#include "fanout/gather/export.hpp"
#include "fanout/gather/outcome.hpp"
#include "fanout/tasks/task_starter.hpp"
#include "fanout/value/value.hpp"

namespace fanout {
inline namespace gather {

// A piece of work run on one input. It may be called from several threads at
// once (an evaluator listed twice runs twice at the same time), and should
// report failures in its Outcome rather than throw.
using Evaluator = std::function<Outcome(const Value& data)>;

// Runs every evaluator on `data` at the same time and gathers one outcome
// from each.
//
// Each evaluator runs on a task of its own, started in list order and given
// its own copy of the evaluator; all of them can run at once, so the call
// lasts about as long as the slowest evaluator. A worker puts a success (an
// absent result included) on a results queue and a failure on a failures
// queue, both with room for all N outcomes, so no worker waits to deliver.
// The calling thread waits on both queues at once, without polling, and takes
// one item per pass; when both queues hold one, a fair coin chooses. The call
// returns after exactly N outcomes: `out` (results) and `errs` (failures),
// each created with room for N, in the order the items were taken. Nothing
// ties an entry back to its evaluator. N = 0 returns two empty lists with no
// room at once.
//
// Lifecycle: a worker destroys its copy of the evaluator (and so everything
// the evaluator captured) before it delivers the outcome, so when the call
// returns none of the caller's code is left to run: no evaluator and no
// destructor of a capture. Workers are not joined; when the call returns
// each has delivered its outcome but may still be ending, holding only the
// library's own state.
//
// Failures are data: an evaluator's failure, an evaluator that throws (the
// failure holds the exception's what(), or a fixed message for other
// exception types), and a worker that cannot be started (any error or
// exception from the starter: "could not start a worker task: <reason>")
// each become one entry of `errs`. Memory is taken only before the first
// worker starts: the copies of the evaluators, both queues, both lists and
// the messages needed when memory runs out. If that fails, the call throws
// std::bad_alloc (or what an evaluator's copy constructor throws) and runs
// nothing. A call of up to 16 evaluators takes its state, the copies and
// the queues in one allocation: with the result's own arrays, 5 allocations
// for evaluators that copy without allocating, whatever their number. Once
// the first worker has started nothing allocates on the
// delivery or refusal paths and nothing throws, so all N outcomes come back
// whatever allocation fails later; only keeping the message of an
// evaluator's own exception copies it, and when even that fails a fixed
// message says so. Every evaluator must return: there is no time limit.
//
// Threading and memory ordering: `data` is shared read-only with every
// worker and lives, like the queues, as long as any worker still holds it.
// What an evaluator wrote before returning is visible to the caller once its
// outcome is taken (each hand-over is a release/acquire pair). Any number of
// calls may run at once from any threads.
[[nodiscard]] FANOUT_GATHER_EXPORT Gathered DivideAndConquer(const Value& data,
                                                             const std::vector<Evaluator>& evaluators);

// As above, with the workers started by `starter` instead of the process-wide
// thread pool (see tasks::TaskStarter for what a starter may do).
[[nodiscard]] FANOUT_GATHER_EXPORT Gathered DivideAndConquer(const Value& data,
                                                             const std::vector<Evaluator>& evaluators,
                                                             tasks::TaskStarter& starter);

// DivideAndConquer with a deadline, a stop token, a gathering policy
// (CallOptions::policy: first failure, first success, the first k
// successes, a predicate) or a limit, and with the origin of every entry.
// The policy is consulted on the calling thread after each outcome taken;
// when it says enough, the call ends as on a stop request (kCancelled).
//
// Without a reason to end early it does exactly what the call above does.
// When it ends early, every outcome delivered before the end is kept, every
// other evaluator becomes a failure of kind kDeadlineExceeded or kCancelled
// (with its index), and the call returns at once, within a small bound of
// the deadline or the stop request, also while it is still starting
// threads (it looks at both before each start). Evaluators that had not
// begun (waiting behind max_concurrent, or whose tasks had not started) are
// never begun: the call destroys their copies before it returns.
// Evaluators that are still running are not interrupted: CurrentStopToken()
// tells them the call has ended, and one that ignores it keeps its thread
// until it returns; its outcome is then dropped, and its copy of the
// evaluator is destroyed on its own thread after the call returned (the one
// exception to the rule above).
[[nodiscard]] FANOUT_GATHER_EXPORT Report DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators,
                                                           const CallOptions& options, tasks::TaskStarter& starter);
[[nodiscard]] FANOUT_GATHER_EXPORT Report DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators,
                                                           const CallOptions& options);

// Inside an evaluator run by DivideAndConquer: a token that is stop-requested
// once the call has ended early (deadline, stop request, first failure).
// Elsewhere, a token that is never requested.
FANOUT_GATHER_EXPORT std::stop_token CurrentStopToken() noexcept;

}  // namespace gather
}  // namespace fanout