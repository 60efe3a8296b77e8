#include "fanout/subtasks/co_divide_and_conquer.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <utility>
#include <variant>

#include "call_state.hpp"
#include "fanout/coro/bounded_queue.hpp"

namespace fanout {
namespace {

using CoCall = internal::CallState<CoEvaluator, coro::BoundedQueue>;

// After a call ends early, how long it waits for the evaluators it cancelled
// to unwind. Those suspended on the runtime's own waits resume at once, so
// this bounds only evaluators that wait on something else or block.
constexpr auto kUnwindGrace = std::chrono::milliseconds(20);

// One task of its own: runs evaluator `index`, and with a limit the next ones
// no task has taken yet. Each outcome is delivered once the evaluator's frame
// and its copy of the evaluator are gone.
coro::detail::Detached Work(CoCall* call, std::size_t index) {
  const internal::PrebuiltFailures& failures = internal::PrebuiltFailures::Get();
  const std::stop_token& stop = call->stop_token();
  const std::size_t n = call->size();
  // Without a limit each task has one evaluator, and claims nothing more.
  const bool limited = call->tasks() < n;
  for (std::size_t next = index; next < n; next = limited ? call->ClaimNext() : n) {
    if (stop.stop_requested()) {  // the call has ended: just let go of the evaluator
      call->Deliver(next, Outcome{Value(), failures.cancelled});
      continue;
    }
    Outcome outcome;
    try {
      coro::Task<Outcome> evaluation = call->evaluator(next)(call->data());
      outcome = co_await std::move(evaluation);
    } catch (...) {
      // Cancelled, or anything else thrown while the call was ending, is
      // dropped anyway: keep it cheap.
      outcome = Outcome{Value(), stop.stop_requested() ? failures.cancelled : internal::EvaluatorThrew()};
    }
    call->Deliver(next, std::move(outcome));
  }
  call->Release();
}

// Ends the call when a stop is requested on a token it watches.
struct StopCall {
  CoCall* call;
  void operator()() const noexcept { call->RequestStop(); }
};

// Without `options` and outside a stoppable chain, the call neither ends
// early nor makes a stop source. The evaluators are `borrowed` (they outlive
// the call, as a blocking caller's do: each is copied once, into the call) or
// else `owned`.
coro::Task<Report> Gather(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator> owned,
                          const CallOptions* options) {
  const std::size_t n = borrowed != nullptr ? borrowed->size() : owned.size();
  if (n == 0) co_return Report{};
  const internal::PrebuiltFailures& failures = internal::PrebuiltFailures::Get();
  // A call inside a coroutine evaluator ends when that evaluator is cancelled.
  const std::stop_token* chain = coro::detail::StoppableRunningStop();
  const bool stoppable = options != nullptr || chain != nullptr;
  internal::ReportBuilder report(n, stoppable);
  const std::size_t limit = options != nullptr ? options->max_concurrent : 0;
  const std::size_t tasks = limit != 0 && limit < n ? limit : n;
  // The call keeps the only copy of the evaluators.
  CoCall* call = borrowed != nullptr ? new CoCall(std::move(data), *borrowed, stoppable, tasks)
                                     : new CoCall(std::move(data), std::move(owned), stoppable, tasks);
  std::optional<std::stop_callback<StopCall>> on_caller_stop;
  std::optional<std::stop_callback<StopCall>> on_chain_stop;
  if (options != nullptr && options->stop.stop_possible()) on_caller_stop.emplace(options->stop, StopCall{call});
  if (chain != nullptr) on_chain_stop.emplace(*chain, StopCall{call});
  // All start together, in list order, with one hand-over to the runtime.
  coro::Runtime& runtime = coro::Runtime::Here();
  coro::detail::RunBatch workers;
  std::size_t started = 0;
  for (std::size_t index = 0; index < tasks; ++index) {
    coro::detail::Detached worker = Work(call, index);
    if (worker) {
      worker.runnable().stop = &call->stop_token();
      workers.Add(worker.runnable());
      ++started;
    } else {  // no memory for its frame: it never runs
      call->Refuse(index, failures.start_bad_alloc);
      call->Release();
    }
  }
  if (started == 0) {  // nobody is left to take the evaluators beyond the limit
    for (std::size_t index = call->ClaimNext(); index < n; index = call->ClaimNext()) {
      call->Refuse(index, failures.start_bad_alloc);
    }
  }
  runtime.Schedule(workers);
  std::size_t taken = 0;
  bool failed = false;
  const bool stop_at_first_failure = options != nullptr && options->stop_at_first_failure;
  if (!stoppable) {
    for (; taken < n; ++taken) report.Record(co_await coro::TakeEither(call->gather(), call->errors()));
  } else {
    const auto deadline = options != nullptr ? options->deadline.value_or(std::chrono::steady_clock::time_point::max())
                                             : std::chrono::steady_clock::time_point::max();
    for (; taken < n && !(failed && stop_at_first_failure); ++taken) {
      auto item = co_await coro::TakeEitherUntil(call->gather(), call->errors(), deadline, call->stop_token());
      if (!item) break;
      failed = failed || item->index() == 1;
      report.Record(std::move(*item));
    }
  }
  if (taken < n) {
    // Ended early: keep what has arrived, and count every other evaluator as
    // cut short.
    const bool cancelled = call->stop_token().stop_requested() || (failed && stop_at_first_failure);
    std::size_t outstanding =
        report.CutShort(call->gather(), call->errors(), cancelled ? failures.cancelled : failures.deadline_exceeded);
    // Cancel the rest, and wait a little for them to let go, so that as a
    // rule none of the caller's code is left to run; their outcomes are
    // dropped.
    call->RequestStop();
    const auto grace_end = std::chrono::steady_clock::now() + kUnwindGrace;
    for (; outstanding > 0; --outstanding) {
      if (!co_await coro::TakeEitherUntil(call->gather(), call->errors(), grace_end, std::stop_token())) break;
    }
  }
  on_caller_stop.reset();  // both point at the call
  on_chain_stop.reset();
  call->Release();
  co_return report.Take();
}

}  // namespace

coro::Task<Report> CoDivideAndConquerReport(Value data, std::vector<CoEvaluator> evaluators) {
  return Gather(std::move(data), nullptr, std::move(evaluators), nullptr);
}

coro::Task<Report> CoDivideAndConquer(Value data, std::vector<CoEvaluator> evaluators, CallOptions options) {
  co_return co_await Gather(std::move(data), nullptr, std::move(evaluators), &options);
}

coro::Task<Gathered> CoDivideAndConquer(Value data, std::vector<CoEvaluator> evaluators) {
  Report report = co_await CoDivideAndConquerReport(std::move(data), std::move(evaluators));
  co_return Gathered{std::move(report.out), std::move(report.errs)};
}

namespace {

Report BlockOnGather(const Value& data, const std::vector<CoEvaluator>& evaluators, const CallOptions* options) {
  if (coro::Runtime::Current() != nullptr) {
    throw std::logic_error("DivideAndConquer would block a coroutine worker; co_await CoDivideAndConquer instead");
  }
  try {
    // With options the call must end in time, so this thread is not lent to
    // evaluators, one of which might block it.
    return coro::Runtime::Shared().BlockOn(Gather(data, &evaluators, {}, options), options == nullptr);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::resource_unavailable_try_again) throw;
    // No worker could be started, so nothing ran: each evaluator is refused.
    const std::size_t n = evaluators.size();
    Report report{List::WithRoom(n), {}, {}, {}};
    report.errs.assign(n, internal::StartRefusal(error.code()));
    report.errs_from.resize(n);
    for (std::size_t index = 0; index < n; ++index) report.errs_from[index] = index;
    return report;
  }
}

}  // namespace

Report BlockOnCoDivideAndConquerReport(const Value& data, const std::vector<CoEvaluator>& evaluators) {
  return BlockOnGather(data, evaluators, nullptr);
}

Report BlockOnCoDivideAndConquer(const Value& data, const std::vector<CoEvaluator>& evaluators,
                                 const CallOptions& options) {
  return BlockOnGather(data, evaluators, &options);
}

Gathered BlockOnCoDivideAndConquer(const Value& data, const std::vector<CoEvaluator>& evaluators) {
  Report report = BlockOnCoDivideAndConquerReport(data, evaluators);
  return {std::move(report.out), std::move(report.errs)};
}

}  // namespace fanout
