#include "fanout/gather/divide_and_conquer.hpp"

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

#include "arrival_source.hpp"
#include "call_state.hpp"
#include "fanout/gather/outcome_stream.hpp"
#include "fanout/tasks/bounded_queue.hpp"
#include "fanout/tasks/thread_pool.hpp"
#include "gather_cursor.hpp"
#include "prebuilt_failures.hpp"
#include "report_builder.hpp"

namespace fanout {
inline namespace gather {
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

// The state of a call; without `options` it neither ends early nor records
// a stop source. The caller holds one reference.
Call* MakeCall(const Value& data, const std::vector<Evaluator>& evaluators, const CallOptions* options) {
  const std::size_t n = evaluators.size();
  // With a limit, K tasks each take the next evaluator when done with one.
  const std::size_t limit = options != nullptr ? options->max_concurrent : 0;
  const std::size_t tasks = limit != 0 && limit < n ? limit : n;
  return Call::Make(data, evaluators, options != nullptr, tasks, options != nullptr && options->timings);
}

// Starts the tasks of a call. Everything that allocates comes before; from
// here on nothing allocates or throws, so all N outcomes always come back.
void StartTasks(Call* call, tasks::TaskStarter& starter, const CallOptions* options) noexcept {
  const std::size_t n = call->size();
  const std::size_t tasks = call->tasks();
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
}

// A call that may end early, gathered one arrival at a time (for the call
// with options, and for a stream). The options are the caller's (`options`)
// or, for a stream, its own copy.
class ThreadGathering final : public internal::ArrivalSource {
 public:
  ThreadGathering(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter,
                  const CallOptions& options)
      : ThreadGathering(data, evaluators, starter, &options) {}
  ThreadGathering(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter,
                  CallOptions&& options)
      : owned_(std::move(options)) {
    Start(data, evaluators, starter, &*owned_);
  }
  ThreadGathering(const ThreadGathering&) = delete;
  ThreadGathering& operator=(const ThreadGathering&) = delete;
  ~ThreadGathering() override {
    if (call_ == nullptr) return;
    cursor_->EndEarly(internal::PrebuiltFailures::Get().cancelled, CallEnd::kStopped);
    cursor_.reset();
    call_->Release();
  }

  std::optional<Arrival> Next() override {
    if (call_ == nullptr) return std::nullopt;
    for (;;) {
      std::optional<Arrival> arrival;
      switch (cursor_->Poll(arrival)) {
        case Cursor::Step::kArrival: return arrival;
        case Cursor::Step::kEnd: return std::nullopt;
        case Cursor::Step::kWait: break;
      }
      auto item = tasks::TakeEitherUntil(call_->gather(), call_->errors(), deadline_, options_->stop);
      if (item) return cursor_->Accept(std::move(*item));
      const internal::PrebuiltFailures& failures = internal::PrebuiltFailures::Get();
      const bool stopped = options_->stop.stop_requested();
      cursor_->EndEarly(stopped ? failures.cancelled : failures.deadline_exceeded,
                        stopped ? CallEnd::kStopped : CallEnd::kDeadline);
    }
  }

  void Stop() noexcept override {
    if (call_ != nullptr) cursor_->EndEarly(internal::PrebuiltFailures::Get().cancelled, CallEnd::kStopped);
  }

  std::size_t size() const noexcept { return call_ != nullptr ? call_->size() : 0; }
  CallEnd why() const noexcept { return cursor_ ? cursor_->why() : CallEnd::kEveryOutcome; }
  void FillTimings(std::vector<EvaluatorTiming>& out) const {
    if (call_ != nullptr) call_->FillTimings(out, cursor_->ended_at());
  }

 private:
  using Cursor = internal::GatherCursor<Call>;

  ThreadGathering(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter,
                  const CallOptions* options) {
    Start(data, evaluators, starter, options);
  }

  void Start(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter,
             const CallOptions* options) {
    options_ = options;
    deadline_ = options->deadline.value_or(std::chrono::steady_clock::time_point::max());
    if (evaluators.empty()) return;
    (void)internal::PrebuiltFailures::Get();
    Call* call = MakeCall(data, evaluators, options);
    try {
      cursor_.emplace(*call, options);
    } catch (...) {
      call->Release(call->tasks() + 1);
      throw;
    }
    call_ = call;
    StartTasks(call, starter, options);
  }

  std::optional<CallOptions> owned_;
  const CallOptions* options_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};
  Call* call_ = nullptr;
  std::optional<Cursor> cursor_;
};

// The call without options.
Report GatherAll(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter) {
  const std::size_t n = evaluators.size();
  if (n == 0) return {};
  (void)internal::PrebuiltFailures::Get();
  internal::ReportBuilder report(n);
  Call* call = MakeCall(data, evaluators, nullptr);
  StartTasks(call, starter, nullptr);
  for (std::size_t taken = 0; taken < n; ++taken) report.Record(tasks::TakeEither(call->gather(), call->errors()));
  call->Release();
  return report.Take();
}

Report GatherWith(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter,
                  const CallOptions& options) {
  const std::size_t n = evaluators.size();
  if (n == 0) return {};
  internal::ReportBuilder report(n);
  ThreadGathering gathering(data, evaluators, starter, options);
  while (std::optional<Arrival> arrival = gathering.Next()) report.Record(std::move(*arrival));
  report.Ended(gathering.why());
  Report taken = report.Take();
  if (options.timings) gathering.FillTimings(taken.timings);
  return taken;
}

}  // namespace

Gathered DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators) {
  return DivideAndConquer(data, evaluators, tasks::CachedThreadPool::Shared());
}

Gathered DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter) {
  Report report = GatherAll(data, evaluators, starter);
  return {std::move(report.out), std::move(report.errs)};
}

Report DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators, const CallOptions& options,
                        tasks::TaskStarter& starter) {
  return GatherWith(data, evaluators, starter, options);
}

Report DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators, const CallOptions& options) {
  return GatherWith(data, evaluators, tasks::CachedThreadPool::Shared(), options);
}

OutcomeStream StreamOutcomes(const Value& data, const std::vector<Evaluator>& evaluators, CallOptions options,
                             tasks::TaskStarter& starter) {
  auto gathering = std::make_unique<ThreadGathering>(data, evaluators, starter, std::move(options));
  const std::size_t n = gathering->size();
  return OutcomeStream(std::move(gathering), n);
}

OutcomeStream StreamOutcomes(const Value& data, const std::vector<Evaluator>& evaluators, CallOptions options) {
  return StreamOutcomes(data, evaluators, std::move(options), tasks::CachedThreadPool::Shared());
}

std::stop_token CurrentStopToken() noexcept {
  return current_stop_token != nullptr ? *current_stop_token : std::stop_token();
}

}  // namespace gather
}  // namespace fanout
