#include "co_call.hpp"

#include <array>
#include <coroutine>
#include <exception>
#include <new>
#include <span>
#include <stop_token>
#include <utility>

#include "fanout/coro/runtime.hpp"
#include "prebuilt_failures.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

CoTasks::CoTasks(std::size_t tasks, std::size_t evaluators, tasks::detail::CarvedBlock* embedded)
    : slots(tasks), frames(tasks == evaluators ? evaluators : 0, embedded) {}
CoTasks::~CoTasks() = default;

namespace {

// What a worker puts off for the call whose tasks it runs, so that the
// tasks of one call do not each write the lines that every task writes:
// the references of the tasks that have let go of the call (given back when
// the worker pauses; all they hold off is freeing the call's memory), and,
// for a call that cannot end early, the outcomes it has delivered, put in
// runs. It is registered with the worker as work put off until it pauses
// (coro::detail::Deferred), for the call's chain: the runtime flushes the
// outcomes before the worker resumes a coroutine of any other chain (such as
// the gathering loop), and everything when it pauses; it is flushed here
// too when a run is full.
constexpr std::size_t kHeldOutcomes = 32;

struct HeldForCall {
  coro::detail::Deferred deferred{&Flush};
  CoCall* call = nullptr;
  std::size_t releases = 0;
  std::size_t results = 0;
  std::size_t failures = 0;
  std::array<From<Value>, kHeldOutcomes> result_run;
  std::array<From<Failure>, kHeldOutcomes> failure_run;

  void PutOutcomes() noexcept {
    if (results != 0) call->PutResults(std::span(result_run).first(std::exchange(results, 0)));
    if (failures != 0) call->PutFailures(std::span(failure_run).first(std::exchange(failures, 0)));
  }
  void LetGo() noexcept {
    if (call == nullptr) return;
    PutOutcomes();
    CoCall* const done_with = std::exchange(call, nullptr);
    if (const std::size_t count = std::exchange(releases, 0)) done_with->Release(count);
  }
  // Makes `next` the call held for; false, holding nothing, off a worker.
  bool HoldFor(CoCall* next) noexcept {
    if (call != next) {
      LetGo();
      call = next;
      deferred.chain = &next->stop_token();
    }
    if (coro::detail::DeferOnWorker(deferred)) return true;
    call = nullptr;
    return false;
  }

  static bool Flush(coro::detail::Deferred& deferred, const coro::detail::Runnable* next) noexcept;
};

thread_local HeldForCall held;

bool HeldForCall::Flush(coro::detail::Deferred& /*deferred*/, const coro::detail::Runnable* next) noexcept {
  if (next == nullptr) {
    held.LetGo();
    return false;
  }
  // A coroutine of another chain: it may be waiting for the outcomes.
  if (held.call != nullptr) held.PutOutcomes();
  return held.call != nullptr;
}

void ReleaseSoon(CoCall* call) noexcept {
  if (!held.HoldFor(call)) {
    call->Release();
    return;
  }
  ++held.releases;
}

// Delivers evaluator `index`'s outcome; on a worker, for a call that has
// no time to keep (it cannot end early, or only by its stream's caller,
// who may see an outcome a run later), as part of a run.
// Holding it keeps the call alive: the task has not let go yet.
void DeliverSoon(CoCall* call, std::size_t index, Outcome&& outcome) noexcept {
  if (call->task_state().deliver_at_once || !held.HoldFor(call)) {
    call->Deliver(index, std::move(outcome));
    return;
  }
  call->DropEvaluator(index);
  // As Deliver does: once the call has ended, an outcome is what the
  // evaluator made of the stop.
  if (call->stop_token().stop_requested()) outcome = Outcome{Value(), PrebuiltFailures::Get().cancelled};
  if (outcome.failure) {
    held.failure_run[held.failures++] = From<Failure>{index, std::move(outcome.failure)};
  } else {
    held.result_run[held.results++] = From<Value>{index, std::move(outcome.result)};
  }
  if (held.results == kHeldOutcomes || held.failures == kHeldOutcomes) held.PutOutcomes();
}

// The index after `task`'s, or the end when the task has no more to take.
void MoveOn(EvaluatorTask& task) noexcept {
  CoCall* call = task.call;
  task.index = call->tasks() < call->size() ? call->ClaimNext() : call->size();
}

// Begins evaluator `task.index`, delivering at once for those that cannot
// begin (the call has ended, the evaluator threw, no memory for its frame);
// returns the coroutine that begins it, or a no-op once the task has none
// left, having let go of the call.
std::coroutine_handle<> BeginNext(EvaluatorTask& task) noexcept {
  CoCall* call = task.call;
  const std::stop_token& stop = call->stop_token();
  // Once the call has ended early, the caller takes back what no task has
  // begun.
  for (; task.index < call->size() && !stop.stop_requested() && call->Begin(task.index); MoveOn(task)) {
    Outcome outcome;
    try {
      const coro::FrameArena::Scope frames(call->task_state().frames);
      task.evaluation = call->evaluator(task.index)(call->data());
      if (task.evaluation) {
        coro::detail::RunningStop() = &stop;
        return task.evaluation.StartUnawaited(task);
      }
      throw std::bad_alloc();  // no memory for the evaluator's frame
    } catch (...) {
      outcome = Outcome{Value(), EvaluatorThrew()};
    }
    DeliverSoon(call, task.index, std::move(outcome));
  }
  ReleaseSoon(call);
  return std::noop_coroutine();
}

std::coroutine_handle<> Ended(coro::detail::TaskDone& done) noexcept {
  EvaluatorTask& task = static_cast<EvaluatorTask&>(done);
  CoCall* call = task.call;
  Outcome outcome;
  try {
    outcome = task.evaluation.TakeResult();
  } catch (...) {
    // Cancelled, or anything else thrown while the call was ending, is
    // dropped anyway: keep it cheap.
    outcome =
        Outcome{Value(), call->stop_token().stop_requested() ? PrebuiltFailures::Get().cancelled : EvaluatorThrew()};
  }
  task.evaluation = coro::Task<Outcome>();  // its frame goes before the outcome is delivered
  DeliverSoon(call, task.index, std::move(outcome));
  MoveOn(task);
  if (task.index < call->size()) {
    coro::detail::Schedule(*call->task_state().runtime, task);
    return std::noop_coroutine();
  }
  ReleaseSoon(call);
  return std::noop_coroutine();
}

void Begin(coro::detail::Runnable& runnable) noexcept {
  BeginNext(static_cast<EvaluatorTask&>(runnable)).resume();
}

}  // namespace

CoCall* MakeCall(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator>& owned,
                 const CallOptions* options, bool stoppable) {
  const std::size_t n = borrowed != nullptr ? borrowed->size() : owned.size();
  const std::size_t limit = options != nullptr ? options->max_concurrent : 0;
  const std::size_t tasks = limit != 0 && limit < n ? limit : n;
  // The call keeps the only copy of the evaluators.
  const bool timings = options != nullptr && options->timings;
  return borrowed != nullptr ? CoCall::Make(std::move(data), *borrowed, stoppable, tasks, timings)
                             : CoCall::Make(std::move(data), std::move(owned), stoppable, tasks, timings);
}

void StartTasks(CoCall* call) noexcept {
  coro::Runtime& runtime = coro::Runtime::Here();
  call->task_state().runtime = &runtime;
  coro::detail::RunBatch workers;
  for (std::size_t index = 0; index < call->tasks(); ++index) {
    EvaluatorTask& task = call->task_state().slots[index];
    task.run = &Begin;
    task.stop = &call->stop_token();
    task.ended = &Ended;
    task.call = call;
    task.index = index;
    workers.Add(task);
  }
  coro::detail::Schedule(runtime, workers);
}

}  // namespace internal
}  // namespace gather
}  // namespace fanout
