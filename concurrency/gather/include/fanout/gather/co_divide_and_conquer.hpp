#pragma once

#include <concepts>
#include <functional>
#include <stdexcept>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/coro/task.hpp"
#include "fanout/gather/export.hpp"
#include "fanout/gather/outcome.hpp"
#include "fanout/value/value.hpp"

namespace fanout {
inline namespace gather {

// An evaluator written as a coroutine: it returns a task that yields the
// Outcome. `data` stays valid until the task has ended. It must not block its
// worker thread (a lock held long, a blocking call, a sleep of the thread):
// co_await coro::Sleep to wait, and coro::RunBlocking for blocking code.
// Evaluators that block belong on the thread-pool path (Evaluator).
using CoEvaluator = std::function<coro::Task<Outcome>(const Value& data)>;

// DivideAndConquer for coroutine evaluators, to co_await from a coroutine.
//
// Exactly the semantics of the thread-pool path: every evaluator is started
// in list order, each on a task of its own (the evaluator's own coroutine
// frame: no thread, and no frame of the library's) with its own copy of the
// evaluator, so all can be pending at once;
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
// Threading: outcomes of a call that cannot end early go into the queues in
// runs: a worker holds a bounded number of those it has delivered while it
// goes on with the same call's coroutines, and puts them before it resumes
// any other coroutine (such as the gathering loop), whenever it pauses
// (every few dozen coroutines, and before it parks) and when its run is
// full. So the queues' shared lines move between cores once a run, not once
// an outcome. An evaluator that blocks its worker can therefore hold back,
// besides what is queued on that worker, a run of its own call's results and
// a run of its failures; that call cannot end before the blocker does
// anyway. A call that must keep time or may end at any outcome (a deadline,
// a stop token, a limit, a policy other than all, or inside a stoppable
// chain) delivers every outcome at once; a stream with none of those
// delivers in runs too, so its caller may see an outcome up to a run later.
//
// Memory: a call without a limit whose evaluators' frames would fill a
// large block takes them from a coro::FrameArena of its own, and a call of
// more than a few hundred evaluators takes its per-evaluator arrays from
// blocks of its own (tasks::LargeArrayScope); both go back once the call and
// its frames are gone, a bounded few of them kept for the calls that follow.
// A call of up to 16 evaluators takes the call's state, its arrays and the
// evaluators' frames in one allocation (a frame too large for the room kept
// for it comes from the heap): with the gathering's frame and the result's
// own arrays, a blocking call of up to 16 evaluators that copy without
// allocating takes 7 allocations, whatever their number.
//
// Failures: the copies of the evaluators, both queues and both lists are
// allocated before the first evaluator starts; if that fails, co_await
// throws std::bad_alloc and nothing runs. After that nothing on the delivery
// path allocates or throws.
FANOUT_GATHER_EXPORT coro::Task<Gathered> CoDivideAndConquer(Value data, std::vector<CoEvaluator> evaluators);

// The same, with the position in the list of the evaluator behind every
// entry (Report::out_from, Report::errs_from).
FANOUT_GATHER_EXPORT coro::Task<Report> CoDivideAndConquerReport(Value data, std::vector<CoEvaluator> evaluators);

// With a deadline, a stop token, a gathering policy (first failure, first
// success, the first k successes, a predicate) or a limit (see CallOptions),
// and the origin of every entry. The policy is consulted in the gathering
// coroutine after each outcome taken; when it says enough, the call ends as
// on a stop request (kCancelled).
//
// Without a reason to end early it does exactly what the call above does.
// When it ends early, every outcome delivered before the end is kept and
// every other evaluator becomes a failure of kind kDeadlineExceeded or
// kCancelled (with its index). Evaluators that had not begun (behind the
// limit, or whose tasks had not run yet) are never begun: the call destroys
// their copies before it returns. The evaluators still pending are then cancelled: each one's
// stop token (coro::CurrentStopToken) is requested, so its pending
// coro::Sleep, RunBlocking or Completion wait, or a fan-out it awaits,
// resumes at once with coro::Cancelled (or ends early), and its frame is
// destroyed as that unwinds. The call waits for them to let go, but only
// briefly (CallOptions::unwind_grace, 20 ms by default): it returns within a small bound of the
// deadline or the stop request, and as a rule none of the caller's code is
// left to run. An evaluator that
// waits on anything else, or blocks, is not waited for beyond that; its
// outcome is dropped when it comes, and its frame and its copy of the
// evaluator are destroyed then, after the call returned. A blocking call it
// runs through RunBlocking keeps its pool thread until it returns.
//
// Any fan-out awaited where a stop token is current (inside a coroutine
// evaluator of another fan-out, or under coro::WithStopToken), with options
// or without, also ends early this way, with kind kCancelled, when that token
// is requested.
//
// Example: give the back-ends two seconds.
//
//   fanout::CallOptions options;
//   options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
//   fanout::Report report = co_await fanout::CoDivideAndConquer(query, backends, options);
//   for (std::size_t i = 0; i < report.errs.size(); ++i)
//     if (report.errs[i].kind() == fanout::FailureKind::kDeadlineExceeded)
//       std::cerr << names[report.errs_from[i]] << " did not answer in time\n";
FANOUT_GATHER_EXPORT coro::Task<Report> CoDivideAndConquer(Value data, std::vector<CoEvaluator> evaluators,
                                                           CallOptions options);

// The same from a plain thread, which blocks without polling until the call
// is done; runs on coro::Runtime::Shared(). When the runtime has no worker
// and none can be started (out of threads or memory), every evaluator
// becomes a failure "could not start a worker task: <reason>". Throws
// std::logic_error when called on a worker of a coroutine runtime (co_await
// CoDivideAndConquer there instead), and std::bad_alloc as above.
FANOUT_GATHER_EXPORT Gathered BlockOnCoDivideAndConquer(const Value& data, const std::vector<CoEvaluator>& evaluators);
FANOUT_GATHER_EXPORT Report BlockOnCoDivideAndConquerReport(const Value& data,
                                                            const std::vector<CoEvaluator>& evaluators);
FANOUT_GATHER_EXPORT Report BlockOnCoDivideAndConquer(const Value& data, const std::vector<CoEvaluator>& evaluators,
                                                      const CallOptions& options);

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

// From a plain thread, with options.
template <std::same_as<CoEvaluator> E>
[[nodiscard]] Report DivideAndConquer(const Value& data, const std::vector<E>& evaluators, const CallOptions& options) {
  return BlockOnCoDivideAndConquer(data, evaluators, options);
}

}  // namespace gather
}  // namespace fanout
