#pragma once

#include <concepts>
#include <functional>
#include <stdexcept>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/coro/task.hpp"
#include "fanout/subtasks/divide_and_conquer.hpp"
#include "fanout/subtasks/export.hpp"
#include "fanout/value/value.hpp"

namespace fanout {

// An evaluator written as a coroutine: it returns a task that yields the
// Outcome. `data` stays valid until the task has ended. It must not block its
// worker thread (a lock held long, a blocking call, a sleep of the thread):
// co_await coro::Sleep to wait, and coro::RunBlocking for blocking code.
// Evaluators that block belong on the thread-pool path (Evaluator).
using CoEvaluator = std::function<coro::Task<Outcome>(const Value& data)>;

// DivideAndConquer for coroutine evaluators, to co_await from a coroutine.
//
// Exactly the semantics of the thread-pool path: every evaluator is started
// in list order, each on a task of its own (a coroutine frame, not a
// thread) with its own copy of the evaluator, so all can be pending at once;
// each delivers one outcome into a results queue or a failures queue, both
// of capacity N; the gathering loop takes one item per pass from whichever
// queue is ready, by a fair coin when both are; the call ends after exactly
// N outcomes, `out` and `errs` in the order taken, each with room for N.
// An evaluator that throws, or whose task cannot be made (out of memory),
// becomes a failure, with the same messages as on the thread-pool path. N = 0
// returns at once.
//
// Lifecycle: each task's frame and its copy of the evaluator are destroyed
// before its outcome is delivered, so when the call ends none of the
// caller's code is left to run. The workers run on the runtime of the
// coroutine that awaits the call (coro::Runtime::Here()).
//
// Failures: the copies of the evaluators, both queues and both lists are
// allocated before the first evaluator starts; if that fails, co_await
// throws std::bad_alloc and nothing runs. After that nothing on the delivery
// path allocates or throws.
FANOUT_SUBTASKS_EXPORT coro::Task<Gathered> CoDivideAndConquer(Value data, std::vector<CoEvaluator> evaluators);

// The same, with the position in the list of the evaluator behind every
// entry (Report::out_from, Report::errs_from). Deadlines and stop requests
// are for the thread-pool path only, so far.
FANOUT_SUBTASKS_EXPORT coro::Task<Report> CoDivideAndConquerReport(Value data, std::vector<CoEvaluator> evaluators);

// The same from a plain thread, which blocks without polling until the call
// is done; runs on coro::Runtime::Shared(). When the runtime has no worker
// and none can be started (out of threads or memory), every evaluator
// becomes a failure "could not start a worker task: <reason>". Throws
// std::logic_error when called on a worker of a coroutine runtime (co_await
// CoDivideAndConquer there instead), and std::bad_alloc as above.
FANOUT_SUBTASKS_EXPORT Gathered BlockOnCoDivideAndConquer(const Value& data,
                                                          const std::vector<CoEvaluator>& evaluators);
FANOUT_SUBTASKS_EXPORT Report BlockOnCoDivideAndConquerReport(const Value& data,
                                                              const std::vector<CoEvaluator>& evaluators);

// A template only so that a braced list or {} still picks the thread-pool
// overload; pass a std::vector<CoEvaluator>.
template <std::same_as<CoEvaluator> E>
[[nodiscard]] Gathered DivideAndConquer(const Value& data, const std::vector<E>& evaluators) {
  return BlockOnCoDivideAndConquer(data, evaluators);
}

// From a plain thread, with the origin of every entry.
template <std::same_as<CoEvaluator> E>
[[nodiscard]] Report DivideAndConquerReport(const Value& data, const std::vector<E>& evaluators) {
  return BlockOnCoDivideAndConquerReport(data, evaluators);
}

}  // namespace fanout
