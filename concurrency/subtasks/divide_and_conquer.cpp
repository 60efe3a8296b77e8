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
  // Starting a thread takes far longer than reading the clock: a call that
  // must end in time looks at its deadline and its stop token before each.
  const auto deadline = options != nullptr ? options->deadline.value_or(std::chrono::steady_clock::time_point::max())
                                           : std::chrono::steady_clock::time_point::max();
  const bool timed = deadline != std::chrono::steady_clock::time_point::max();
  bool ended_while_starting = false;
  for (std::size_t index = 0; index < tasks; ++index) {
    if (options != nullptr &&
        (options->stop.stop_requested() || (timed && std::chrono::steady_clock::now() >= deadline))) {
      // The rest are never started: the caller takes their evaluators back.
      ended_while_starting = true;
      call->Release(tasks - index);
      break;
    }
    std::error_code refusal;
    bool threw = false;
    try {
      // Two words, which std::function keeps without allocating.
      refusal = starter.Start([call, index] {
        const std::stop_token stop = call->stop_token();
        const std::size_t n = call->size();
        // Once the call has ended early, the caller takes back what no task
        // has begun.
        for (std::size_t next = index; next < n && !stop.stop_requested() && call->Begin(next);
             next = call->ClaimNext()) {
          call->Deliver(next, Evaluate(call->evaluator(next), call->data(), stop));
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
  if (started == 0 && !ended_while_starting) {  // nobody is left to take the evaluators beyond the limit
    for (std::size_t index = call->ClaimNext(); index < n; index = call->ClaimNext()) call->Refuse(index, last_refusal);
  }
  std::size_t taken = 0;
  bool failed = false;
  if (options == nullptr) {
    for (; taken < n; ++taken) report.Record(tasks::TakeEither(call->gather(), call->errors()));
  } else {
    for (; taken < n && !(failed && options->stop_at_first_failure); ++taken) {
      auto item = tasks::TakeEitherUntil(call->gather(), call->errors(), deadline, options->stop);
      if (!item) break;
      failed = failed || item->index() == 1;
      report.Record(std::move(*item));
    }
  }
  if (taken < n) {
    // Ended early: keep what has arrived, and count every other evaluator as
    // cut short. Those still running are told; their late outcomes go to the
    // queues and are dropped. Those no task has begun are taken back, and
    // their copies destroyed here, before the call returns.
    const bool cancelled = options->stop.stop_requested() || (failed && options->stop_at_first_failure);
    report.CutShort(call->gather(), call->errors(), cancelled ? failures.cancelled : failures.deadline_exceeded);
    call->RequestStop();
    (void)call->TakeBack();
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
