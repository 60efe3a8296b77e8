#pragma once

// What both fan-out paths share: the call state that workers deliver into,
// and the failures that must be at hand when memory has run out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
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
// made before the first worker starts, and, for a call that may end early,
// which evaluators have delivered. Nothing here allocates after that.
class ReportBuilder {
 public:
  using Item = std::variant<From<Value>, From<Failure>>;

  ReportBuilder(std::size_t n, bool may_end_early)
      : report_{List::WithRoom(n), {}, {}, {}}, delivered_(may_end_early ? n : 0) {
    report_.errs.reserve(n);
    report_.out_from.reserve(n);
    report_.errs_from.reserve(n);
  }

  void Record(Item&& item) noexcept {
    if (item.index() == 0) {
      auto& [index, result] = std::get<0>(item);
      report_.out.Append(std::move(result));
      report_.out_from.push_back(index);
      Delivered(index);
    } else {
      auto& [index, failure] = std::get<1>(item);
      report_.errs.push_back(std::move(failure));
      report_.errs_from.push_back(index);
      Delivered(index);
    }
  }

  // After the call ended early: keeps what the queues already hold, and
  // counts every evaluator that has not delivered as `cut_short`. Returns how
  // many were cut short.
  //
  // Every outcome whose put returned before the end is kept, also one queued
  // behind a put that takes no lock and has its place but has not moved its
  // item in yet (so a queue says empty in front of it): this waits for such
  // a put, which never blocks and is over at once unless its thread is held
  // up, by yielding, for at most kMostWaitForPuts.
  template <typename Results, typename Failures>
  std::size_t CutShort(Results& results, Failures& failures, const Failure& cut_short) noexcept {
    const auto give_up = std::chrono::steady_clock::now() + kMostWaitForPuts;
    for (;;) {
      while (auto result = results.TryTake()) Record(std::move(*result));
      while (auto failure = failures.TryTake()) Record(std::move(*failure));
      if (!PutInProgress(results) && !PutInProgress(failures)) break;
      if (std::chrono::steady_clock::now() >= give_up) break;  // a putter stopped mid-put (say, forked away)
      std::this_thread::yield();
    }
    std::size_t cut = 0;
    for (std::size_t index = 0; index < delivered_.size(); ++index) {
      if (!delivered_[index]) {
        report_.errs.push_back(cut_short);
        report_.errs_from.push_back(index);
        ++cut;
      }
    }
    return cut;
  }

  Report Take() noexcept { return std::move(report_); }

  // How long CutShort waits, at most, for puts under way.
  static constexpr std::chrono::milliseconds kMostWaitForPuts{100};

 private:
  template <typename Queue>
  static bool PutInProgress(const Queue& queue) noexcept {
    if constexpr (requires { queue.PutInProgress(); }) {
      return queue.PutInProgress();
    } else {
      return false;  // every put holds the queue's lock
    }
  }

  void Delivered(std::size_t index) noexcept {
    if (!delivered_.empty()) delivered_[index] = true;
  }

  Report report_;
  std::vector<bool> delivered_;
};

// What a path keeps for its tasks in the call state, made from the number
// of tasks and of evaluators; nothing, by default.
struct NoTaskState {
  NoTaskState(std::size_t /*tasks*/, std::size_t /*evaluators*/) noexcept {}
};

// What one call shares with its workers: the input, the two queues, the
// workers' own copies of their evaluators and the TaskState. Each worker
// holds a reference, as does the caller until it returns; the last one to
// let go frees it. Everything a worker needs to deliver is allocated here,
// before any worker starts.
template <typename EvaluatorType, template <typename> class Queue, typename TaskState = NoTaskState>
class CallState {
 public:
  using ResultQueue = Queue<From<Value>>;
  using FailureQueue = Queue<From<Failure>>;

  // `stoppable`: the call may end early, and its evaluators can learn of it.
  // `tasks`: how many tasks share the state (besides the caller); each takes
  // evaluators from the front until none is left.
  template <typename Evaluators>
  CallState(Value data, Evaluators&& evaluators, bool stoppable = false, std::size_t tasks = 0)
      : arrays_(evaluators.size() * kArrayBytesPerEvaluator),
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
        task_state_(tasks_, size_) {
    arrays_.End();
    for (std::size_t i = 0; i < evaluators.size(); ++i) {
      if constexpr (std::is_rvalue_reference_v<Evaluators&&>) {
        evaluators_[i].emplace(std::move(evaluators[i]));
      } else {
        evaluators_[i].emplace(evaluators[i]);
      }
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
  void Deliver(std::size_t index, Outcome&& outcome) noexcept {
    DropEvaluator(index);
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
    (void)Begin(index);
    Deliver(index, Outcome{Value(), std::move(failure)});
  }

  // For a call that may end early, who destroys an evaluator's copy is
  // settled once: a task that is about to run evaluator `index` begins it
  // (and then delivers it), unless the caller has taken it back first, after
  // the call ended early (TakeBack). False when it was taken back: the task
  // must not touch it. A call that cannot end early always begins.
  [[nodiscard]] bool Begin(std::size_t index) noexcept {
    return begun_.size() == 0 || !begun_[index].exchange(true, std::memory_order_acq_rel);
  }
  // After the call ended early, on the caller's thread: takes back every
  // evaluator that no task has begun and destroys those copies here, so that
  // none of the caller's code runs after the call returns but what is still
  // running. Returns how many were taken back; they deliver nothing.
  std::size_t TakeBack() noexcept {
    std::size_t taken = 0;
    for (std::size_t index = 0; index < begun_.size(); ++index) {
      if (!begun_[index].exchange(true, std::memory_order_acq_rel)) {
        DropEvaluator(index);
        ++taken;
      }
    }
    return taken;
  }

  // Lets go of `count` references at once.
  void Release(std::size_t count = 1) noexcept {
    const std::size_t before = holders_.fetch_sub(count, std::memory_order_acq_rel);
    FANOUT_CHECK(before >= count);
    if (before == count) delete this;
  }

 private:
  ~CallState() = default;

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

  // Open only while the members below are made: the arrays of a call of
  // more than a few hundred evaluators share blocks.
  tasks::LargeArrayScope arrays_;
  std::stop_source stop_;
  const std::stop_token token_;
  const Value data_;
  ResultQueue gather_;
  FailureQueue errors_;
  tasks::LargeArray<std::optional<EvaluatorType>> evaluators_;
  // Whether each evaluator has been begun or taken back; only for a call
  // that may end early.
  tasks::LargeArray<std::atomic<bool>> begun_;
  const std::size_t size_;
  const std::size_t tasks_;
  // Every task writes these; on lines of their own, so that the fields the
  // tasks only read stay in every core's cache.
  alignas(tasks::detail::kCacheLine) std::atomic<std::size_t> next_;
  alignas(tasks::detail::kCacheLine) std::atomic<std::size_t> holders_;
  alignas(tasks::detail::kCacheLine) TaskState task_state_;
};

}  // namespace fanout::internal
