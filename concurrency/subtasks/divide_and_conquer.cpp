#include "fanout/subtasks/divide_and_conquer.hpp"

#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "call_state.hpp"
#include "fanout/tasks/bounded_queue.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace fanout {
namespace {

using Call = internal::CallState<Evaluator, tasks::BoundedQueue>;

thread_local const std::stop_token* current_stop_token = nullptr;

Outcome Evaluate(const Evaluator& e, const Value& data, const std::stop_token& stop) noexcept {
  current_stop_token = &stop;
  Outcome outcome;
  try {
    outcome = e(data);
  } catch (...) {
    outcome = {Value(), internal::EvaluatorThrew()};
  }
  current_stop_token = nullptr;
  return outcome;
}

// Runs the call; without `options` it neither ends early nor records a
// stop source.
Report Gather(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter,
              const CallOptions* options) {
  const std::size_t n = evaluators.size();
  if (n == 0) return {};
  // Everything that allocates comes before the workers start; from here on
  // nothing allocates or throws, so all N outcomes always come back.
  const internal::PrebuiltFailures& failures = internal::PrebuiltFailures::Get();
  internal::ReportBuilder report(n, options != nullptr);
  // With a limit, K tasks each take the next evaluator when done with one.
  const std::size_t limit = options != nullptr ? options->max_concurrent : 0;
  const std::size_t tasks = limit != 0 && limit < n ? limit : n;
  Call* call = new Call(data, evaluators, options != nullptr, tasks);
  std::size_t started = 0;
  Failure last_refusal;
  for (std::size_t index = 0; index < tasks; ++index) {
    std::error_code refusal;
    bool threw = false;
    try {
      // Two words, which std::function keeps without allocating.
      refusal = starter.Start([call, index] {
        const std::stop_token stop = call->stop_token();
        const std::size_t n = call->size();
        for (std::size_t next = index; next < n; next = call->ClaimNext()) {
          if (stop.stop_requested()) {  // the call has ended: just let go of the evaluator
            call->Deliver(next, Outcome{Value(), internal::PrebuiltFailures::Get().cancelled});
          } else {
            call->Deliver(next, Evaluate(call->evaluator(next), call->data(), stop));
          }
        }
        call->Release();
      });
    } catch (...) {
      threw = true;
      last_refusal = internal::StartRefusalFromException();
    }
    if (refusal && !threw) last_refusal = internal::StartRefusal(refusal);
    if (refusal || threw) {
      call->Refuse(index, last_refusal);
      call->Release();  // the task will never run: release its hold here
    } else {
      ++started;
    }
  }
  if (started == 0) {  // nobody is left to take the evaluators beyond the limit
    for (std::size_t index = call->ClaimNext(); index < n; index = call->ClaimNext()) call->Refuse(index, last_refusal);
  }
  std::size_t taken = 0;
  bool failed = false;
  if (options == nullptr) {
    for (; taken < n; ++taken) report.Record(tasks::TakeEither(call->gather(), call->errors()));
  } else {
    const auto deadline = options->deadline.value_or(std::chrono::steady_clock::time_point::max());
    for (; taken < n && !(failed && options->stop_at_first_failure); ++taken) {
      auto item = tasks::TakeEitherUntil(call->gather(), call->errors(), deadline, options->stop);
      if (!item) break;
      failed = failed || item->index() == 1;
      report.Record(std::move(*item));
    }
  }
  if (taken < n) {
    // Ended early: keep what has arrived, and count every other evaluator as
    // cut short. Their late outcomes go to the queues and are dropped.
    const bool cancelled = options->stop.stop_requested() || (failed && options->stop_at_first_failure);
    report.CutShort(call->gather(), call->errors(), cancelled ? failures.cancelled : failures.deadline_exceeded);
    call->RequestStop();
  }
  call->Release();
  return report.Take();
}

}  // namespace

Gathered DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators) {
  return DivideAndConquer(data, evaluators, tasks::CachedThreadPool::Shared());
}

Gathered DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter) {
  Report report = Gather(data, evaluators, starter, nullptr);
  return {std::move(report.out), std::move(report.errs)};
}

Report DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators, const CallOptions& options,
                        tasks::TaskStarter& starter) {
  return Gather(data, evaluators, starter, &options);
}

Report DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators, const CallOptions& options) {
  return Gather(data, evaluators, tasks::CachedThreadPool::Shared(), &options);
}

std::stop_token CurrentStopToken() noexcept {
  return current_stop_token != nullptr ? *current_stop_token : std::stop_token();
}

}  // namespace fanout
