#pragma once

// What one call shares with its workers, on both fan-out paths: the input,
// the queues that workers deliver into and their copies of the evaluators.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "call_memory.hpp"
#include "fanout/gather/outcome.hpp"
#include "fanout/tasks/detail/checks.hpp"
#include "fanout/tasks/detail/memory.hpp"
#include "fanout/tasks/large_array.hpp"
#include "fanout/value/value.hpp"
#include "indexed_outcome.hpp"
#include "prebuilt_failures.hpp"
#include "timing_clock.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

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
  // `timings`: each evaluator's begin and arrival are noted (FillTimings).
  template <typename Evaluators>
  static CallState* Make(Value data, Evaluators&& evaluators, bool stoppable = false, std::size_t tasks = 0,
                         bool timings = false) {
    const std::size_t n = evaluators.size();
    const Room room = n <= kEmbeddedMost ? Room{kArrayRoomFixed + n * kArrayRoomPerEvaluator,
                                                kTaskStateBytes != 0 ? kBlockFixed + n * kTaskStateBytes : 0}
                                         : Room{};
    static_assert(alignof(CallState) <= tasks::detail::kCacheLine);
    void* memory = TakeCallMemory(sizeof(CallState) + room.arrays + room.block);
    try {
      return ::new (memory)
          CallState(std::move(data), std::forward<Evaluators>(evaluators), stoppable, tasks, timings, room);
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
    if (clocks_.size() != 0) clocks_[index].arrived.store(timing_clock_->Now(), std::memory_order_relaxed);
  }

  // The timings of a call made with them, into `out` (one per evaluator);
  // `ended_at`, when the call ended early, is the arrival of every
  // evaluator that began and had not delivered by then. Evaluators still
  // running may write meanwhile: what each slot shows is read atomically.
  void FillTimings(std::vector<EvaluatorTiming>& out,
                   std::optional<std::chrono::steady_clock::time_point> ended_at) const {
    out.resize(clocks_.size());
    if (clocks_.size() == 0) return;
    const internal::TimingClock::Converter time = timing_clock_->Convert();
    for (std::size_t index = 0; index < clocks_.size(); ++index) {
      const std::int64_t began = clocks_[index].began.load(std::memory_order_relaxed);
      if (began == kNoTicks) continue;
      out[index].began = time(began);
      const std::int64_t arrived = clocks_[index].arrived.load(std::memory_order_relaxed);
      if (arrived != kNoTicks && (!ended_at || time(arrived) <= *ended_at)) {
        out[index].arrived = time(arrived);
      } else {
        out[index].arrived = ended_at;
      }
    }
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
    if (begun_.size() == 0) {
      if (clocks_.size() != 0) clocks_[index].began.store(timing_clock_->Now(), std::memory_order_relaxed);
      return true;
    }
    std::atomic<unsigned char>& state = begun_[index];
    unsigned char expected = kFree;
    if (!state.compare_exchange_strong(expected, kEntering, std::memory_order_acq_rel)) return false;
    if (clocks_.size() != 0) clocks_[index].began.store(timing_clock_->Now(), std::memory_order_relaxed);
    const unsigned char now = token_.stop_requested() ? kAbandoned : kEntered;
    // Not begun after all: no timing.
    if (now == kAbandoned && clocks_.size() != 0) clocks_[index].began.store(kNoTicks, std::memory_order_relaxed);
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
  CallState(Value data, Evaluators&& evaluators, bool stoppable, std::size_t tasks, bool timings, Room room)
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
        timing_clock_(timings ? std::optional<internal::TimingClock>(std::in_place) : std::nullopt),
        clocks_(timings ? evaluators.size() : 0),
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

  static void FreeMemory(void* memory) noexcept { GiveBackCallMemory(memory); }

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
  // Room for the arrays of a small call: each of the (at most six) arrays
  // rounded up to a cache line, and for each evaluator twice the estimate
  // above (evaluators that hold more than a pointer or two, or larger
  // outcomes). What does not fit comes from the heap, as for a larger call.
  static constexpr std::size_t kArrayRoomFixed = 6 * tasks::detail::kCacheLine;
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
  // For a call with timings: when each evaluator began and delivered, in
  // ticks of the call's timing clock (kNoTicks: not yet).
  static constexpr std::int64_t kNoTicks = std::numeric_limits<std::int64_t>::min();
  struct EvaluatorClock {
    std::atomic<std::int64_t> began{kNoTicks};
    std::atomic<std::int64_t> arrived{kNoTicks};
  };
  std::optional<internal::TimingClock> timing_clock_;
  tasks::LargeArray<EvaluatorClock> clocks_;
  const std::size_t size_;
  const std::size_t tasks_;
  // Every task writes these; on lines of their own, so that the fields the
  // tasks only read stay in every core's cache.
  alignas(tasks::detail::kCacheLine) std::atomic<std::size_t> next_;
  alignas(tasks::detail::kCacheLine) std::atomic<std::size_t> holders_;
  alignas(tasks::detail::kCacheLine) TaskState task_state_;
};

}  // namespace internal
}  // namespace gather
}  // namespace fanout
