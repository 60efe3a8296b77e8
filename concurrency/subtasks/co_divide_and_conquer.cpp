#include "fanout/subtasks/co_divide_and_conquer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <utility>
#include <variant>

#include "arrival_source.hpp"
#include "call_state.hpp"
#include "fanout/coro/bounded_queue.hpp"
#include "fanout/coro/frame_arena.hpp"
#include "fanout/subtasks/outcome_stream.hpp"
#include "gather_cursor.hpp"
#include "prebuilt_failures.hpp"
#include "report_builder.hpp"

namespace fanout {
namespace {

struct EvaluatorTask;

// The tasks of a call, and the memory for their evaluators' frames: a call
// without a limit has every frame pending at once.
struct CoTasks {
  // Room for an evaluator's frame in a small call's embedded block: the
  // frames of evaluators that keep little across their waits fit.
  static constexpr std::size_t kEmbeddedBytesPerEvaluator = 256;

  CoTasks(std::size_t tasks, std::size_t evaluators, tasks::detail::CarvedBlock* embedded);
  ~CoTasks();
  tasks::LargeArray<EvaluatorTask> slots;
  coro::FrameArena frames;
  coro::Runtime* runtime = nullptr;  // where the tasks run
  // Whether each outcome goes into the queues at once, rather than in runs:
  // for a call that must see every outcome in time (a deadline, a stop
  // token, a limit, a stoppable chain). Set before the tasks start.
  bool deliver_at_once = true;
};

using CoCall = internal::CallState<CoEvaluator, coro::BoundedQueue, CoTasks>;

// After a call ends early, how long it waits for the evaluators it cancelled
// to unwind. Those suspended on the runtime's own waits resume at once, so
// this bounds only evaluators that wait on something else or block.
constexpr auto kUnwindGrace = std::chrono::milliseconds(20);
// The most outcomes the gathering loop takes under one hold of the queues'
// locks.
constexpr std::size_t kGatherRun = 32;

// One task of its own: runs evaluator `index`, and with a limit the next ones
// no task has taken yet. It needs no coroutine frame of its own: the run
// queue starts the evaluator's task straight away, and when that task ends,
// Ended delivers its outcome and queues the task again for the next
// evaluator (not a direct transfer, which compilers do not promise to make
// without growing the stack). Each outcome is delivered once the evaluator's
// frame and its copy of the evaluator are gone.
struct EvaluatorTask : coro::detail::Runnable, coro::detail::TaskDone {
  CoCall* call = nullptr;
  std::size_t index = 0;
  coro::Task<Outcome> evaluation;
};

CoTasks::CoTasks(std::size_t tasks, std::size_t evaluators, tasks::detail::CarvedBlock* embedded)
    : slots(tasks), frames(tasks == evaluators ? evaluators : 0, embedded) {}
CoTasks::~CoTasks() = default;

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
  std::array<internal::From<Value>, kHeldOutcomes> result_run;
  std::array<internal::From<Failure>, kHeldOutcomes> failure_run;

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
  if (call->stop_token().stop_requested()) outcome = Outcome{Value(), internal::PrebuiltFailures::Get().cancelled};
  if (outcome.failure) {
    held.failure_run[held.failures++] = internal::From<Failure>{index, std::move(outcome.failure)};
  } else {
    held.result_run[held.results++] = internal::From<Value>{index, std::move(outcome.result)};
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
      outcome = Outcome{Value(), internal::EvaluatorThrew()};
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
    outcome = Outcome{Value(), call->stop_token().stop_requested() ? internal::PrebuiltFailures::Get().cancelled
                                                                   : internal::EvaluatorThrew()};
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

// Ends the call when a stop is requested on a token it watches.
struct StopCall {
  CoCall* call;
  void operator()() const noexcept { call->RequestStop(); }
};

// The state of a call, whose evaluators are `borrowed` (they outlive the
// call, as a blocking caller's do: each is copied once, into the call) or
// else `owned`. The caller holds one reference.
CoCall* MakeCall(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator>& owned,
                 const CallOptions* options, bool stoppable) {
  const std::size_t n = borrowed != nullptr ? borrowed->size() : owned.size();
  const std::size_t limit = options != nullptr ? options->max_concurrent : 0;
  const std::size_t tasks = limit != 0 && limit < n ? limit : n;
  // The call keeps the only copy of the evaluators.
  return borrowed != nullptr ? CoCall::Make(std::move(data), *borrowed, stoppable, tasks)
                             : CoCall::Make(std::move(data), std::move(owned), stoppable, tasks);
}

// Starts every task of the call, together, in list order, with one
// hand-over to the runtime of the running coroutine.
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

// A call without options outside a stoppable chain: it cannot end early.
coro::Task<Report> GatherAll(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator> owned) {
  const std::size_t n = borrowed != nullptr ? borrowed->size() : owned.size();
  if (n == 0) co_return Report{};
  (void)internal::PrebuiltFailures::Get();
  internal::ReportBuilder report(n);
  CoCall* call = MakeCall(std::move(data), borrowed, owned, nullptr, false);
  call->task_state().deliver_at_once = false;
  StartTasks(call);
  // What has arrived is taken in runs, each item as one pass would take it,
  // so that the queues' locks are taken once a run; the loop waits only when
  // nothing is there.
  std::array<std::optional<internal::ReportBuilder::Item>, kGatherRun> arrived;
  std::size_t taken = 0;
  while (taken < n) {
    const std::size_t run = std::min(arrived.size(), n - taken);
    const std::size_t got = coro::TryTakeEither(call->gather(), call->errors(), std::span(arrived).first(run));
    for (std::size_t i = 0; i < got; ++i) report.Record(std::move(*arrived[i]));
    taken += got;
    if (got == 0) {
      report.Record(co_await coro::TakeEither(call->gather(), call->errors()));
      ++taken;
    }
  }
  call->Release();
  co_return report.Take();
}

}  // namespace

namespace internal {

// A call that may end early, gathered one arrival at a time (for the call
// with options or in a stoppable chain, and for a stream). The options are
// the caller's (`options`, which outlive it) or, for a stream, its own copy.
class CoGathering {
 public:
  CoGathering(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator> owned,
              const CallOptions* options, std::optional<CallOptions> owned_options = {})
      : owned_options_(std::move(owned_options)) {
    if (owned_options_) options = &*owned_options_;
    deadline_ = options != nullptr ? options->deadline.value_or(std::chrono::steady_clock::time_point::max())
                                   : std::chrono::steady_clock::time_point::max();
    size_ = borrowed != nullptr ? borrowed->size() : owned.size();
    if (size_ == 0) return;
    (void)internal::PrebuiltFailures::Get();
    CoCall* call = MakeCall(std::move(data), borrowed, owned, options, true);
    const std::stop_token* chain = coro::detail::StoppableRunningStop();
    // What must keep time or may end at any outcome needs every outcome at
    // once; a stream that gathers everything takes them in runs.
    call->task_state().deliver_at_once = options == nullptr || options->deadline || options->stop.stop_possible() ||
                                         options->max_concurrent != 0 || options->stop_at_first_failure ||
                                         options->policy.may_end_early() || chain != nullptr;
    try {
      cursor_.emplace(*call, options);
      // A call inside a coroutine evaluator ends when that evaluator is
      // cancelled.
      if (options != nullptr && options->stop.stop_possible()) on_caller_stop_.emplace(options->stop, StopCall{call});
      if (chain != nullptr) on_chain_stop_.emplace(*chain, StopCall{call});
    } catch (...) {
      on_caller_stop_.reset();
      cursor_.reset();
      call->Release(call->tasks() + 1);
      throw;
    }
    call_ = call;
    StartTasks(call);
  }
  CoGathering(const CoGathering&) = delete;
  CoGathering& operator=(const CoGathering&) = delete;

  // Without Close: ends the call, and lets the cancelled evaluators unwind
  // on their own.
  ~CoGathering() {
    if (call_ == nullptr) return;
    cursor_->EndEarly(PrebuiltFailures::Get().cancelled);
    LetGo();
  }

  std::size_t size() const noexcept { return size_; }

  // One pull, as an awaiter's three steps, without a frame of its own (so
  // that pulling what has arrived costs no allocation and, where the
  // compiler makes no tail calls, no stack). One pull at a time.
  //
  // Ready: true when the next arrival (or the end) is settled without
  // waiting.
  bool PullReady() {
    pulled_.reset();
    if (call_ == nullptr) return true;
    return Settle();
  }
  // Not ready: waits for the next item; false when it came meanwhile.
  bool PullSuspend(std::coroutine_handle<> awaiting) {
    for (;;) {
      waiting_.emplace(call_->gather(), call_->errors(), deadline_, call_->stop_token());
      if (waiting_->await_suspend(awaiting)) return true;
      if (Taken() || Settle()) return false;
    }
  }
  std::optional<Arrival> PullResume() {
    if (waiting_ && !Taken()) (void)Settle();  // after the end nothing waits
    return std::move(pulled_);
  }

  void Stop() noexcept {
    if (call_ != nullptr) cursor_->EndEarly(PrebuiltFailures::Get().cancelled);
  }

  // Ends the call if it is still going, drops what is left to pull, and
  // waits a little for the cancelled evaluators to let go, so that as a rule
  // none of the caller's code is left to run; their outcomes are dropped.
  coro::Task<void> Close() {
    if (call_ == nullptr) co_return;
    cursor_->EndEarly(PrebuiltFailures::Get().cancelled);
    while (run_next_ < run_size_) (void)cursor_->TakenBeforeTheEnd(std::move(*run_[run_next_++]));
    for (std::optional<Arrival> dropped; cursor_->Poll(dropped) == Cursor::Step::kArrival;) dropped.reset();
    if (cursor_->ended_early()) {
      // The late outcomes are dropped as they come, what is there in runs.
      const auto grace_end = std::chrono::steady_clock::now() + kUnwindGrace;
      for (std::size_t late = cursor_->late(); late > 0;) {
        const std::size_t got =
            coro::TryTakeEither(call_->gather(), call_->errors(), std::span(run_).first(std::min(run_.size(), late)));
        for (std::size_t i = 0; i < got; ++i) run_[i].reset();
        late -= got;
        if (got != 0 || late == 0) continue;
        auto taken = co_await coro::TakeEitherUntil(call_->gather(), call_->errors(), grace_end, std::stop_token());
        if (!taken.taken()) break;
        --late;
      }
    }
    LetGo();
  }

 private:
  using Cursor = GatherCursor<CoCall>;
  using Waiting = coro::detail::TakeEitherUntilAwaiter<From<Value>, From<Failure>>;
  using Item = ReportBuilder::Item;

  // Polls the cursor: true when an arrival or the end is settled, false when
  // the pull must wait for an item.
  //
  // What has arrived is taken in runs, each item as one pass would take it,
  // so that the queues' locks are taken once a run; the items of a run are
  // handed out one by one, and those still in hand when the call ends are
  // among the ones queued at the end.
  bool Settle() {
    for (;;) {
      if (run_next_ < run_size_) {
        Item& item = *run_[run_next_++];
        pulled_ = cursor_->ended() ? cursor_->TakenBeforeTheEnd(std::move(item)) : cursor_->Accept(std::move(item));
        return true;
      }
      if (cursor_->Poll(pulled_) != Cursor::Step::kWait) return true;
      run_next_ = 0;
      run_size_ = coro::TryTakeEither(call_->gather(), call_->errors(), std::span(run_).first(run_.size()));
      if (run_size_ == 0) return false;
    }
  }
  // The wait's outcome: true when it took an item (now pulled); otherwise
  // the call has ended early, and Settle yields the rest.
  bool Taken() {
    auto result = waiting_->await_resume();
    waiting_.reset();
    if (result.taken()) {
      pulled_ = cursor_->Accept(std::move(*result.item));
      return true;
    }
    const PrebuiltFailures& failures = PrebuiltFailures::Get();
    cursor_->EndEarly(call_->stop_token().stop_requested() ? failures.cancelled : failures.deadline_exceeded);
    return false;
  }

  void LetGo() noexcept {
    on_caller_stop_.reset();  // both point at the call
    on_chain_stop_.reset();
    cursor_.reset();
    std::exchange(call_, nullptr)->Release();
  }

  std::optional<CallOptions> owned_options_;
  std::chrono::steady_clock::time_point deadline_{};
  std::size_t size_ = 0;
  CoCall* call_ = nullptr;
  std::optional<Cursor> cursor_;
  std::optional<std::stop_callback<StopCall>> on_caller_stop_;
  std::optional<std::stop_callback<StopCall>> on_chain_stop_;
  std::optional<Waiting> waiting_;
  std::optional<Arrival> pulled_;
  std::array<std::optional<Item>, kGatherRun> run_;
  std::size_t run_next_ = 0;
  std::size_t run_size_ = 0;
};

// co_await gathering.Pull(): the next arrival.
struct Pull {
  CoGathering& gathering;
  bool await_ready() { return gathering.PullReady(); }
  bool await_suspend(std::coroutine_handle<> awaiting) { return gathering.PullSuspend(awaiting); }
  std::optional<Arrival> await_resume() { return gathering.PullResume(); }
};

}  // namespace internal

namespace {

// Without `options` and outside a stoppable chain, the call neither ends
// early nor makes a stop source.
coro::Task<Report> Gather(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator> owned,
                          const CallOptions* options) {
  const std::size_t n = borrowed != nullptr ? borrowed->size() : owned.size();
  if (n == 0) co_return Report{};
  if (options == nullptr && coro::detail::StoppableRunningStop() == nullptr) {
    co_return co_await GatherAll(std::move(data), borrowed, std::move(owned));
  }
  internal::ReportBuilder report(n);
  internal::CoGathering gathering(std::move(data), borrowed, std::move(owned), options);
  // A policy's predicate that throws has ended the call: its exception
  // goes to the caller once the cancelled evaluators have unwound.
  std::exception_ptr thrown;
  for (;;) {
    std::optional<Arrival> arrival;
    try {
      arrival = co_await internal::Pull{gathering};
    } catch (...) {
      thrown = std::current_exception();
      break;
    }
    if (!arrival) break;
    report.Record(std::move(*arrival));
  }
  co_await gathering.Close();
  if (thrown) std::rethrow_exception(thrown);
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
    // A plain thread is in no stoppable chain: without options the call
    // cannot end early.
    if (options == nullptr) return coro::Runtime::Shared().BlockOn(GatherAll(data, &evaluators, {}), true);
    return coro::Runtime::Shared().BlockOn(Gather(data, &evaluators, {}, options), false);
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

// Pulls the next arrival, waiting for it, and then those that are settled
// without waiting, up to `out.size()`; a none among them is the end. An
// exception from the first pull propagates; one from a later pull ends the
// run and is kept in `thrown`, for after the arrivals before it.
coro::Task<std::size_t> PullRun(internal::CoGathering& gathering, std::span<std::optional<Arrival>> out,
                                std::exception_ptr& thrown) {
  out[0] = co_await internal::Pull{gathering};
  std::size_t got = 1;
  try {
    // A pull that would wait is left before it waits, with nothing to undo.
    while (out[got - 1] && got < out.size() && gathering.PullReady()) out[got++] = gathering.PullResume();
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return got;
}

// A blocking stream over a coroutine call on the shared runtime: a step
// that finds nothing pulled blocks this thread until the call's coroutine
// has taken the next arrival, and brings back with it what else has
// arrived, so that a stream that keeps up costs one hand-over a run rather
// than one an arrival.
class BlockingCoGathering final : public internal::ArrivalSource {
 public:
  explicit BlockingCoGathering(std::unique_ptr<internal::CoGathering> gathering) noexcept
      : gathering_(std::move(gathering)) {}
  ~BlockingCoGathering() override {
    try {
      coro::Runtime::Shared().BlockOn(gathering_->Close(), false);
    } catch (...) {
      // No memory for the wait: the call still ends, as the gathering goes.
    }
  }
  std::optional<Arrival> Next() override {
    if (next_ == size_) {
      if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
      if (ended_) return std::nullopt;
      next_ = 0;
      size_ = 0;
      size_ = coro::Runtime::Shared().BlockOn(PullRun(*gathering_, pulled_, thrown_), false);
    }
    std::optional<Arrival> arrival = std::move(pulled_[next_++]);
    if (!arrival) ended_ = true;
    return arrival;
  }
  void Stop() noexcept override { gathering_->Stop(); }

 private:
  std::unique_ptr<internal::CoGathering> gathering_;
  std::array<std::optional<Arrival>, kGatherRun> pulled_;
  std::size_t next_ = 0;
  std::size_t size_ = 0;
  std::exception_ptr thrown_;
  bool ended_ = false;
};

// Starts the call on a worker, where it finds its runtime.
coro::Task<std::unique_ptr<internal::CoGathering>> StartGathering(const Value& data,
                                                                  const std::vector<CoEvaluator>& evaluators,
                                                                  CallOptions options) {
  co_return std::make_unique<internal::CoGathering>(data, &evaluators, std::vector<CoEvaluator>(), nullptr,
                                                    std::move(options));
}

}  // namespace

OutcomeStream StreamOutcomes(const Value& data, const std::vector<CoEvaluator>& evaluators, CallOptions options) {
  if (coro::Runtime::Current() != nullptr) {
    throw std::logic_error("StreamOutcomes would block a coroutine worker; use CoOutcomeStream instead");
  }
  auto source = std::make_unique<BlockingCoGathering>(
      coro::Runtime::Shared().BlockOn(StartGathering(data, evaluators, std::move(options)), false));
  return OutcomeStream(std::move(source), evaluators.size());
}

CoOutcomeStream::CoOutcomeStream(Value data, std::vector<CoEvaluator> evaluators, CallOptions options)
    : gathering_(std::make_unique<internal::CoGathering>(std::move(data), nullptr, std::move(evaluators), nullptr,
                                                         std::move(options))),
      size_(gathering_->size()) {}
CoOutcomeStream::CoOutcomeStream(CoOutcomeStream&&) noexcept = default;
CoOutcomeStream& CoOutcomeStream::operator=(CoOutcomeStream&&) noexcept = default;
CoOutcomeStream::~CoOutcomeStream() = default;

bool CoOutcomeStream::NextAwaiter::await_ready() {
  return gathering_ == nullptr || gathering_->PullReady();
}
bool CoOutcomeStream::NextAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  return gathering_->PullSuspend(awaiting);
}
std::optional<Arrival> CoOutcomeStream::NextAwaiter::await_resume() {
  if (gathering_ == nullptr) return std::nullopt;
  return gathering_->PullResume();
}

CoOutcomeStream::NextAwaiter CoOutcomeStream::Next() noexcept {
  return NextAwaiter(gathering_.get());
}

void CoOutcomeStream::Stop() noexcept {
  if (gathering_ != nullptr) gathering_->Stop();
}

coro::Task<void> CoOutcomeStream::Close() {
  if (gathering_ == nullptr) return []() -> coro::Task<void> { co_return; }();
  return gathering_->Close();
}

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
