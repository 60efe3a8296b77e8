#pragma once

// What both fan-out paths share: the call state that workers deliver into,
// and the failures that must be at hand when memory has run out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fanout/subtasks/outcome.hpp"
#include "fanout/tasks/detail/checks.hpp"
#include "fanout/tasks/detail/memory.hpp"
#include "fanout/tasks/large_array.hpp"

namespace fanout::internal {

// Failure messages that must be at hand when memory has run out: made once,
// before the first worker of the first call starts, and never freed.
struct PrebuiltFailures {
  PrebuiltFailures();

  // What a starter refuses with when the system runs out of threads or memory.
  static constexpr std::errc kKnownStartErrors[] = {std::errc::resource_unavailable_try_again,
                                                    std::errc::not_enough_memory, std::errc::operation_not_permitted,
                                                    std::errc::invalid_argument, std::errc::function_not_supported};
  Failure start_errors[std::size(kKnownStartErrors)];
  const Failure start_bad_alloc;
  const Failure start_threw_other;
  const Failure start_unknown;
  const Failure threw_bad_alloc;
  const Failure threw_other;
  const Failure threw_unkept;
  const Failure deadline_exceeded;
  const Failure cancelled;

  static const PrebuiltFailures& Get();
};

// The failure for a worker that could not be started.
Failure StartRefusal(const std::error_code& error) noexcept;
// The same, inside a catch block, for a starter that threw.
Failure StartRefusalFromException() noexcept;
// Inside a catch block: the failure for an evaluator that threw.
Failure EvaluatorThrew() noexcept;

// An outcome with the position of the evaluator that produced it.
template <typename T>
struct From {
  std::size_t index;
  T item;
};

// What a gathering loop builds: the report, with room for every outcome
// made before the first worker starts. Nothing here allocates after that.
class ReportBuilder {
 public:
  using Item = std::variant<From<Value>, From<Failure>>;

  explicit ReportBuilder(std::size_t n) : report_{List::WithRoom(n), {}, {}, {}} {
    report_.errs.reserve(n);
    report_.out_from.reserve(n);
    report_.errs_from.reserve(n);
  }

  void Record(Arrival&& arrival) noexcept {
    if (arrival.succeeded()) {
      report_.out.Append(std::move(arrival.outcome.result));
      report_.out_from.push_back(arrival.index);
    } else {
      report_.errs.push_back(std::move(arrival.outcome.failure));
      report_.errs_from.push_back(arrival.index);
    }
  }

  void Record(Item&& item) noexcept {
    if (item.index() == 0) {
      auto& [index, result] = std::get<0>(item);
      report_.out.Append(std::move(result));
      report_.out_from.push_back(index);
    } else {
      auto& [index, failure] = std::get<1>(item);
      report_.errs.push_back(std::move(failure));
      report_.errs_from.push_back(index);
    }
  }

  Report Take() noexcept { return std::move(report_); }

 private:
  Report report_;
};

// Whether a call has gathered enough: its policy, and stop_at_first_failure.
class PolicyCheck {
 public:
  explicit PolicyCheck(const CallOptions* options) noexcept
      : policy_(options != nullptr ? &options->policy : nullptr),
        first_failure_(options != nullptr && (options->stop_at_first_failure ||
                                              options->policy.kind() == GatherPolicy::Kind::kFirstFailure)) {}

  // Whether the call ends after `arrival`; throws what a predicate throws.
  bool EndsAfter(const Arrival& arrival) {
    if (policy_ == nullptr) return false;
    if (!arrival.succeeded() && first_failure_) return true;
    switch (policy_->kind()) {
      case GatherPolicy::Kind::kFirstSuccesses: return arrival.succeeded() && ++successes_ >= policy_->successes();
      case GatherPolicy::Kind::kUntil: return policy_->predicate()(arrival);
      case GatherPolicy::Kind::kAll:
      case GatherPolicy::Kind::kFirstFailure: break;
    }
    return false;
  }

 private:
  const GatherPolicy* policy_;
  bool first_failure_;
  std::size_t successes_ = 0;
};

// The gathering of a call that may end early, one arrival at a time, for a
// loop or a stream; the path does the waiting. Exactly N arrivals in all:
// the outcomes taken, in the order taken, and once the call has ended early
// (EndEarly: a deadline, a stop, the policy), those that were queued at the
// end, then one failure for each evaluator that had not delivered, in list
// order. Late outcomes stay in the queues and are never yielded. Nothing
// here allocates after construction; the state machine's steps are checked
// in debug builds.
template <typename Call>
class GatherCursor {
 public:
  using Item = std::variant<From<Value>, From<Failure>>;
  enum class Step { kWait, kArrival, kEnd };

  GatherCursor(Call& call, const CallOptions* options) : call_(call), policy_(options), delivered_(call.size()) {}

  // What comes next without waiting: kArrival (in `out`); kWait, when the
  // path must wait for the next item and hand it to Accept (or call EndEarly
  // when the wait gives up); or kEnd, after N arrivals. A put that has its
  // place in a queue but has not moved its item in yet (so the queue says
  // empty in front of the items behind it) is waited for by yielding: such
  // a put never blocks and is over at once unless its thread is held up, so
  // for at most kMostWaitForPuts.
  Step Poll(std::optional<Arrival>& out) noexcept {
    switch (phase_) {
      case Phase::kTaking:
        if (taken_ < call_.size()) return Step::kWait;
        phase_ = Phase::kDone;
        return Step::kEnd;
      case Phase::kDraining:
        if (TakeCounted(call_.gather(), queued_results_, out) || TakeCounted(call_.errors(), queued_failures_, out)) {
          return Step::kArrival;
        }
        phase_ = Phase::kCutShort;
        [[fallthrough]];
      case Phase::kCutShort:
        while (cursor_ < delivered_.size() && delivered_[cursor_]) ++cursor_;
        if (cursor_ < delivered_.size()) {
          out.emplace(Arrival{cursor_++, Outcome{Value(), cut_short_}});
          return Step::kArrival;
        }
        phase_ = Phase::kDone;
        return Step::kEnd;
      case Phase::kDone: break;
    }
    return Step::kEnd;
  }

  // The item the path waited for. When the policy ends the call after it,
  // the call is ended (as cancelled) before it is returned; when the policy
  // throws, the call is ended and the exception propagates.
  Arrival Accept(Item&& item) {
    FANOUT_CHECK(phase_ == Phase::kTaking && taken_ < call_.size());
    ++taken_;
    Arrival arrival = Received(std::move(item));
    bool ends = false;
    try {
      ends = policy_.EndsAfter(arrival);
    } catch (...) {
      EndEarly(PrebuiltFailures::Get().cancelled);
      throw;
    }
    if (ends && taken_ < call_.size()) EndEarly(PrebuiltFailures::Get().cancelled);
    return arrival;
  }

  // An item taken from a queue before the call ended, handed over after it
  // ended (a path that takes items in runs): yielded as one of those queued
  // at the end. Before the end, use Accept.
  Arrival TakenBeforeTheEnd(Item&& item) noexcept {
    FANOUT_CHECK(phase_ != Phase::kTaking);
    return Received(std::move(item));
  }
  bool ended() const noexcept { return phase_ != Phase::kTaking; }

  // Ends the call now: what the queues hold is still yielded, and every
  // other evaluator that has not delivered as `cut_short`. The running ones
  // are told (the call's stop token); those no task has begun are taken
  // back and their copies destroyed here. Does nothing once ended.
  void EndEarly(const Failure& cut_short) noexcept {
    if (phase_ != Phase::kTaking || taken_ == call_.size()) return;
    cut_short_ = cut_short;
    // What is there now counts as delivered before the end; what comes once
    // the stop is requested is late, as is anything an evaluator makes of
    // the stop.
    queued_results_ = call_.gather().size();
    queued_failures_ = call_.errors().size();
    give_up_ = std::chrono::steady_clock::now() + kMostWaitForPuts;
    call_.RequestStop();
    taken_back_ = call_.TakeBack();
    phase_ = Phase::kDraining;
  }

  bool ended_early() const noexcept { return phase_ != Phase::kTaking && cut_short_; }
  // Once done after ending early: how many evaluators may still deliver,
  // late (neither delivered in time nor taken back).
  std::size_t late() const noexcept { return call_.size() - delivered_count_ - taken_back_; }

  // How long the end waits, at most, for puts under way.
  static constexpr std::chrono::milliseconds kMostWaitForPuts{100};

 private:
  enum class Phase { kTaking, kDraining, kCutShort, kDone };

  Arrival Received(Item&& item) noexcept {
    Arrival arrival;
    if (item.index() == 0) {
      auto& [index, result] = std::get<0>(item);
      arrival.index = index;
      arrival.outcome.result = std::move(result);
    } else {
      auto& [index, failure] = std::get<1>(item);
      arrival.index = index;
      arrival.outcome.failure = std::move(failure);
    }
    FANOUT_CHECK(arrival.index < delivered_.size() && !delivered_[arrival.index]);
    delivered_[arrival.index] = true;
    ++delivered_count_;
    return arrival;
  }

  template <typename Queue>
  bool TakeCounted(Queue& queue, std::size_t& count, std::optional<Arrival>& out) noexcept {
    while (count > 0) {
      if (auto item = queue.TryTake()) {
        --count;
        out.emplace(Received(Item(std::move(*item))));
        return true;
      }
      // A put under way, which is over at once unless its thread is held
      // up (or forked away).
      if (std::chrono::steady_clock::now() >= give_up_) {
        count = 0;
        break;
      }
      std::this_thread::yield();
    }
    return false;
  }

  Call& call_;
  PolicyCheck policy_;
  Phase phase_ = Phase::kTaking;
  std::size_t taken_ = 0;
  std::size_t delivered_count_ = 0;
  std::size_t taken_back_ = 0;
  std::size_t queued_results_ = 0;
  std::size_t queued_failures_ = 0;
  std::size_t cursor_ = 0;
  std::chrono::steady_clock::time_point give_up_{};
  Failure cut_short_;
  // Which evaluators have delivered.
  std::vector<bool> delivered_;
};

// What a path keeps for its tasks in the call state, made from the number
// of tasks and of evaluators, and the block embedded in the call state of a
// small call (nullptr otherwise) that it may carve from; nothing, by
// default. A TaskState that carves from that block says how much room it
// wants there for each evaluator (kEmbeddedBytesPerEvaluator).
struct NoTaskState {
  NoTaskState(std::size_t /*tasks*/, std::size_t /*evaluators*/, tasks::detail::CarvedBlock* /*embedded*/) noexcept {}
};

// What one call shares with its workers: the input, the two queues, the
// workers' own copies of their evaluators and the TaskState. Each worker
// holds a reference, as does the caller until it returns; the last one to
// let go frees it. Everything a worker needs to deliver is allocated here,
// before any worker starts: for a call of up to kEmbeddedMost evaluators,
// in one allocation with the call state (the arrays are carved from room
// after it, and the TaskState may carve from a block embedded after that).
template <typename EvaluatorType, template <typename> class Queue, typename TaskState = NoTaskState>
class CallState {
 public:
  using ResultQueue = Queue<From<Value>>;
  using FailureQueue = Queue<From<Failure>>;

  static constexpr std::size_t kEmbeddedMost = 16;

  // `stoppable`: the call may end early, and its evaluators can learn of it.
  // `tasks`: how many tasks share the state (besides the caller); each takes
  // evaluators from the front until none is left. Throws std::bad_alloc, or
  // what copying an evaluator throws.
  template <typename Evaluators>
  static CallState* Make(Value data, Evaluators&& evaluators, bool stoppable = false, std::size_t tasks = 0) {
    const std::size_t n = evaluators.size();
    const Room room = n <= kEmbeddedMost ? Room{kArrayRoomFixed + n * kArrayRoomPerEvaluator,
                                                kTaskStateBytes != 0 ? kBlockFixed + n * kTaskStateBytes : 0}
                                         : Room{};
    void* memory = ::operator new (sizeof(CallState) + room.arrays + room.block, std::align_val_t{alignof(CallState)});
    try {
      return ::new (memory) CallState(std::move(data), std::forward<Evaluators>(evaluators), stoppable, tasks, room);
    } catch (...) {
      FreeMemory(memory);
      throw;
    }
  }

  const Value& data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  // How many tasks share the evaluators.
  std::size_t tasks() const noexcept { return tasks_; }
  // Stays at one address for as long as the call lives.
  const std::stop_token& stop_token() const noexcept { return token_; }
  void RequestStop() noexcept { stop_.request_stop(); }
  // The next evaluator that no task has taken yet; the size of the list
  // when all have been taken.
  std::size_t ClaimNext() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }
  const EvaluatorType& evaluator(std::size_t index) const noexcept { return *evaluators_[index]; }
  TaskState& task_state() noexcept { return task_state_; }
  ResultQueue& gather() noexcept { return gather_; }
  FailureQueue& errors() noexcept { return errors_; }

  // Hands over worker `index`'s outcome. Its copy of the evaluator, and all
  // it captured, is gone first, so none of the caller's code runs once the
  // call has returned (an evaluator's destructor that throws ends the
  // process, as it would anywhere in the standard library). The queues have
  // room for every outcome, so the put never waits, and it allocates
  // nothing.
  //
  // Once the call's stop has been requested, whatever an evaluator delivers
  // is what it made of the stop (an evaluator that returns as soon as it is
  // told, a blocking call that ends then), not an answer: it is delivered as
  // cancelled.
  void Deliver(std::size_t index, Outcome&& outcome) noexcept {
    DropEvaluator(index);
    if (token_.stop_requested()) outcome = Outcome{Value(), PrebuiltFailures::Get().cancelled};
    if (outcome.failure) {
      Put(errors_, From<Failure>{index, std::move(outcome.failure)});
    } else {
      Put(gather_, From<Value>{index, std::move(outcome.result)});
    }
  }

  // For a path that hands outcomes over in runs: Deliver in two steps. The
  // copy of the evaluator goes first; the outcomes follow, each queue's in
  // one put (which, the queues having room for every outcome, never fails).
  void DropEvaluator(std::size_t index) noexcept {
    FANOUT_CHECK(evaluators_[index].has_value());  // each evaluator delivers once
    evaluators_[index].reset();
  }
  void PutResults(std::span<From<Value>> results) noexcept { (void)gather_.TryPutConcurrentRun(results); }
  void PutFailures(std::span<From<Failure>> failures) noexcept { (void)errors_.TryPutConcurrentRun(failures); }

  // For a worker that never started: its failure, delivered by the caller.
  void Refuse(std::size_t index, Failure failure) noexcept {
    if (Begin(index)) Deliver(index, Outcome{Value(), std::move(failure)});
  }

  // For a call that may end early, who destroys an evaluator's copy is
  // settled once: a task that is about to run evaluator `index` begins it
  // (and then delivers it), unless the caller has taken it back first, after
  // the call ended early (TakeBack), or the call's stop was requested before
  // the task could enter it. False in those cases: the task must not touch
  // it. A call that cannot end early always begins.
  //
  // The claim and the look at the stop are one step as the caller sees it:
  // TakeBack waits for a task between the two, so that an evaluator is either
  // entered before the stop was requested or taken back by the caller, never
  // entered after the call has returned.
  [[nodiscard]] bool Begin(std::size_t index) noexcept {
    if (begun_.size() == 0) return true;
    std::atomic<unsigned char>& state = begun_[index];
    unsigned char expected = kFree;
    if (!state.compare_exchange_strong(expected, kEntering, std::memory_order_acq_rel)) return false;
    const unsigned char now = token_.stop_requested() ? kAbandoned : kEntered;
    if (state.exchange(now, std::memory_order_acq_rel) == kWatched) state.notify_all();
    return now == kEntered;
  }
  // After the call ended early (its stop requested), on the caller's thread:
  // takes back every evaluator that no task has entered and destroys those
  // copies here, so that none of the caller's code runs after the call
  // returns but what is still running. Returns how many were taken back;
  // they deliver nothing.
  std::size_t TakeBack() noexcept {
    std::size_t taken = 0;
    for (std::size_t index = 0; index < begun_.size(); ++index) {
      std::atomic<unsigned char>& state = begun_[index];
      unsigned char seen = kFree;
      if (!state.compare_exchange_strong(seen, kTakenBack, std::memory_order_acq_rel)) {
        // A task between its claim and its look at the stop: a few
        // instructions, unless its thread is held up.
        while (seen == kEntering || seen == kWatched) {
          if (seen == kEntering && !state.compare_exchange_strong(seen, kWatched, std::memory_order_acq_rel)) continue;
          state.wait(kWatched, std::memory_order_acquire);
          seen = state.load(std::memory_order_acquire);
        }
        if (seen != kAbandoned) continue;  // entered: it delivers
      }
      DropEvaluator(index);
      ++taken;
    }
    return taken;
  }

  // Lets go of `count` references at once.
  void Release(std::size_t count = 1) noexcept {
    const std::size_t before = holders_.fetch_sub(count, std::memory_order_acq_rel);
    FANOUT_CHECK(before >= count);
    if (before != count) return;
    tasks::detail::CarvedBlock* const embedded = embedded_;
    this->~CallState();
    // With an embedded block, the memory goes once the last piece of it has
    // (a frame made there that an evaluator kept may outlive the call); the
    // arrays carved in place have gone with the members.
    if (embedded != nullptr) {
      embedded->Unreference();
    } else {
      FreeMemory(this);
    }
  }

 private:
  // The room after the call state (Make): for the arrays, then for the
  // embedded block, each a multiple of a cache line.
  struct Room {
    std::size_t arrays = 0;
    std::size_t block = 0;
  };

  template <typename Evaluators>
  CallState(Value data, Evaluators&& evaluators, bool stoppable, std::size_t tasks, Room room)
      : embedded_(room.block != 0
                      ? tasks::detail::CarvedBlock::Embed(reinterpret_cast<unsigned char*>(this + 1) + room.arrays,
                                                          room.block, &FreeMemory, this)
                      : nullptr),
        arrays_(evaluators.size() * kArrayBytesPerEvaluator, this + 1, room.arrays),
        stop_(stoppable ? std::stop_source() : std::stop_source(std::nostopstate)),
        token_(stop_.get_token()),
        data_(std::move(data)),
        gather_(evaluators.size()),
        errors_(evaluators.size()),
        evaluators_(evaluators.size()),
        begun_(stoppable ? evaluators.size() : 0),
        size_(evaluators.size()),
        tasks_(tasks == 0 ? evaluators.size() : tasks),
        next_(tasks_),
        holders_(tasks_ + 1),
        task_state_(tasks_, size_, embedded_) {
    arrays_.End();
    for (std::size_t i = 0; i < evaluators.size(); ++i) {
      if constexpr (std::is_rvalue_reference_v<Evaluators&&>) {
        evaluators_[i].emplace(std::move(evaluators[i]));
      } else {
        evaluators_[i].emplace(evaluators[i]);
      }
    }
  }

  ~CallState() = default;

  static void FreeMemory(void* memory) noexcept { ::operator delete (memory, std::align_val_t{alignof(CallState)}); }

  // The call state outlives the put, so a queue that can take it without a
  // lock may.
  template <typename Q, typename Item>
  static void Put(Q& queue, Item&& item) noexcept {
    if constexpr (requires { queue.TryPutConcurrent(item); }) {
      (void)queue.TryPutConcurrent(item);
    } else {
      (void)queue.TryPut(item);
    }
  }

  // About what the per-evaluator arrays below take in all, for each
  // evaluator: the copy, a slot in each queue, the task's state.
  static constexpr std::size_t kArrayBytesPerEvaluator = 128;
  // Room for the arrays of a small call: each of the (at most five) arrays
  // rounded up to a cache line, and for each evaluator twice the estimate
  // above (evaluators that hold more than a pointer or two, or larger
  // outcomes). What does not fit comes from the heap, as for a larger call.
  static constexpr std::size_t kArrayRoomFixed = 5 * tasks::detail::kCacheLine;
  static constexpr std::size_t kArrayRoomPerEvaluator = 2 * kArrayBytesPerEvaluator;
  // The embedded block, for what the TaskState asks room for.
  static constexpr std::size_t kBlockFixed = tasks::detail::kCarvedHeaderBytes;
  static constexpr std::size_t kTaskStateBytes = [] {
    if constexpr (requires { TaskState::kEmbeddedBytesPerEvaluator; }) {
      return TaskState::kEmbeddedBytesPerEvaluator;
    } else {
      return std::size_t{0};
    }
  }();
  static_assert(kArrayRoomPerEvaluator % tasks::detail::kCacheLine == 0 &&
                kTaskStateBytes % tasks::detail::kCacheLine == 0);

  // For a small call whose TaskState asks for room, the block after the
  // arrays' room; nullptr otherwise.
  tasks::detail::CarvedBlock* const embedded_;
  // Open only while the members below are made: the arrays of a call of
  // more than a few hundred evaluators share blocks, and those of a small
  // one are carved from the room after the call state.
  tasks::LargeArrayScope arrays_;
  std::stop_source stop_;
  const std::stop_token token_;
  const Value data_;
  ResultQueue gather_;
  FailureQueue errors_;
  tasks::LargeArray<std::optional<EvaluatorType>> evaluators_;
  // Whether each evaluator has been begun or taken back; only for a call
  // that may end early.
  // Per evaluator, for a call that may end early: kFree, then kEntering
  // and kEntered or kAbandoned (a task's), or kTakenBack (the caller's);
  // kWatched is kEntering with the caller waiting for the task.
  static constexpr unsigned char kFree = 0, kEntering = 1, kEntered = 2, kAbandoned = 3, kTakenBack = 4, kWatched = 5;
  tasks::LargeArray<std::atomic<unsigned char>> begun_;
  const std::size_t size_;
  const std::size_t tasks_;
  // Every task writes these; on lines of their own, so that the fields the
  // tasks only read stay in every core's cache.
  alignas(tasks::detail::kCacheLine) std::atomic<std::size_t> next_;
  alignas(tasks::detail::kCacheLine) std::atomic<std::size_t> holders_;
  alignas(tasks::detail::kCacheLine) TaskState task_state_;
};

}  // namespace fanout::internal
