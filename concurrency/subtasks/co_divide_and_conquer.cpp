#include "fanout/subtasks/co_divide_and_conquer.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "call_state.hpp"
#include "fanout/coro/bounded_queue.hpp"

namespace fanout {
namespace {

using CoCall = internal::CallState<CoEvaluator, coro::BoundedQueue>;

// One evaluator's task of its own: runs it, and delivers its outcome once its
// frame and its copy of the evaluator are gone.
coro::detail::Detached Work(CoCall* call, std::size_t index) {
  Outcome outcome;
  try {
    coro::Task<Outcome> evaluation = call->evaluator(index)(call->data());
    outcome = co_await std::move(evaluation);
  } catch (...) {
    outcome = Outcome{Value(), internal::EvaluatorThrew()};
  }
  call->Deliver(index, std::move(outcome));
  call->Release();
}

}  // namespace

coro::Task<Report> CoDivideAndConquerReport(Value data, std::vector<CoEvaluator> evaluators) {
  const std::size_t n = evaluators.size();
  if (n == 0) co_return Report{};
  const internal::PrebuiltFailures& failures = internal::PrebuiltFailures::Get();
  Report report{List::WithRoom(n), {}, {}, {}};
  report.errs.reserve(n);
  report.out_from.reserve(n);
  report.errs_from.reserve(n);
  // The call takes the evaluators over, so this frame keeps no copy.
  CoCall* call = new CoCall(std::move(data), std::move(evaluators));
  // All start together, in list order, with one hand-over to the runtime.
  coro::detail::RunBatch workers;
  for (std::size_t index = 0; index < n; ++index) {
    coro::detail::Detached worker = Work(call, index);
    if (worker) {
      workers.Add(worker.runnable());
    } else {  // no memory for its frame: it never runs
      call->Refuse(index, failures.start_bad_alloc);
      call->Release();
    }
  }
  coro::Runtime::Here().Schedule(workers);
  for (std::size_t taken = 0; taken < n; ++taken) {
    auto item = co_await coro::TakeEither(call->gather(), call->errors());
    if (item.index() == 0) {
      report.out.Append(std::move(std::get<0>(item).item));
      report.out_from.push_back(std::get<0>(item).index);
    } else {
      report.errs.push_back(std::move(std::get<1>(item).item));
      report.errs_from.push_back(std::get<1>(item).index);
    }
  }
  call->Release();
  co_return report;
}

coro::Task<Gathered> CoDivideAndConquer(Value data, std::vector<CoEvaluator> evaluators) {
  Report report = co_await CoDivideAndConquerReport(std::move(data), std::move(evaluators));
  co_return Gathered{std::move(report.out), std::move(report.errs)};
}

Report BlockOnCoDivideAndConquerReport(const Value& data, const std::vector<CoEvaluator>& evaluators) {
  if (coro::Runtime::Current() != nullptr) {
    throw std::logic_error("DivideAndConquer would block a coroutine worker; co_await CoDivideAndConquer instead");
  }
  try {
    return coro::Runtime::Shared().BlockOn(CoDivideAndConquerReport(data, evaluators));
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

Gathered BlockOnCoDivideAndConquer(const Value& data, const std::vector<CoEvaluator>& evaluators) {
  Report report = BlockOnCoDivideAndConquerReport(data, evaluators);
  return {std::move(report.out), std::move(report.errs)};
}

}  // namespace fanout
