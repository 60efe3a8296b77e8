#include "fanout/gather/hedge.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "fanout/coro/bounded_queue.hpp"
#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/task_starter.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace fanout {
inline namespace gather {
namespace {

using Clock = std::chrono::steady_clock;

// The delay the call keeps: the latency's percentile once it has enough
// samples, else the fixed one.
std::chrono::nanoseconds DelayOf(const HedgeOptions& options) noexcept {
  if (options.latency != nullptr && options.latency->count() >= options.min_samples) {
    return options.latency->Percentile(options.percentile);
  }
  return options.delay;
}

CallOptions FirstSuccessCall(const HedgeOptions& options) {
  if (options.delay < std::chrono::nanoseconds::zero()) throw std::invalid_argument("Hedge: a negative delay");
  CallOptions call;
  call.deadline = options.deadline;
  call.stop = options.stop;
  call.unwind_grace = options.unwind_grace;
  call.policy = GatherPolicy::FirstSuccess();
  return call;
}

// The latest time that is `delay` after `start`, without overflow.
Clock::time_point After(Clock::time_point start, std::chrono::nanoseconds delay) noexcept {
  const auto room = Clock::time_point::max() - start;
  return delay >= room ? Clock::time_point::max() : start + std::chrono::ceil<Clock::duration>(delay);
}

// What a replica whose turn never came delivers (the call has ended, and
// counts it as cancelled anyway).
const Failure& NeverStarted() {
  static const Failure failure = Failure::Lasting("cancelled", FailureKind::kCancelled);
  return failure;
}

// What a replica that the budget refused delivers.
const Failure& BudgetRefused() {
  static const Failure failure =
      Failure::Lasting("the budget for extra attempts refused this replica", FailureKind::kBudgetRefused);
  return failure;
}

// Whether replica `index` may start now that its turn has come: the first
// counts as a first attempt, each other one as an extra that the budget,
// if any, must allow.
bool BudgetAllows(health::RetryBudget* budget, std::size_t index) noexcept {
  if (budget == nullptr) return true;
  if (index == 0) {
    budget->RecordFirstAttempt();
    return true;
  }
  return budget->TryExtraAttempt();
}

Hedged Summarize(Report report, std::size_t started) {
  Hedged hedged;
  hedged.started = started;
  if (!report.out.empty()) {
    hedged.outcome.result = report.out[0];
    hedged.replica = report.out_from[0];
  } else if (!report.errs.empty()) {
    hedged.outcome.failure = report.errs.back();
  } else {
    static const Failure no_replicas = Failure::Lasting("no replicas to hedge", FailureKind::kNotStarted);
    hedged.outcome.failure = no_replicas;
  }
  hedged.report = std::move(report);
  return hedged;
}

// Thread-pool replicas: each waits, on its own pool thread, for the one
// before it to have started and then to fail or to have had the delay, or
// for the one before it to be refused a thread (which counts as a failure).
// The copies of the replicas live here, not in the tasks: a task takes its
// copy when its turn comes, and the caller destroys those whose turn never
// came (Close) before the call returns.
struct ThreadTurns {
  struct Turn {
    std::optional<Clock::time_point> started_at;
    bool failed = false;
  };
  ThreadTurns(const std::vector<Evaluator>& evaluators, std::chrono::nanoseconds delay)
      : turns(evaluators.size()), delay(delay) {
    replicas.reserve(evaluators.size());
    for (const Evaluator& replica : evaluators) replicas.emplace_back(replica);
  }

  // The replica to run, or nothing when the call ended first.
  std::optional<Evaluator> WaitForTurn(std::size_t index, const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    if (index > 0) {
      const Turn& before = turns[index - 1];
      for (;;) {
        if (stop.stop_requested() || closed) return std::nullopt;
        if (before.failed) break;
        if (before.started_at) {
          const Clock::time_point due = After(*before.started_at, delay);
          if (Clock::now() >= due) break;
          changed.wait_until(lock, stop, due, [&] { return before.failed || closed; });
        } else {
          changed.wait(lock, stop, [&] { return before.started_at.has_value() || before.failed || closed; });
        }
      }
    }
    if (closed) return std::nullopt;
    turns[index].started_at = Clock::now();
    ++started;
    changed.notify_all();
    return std::exchange(replicas[index], std::nullopt);
  }

  void Failed(std::size_t index) noexcept {
    {
      std::lock_guard lock(mutex);
      turns[index].failed = true;
    }
    changed.notify_all();
  }

  // The replica's turn came, but the budget refused it: it did not start,
  // and the next one's turn comes at once.
  void Refused(std::size_t index) noexcept {
    {
      std::lock_guard lock(mutex);
      turns[index].failed = true;
      --started;
    }
    changed.notify_all();
  }

  // The call has returned: no turn comes any more, and the copies of the
  // replicas that never had one go here, on the caller's thread.
  std::size_t Close() noexcept {
    std::vector<std::optional<Evaluator>> never_ran;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex);
      closed = true;
      never_ran.swap(replicas);
      count = started;
    }
    changed.notify_all();
    return count;
  }

  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<Turn> turns;
  std::vector<std::optional<Evaluator>> replicas;
  const std::chrono::nanoseconds delay;
  std::size_t started = 0;
  bool closed = false;
};

// Starts the call's tasks through `inner`, and tells the turns of a replica
// whose task could not be started, so that the next one does not wait for
// it. The call starts one task per replica, in list order.
class TurnKeepingStarter final : public tasks::TaskStarter {
 public:
  TurnKeepingStarter(tasks::TaskStarter& inner, ThreadTurns& turns) : inner_(inner), turns_(turns) {}

  std::error_code Start(tasks::Task task) override {
    const std::size_t index = next_++;
    std::error_code refused;
    try {
      refused = inner_.Start(std::move(task));
    } catch (...) {
      turns_.Failed(index);
      throw;
    }
    if (refused) turns_.Failed(index);
    return refused;
  }

 private:
  tasks::TaskStarter& inner_;
  ThreadTurns& turns_;
  std::size_t next_ = 0;
};

// Coroutine replicas: each waits for its turn on a queue of its own, into
// which the one before it puts when it starts and when it fails.
struct CoTurns {
  struct Signal {
    bool failed = false;
    Clock::time_point started_at{};
  };
  CoTurns(std::size_t n, std::chrono::nanoseconds delay, health::RetryBudget* budget) : delay(delay), budget(budget) {
    signals.reserve(n);
    for (std::size_t i = 0; i < n; ++i) signals.push_back(std::make_unique<coro::BoundedQueue<Signal>>(2));
  }

  void Tell(std::size_t index, Signal signal) noexcept {
    if (index + 1 < signals.size()) (void)signals[index + 1]->TryPut(signal);
  }

  std::vector<std::unique_ptr<coro::BoundedQueue<Signal>>> signals;
  const std::chrono::nanoseconds delay;
  health::RetryBudget* const budget;
  std::atomic<std::size_t> started{0};
};

coro::Task<Outcome> CoReplica(std::shared_ptr<CoTurns> turns, std::size_t index, const CoEvaluator& replica,
                              const Value& data) {
  if (index > 0) {
    coro::BoundedQueue<CoTurns::Signal>& signals = *turns->signals[index];
    Clock::time_point due = Clock::time_point::max();
    for (;;) {
      auto signal = co_await coro::TakeEitherUntil(signals, signals, due, coro::CurrentStopToken());
      if (signal.status == coro::TakeStatus::kStopped) throw coro::Cancelled();
      if (signal.status == coro::TakeStatus::kDeadlinePassed) break;
      const CoTurns::Signal said = std::get<0>(*signal.item);
      if (said.failed) break;
      due = After(said.started_at, turns->delay);
    }
  }
  if (!BudgetAllows(turns->budget, index)) {
    turns->Tell(index, {true, {}});  // the next one's turn comes at once
    co_return Outcome{Value(), BudgetRefused()};
  }
  turns->started.fetch_add(1, std::memory_order_relaxed);
  turns->Tell(index, {false, Clock::now()});
  std::exception_ptr thrown;
  Outcome outcome;
  try {
    outcome = co_await replica(data);
  } catch (const coro::Cancelled&) {
    throw;  // the call is ending: nobody waits for a turn
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown || outcome.failure) turns->Tell(index, {true, {}});
  if (thrown) std::rethrow_exception(thrown);
  co_return outcome;
}

std::vector<CoEvaluator> CoReplicas(const std::vector<CoEvaluator>& replicas, const std::shared_ptr<CoTurns>& turns) {
  std::vector<CoEvaluator> wrapped;
  wrapped.reserve(replicas.size());
  for (std::size_t index = 0; index < replicas.size(); ++index) {
    wrapped.emplace_back([turns, index, replica = replicas[index]](const Value& data) {
      return CoReplica(turns, index, replica, data);
    });
  }
  return wrapped;
}

// With a replica set: the replicas in the order it chooses, each counted
// into it; `order[k]` is the caller's position of the k-th. Without one,
// the replicas as they are.
class ChosenOrder {
 public:
  ChosenOrder(health::ReplicaSet* set, std::size_t replicas) : set_(set) {
    if (set_ == nullptr) return;
    if (set_->size() != replicas) throw std::invalid_argument("Hedge: a replica set of another size");
    order_ = set_->Order();
  }

  // The replicas to call: `listed` as it is without a set, else in the
  // chosen order, each counted, in `ordered`.
  template <typename E>
  const std::vector<E>& Apply(const std::vector<E>& listed, std::vector<E>& ordered) const {
    if (set_ == nullptr) return listed;
    ordered.reserve(listed.size());
    for (const std::size_t position : order_) ordered.push_back(Counted(listed[position], position));
    return ordered;
  }

  // The report's positions back in the caller's list order.
  void Restore(Report& report) const {
    if (set_ == nullptr) return;
    for (std::size_t& from : report.out_from) from = order_[from];
    for (std::size_t& from : report.errs_from) from = order_[from];
    if (!report.timings.empty()) {
      std::vector<EvaluatorTiming> timings(report.timings.size());
      for (std::size_t k = 0; k < order_.size(); ++k) timings[order_[k]] = report.timings[k];
      report.timings.swap(timings);
    }
  }

 private:
  // Counts one call into the set whatever way it ends: Ended when it
  // delivered, Abandoned when it was cut short (the stop came, it was
  // cancelled, its frame went).
  struct CallCount {
    health::ReplicaSet* set;
    std::size_t replica;
    Clock::time_point began = Clock::now();
    bool counted = false;
    CallCount(health::ReplicaSet* s, std::size_t r) noexcept : set(s), replica(r) { set->Began(replica); }
    CallCount(const CallCount&) = delete;
    CallCount& operator=(const CallCount&) = delete;
    void Delivered(bool succeeded) noexcept {
      counted = true;
      set->Ended(replica, Clock::now() - began, succeeded);
    }
    ~CallCount() {
      if (!counted) set->Abandoned(replica);
    }
  };

  static coro::Task<Outcome> CoCounted(const CoEvaluator& replica, health::ReplicaSet* set, std::size_t position,
                                       const Value& data) {
    CallCount count(set, position);
    std::exception_ptr thrown;
    Outcome outcome;
    try {
      outcome = co_await replica(data);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!coro::CurrentStopToken().stop_requested()) count.Delivered(!thrown && !outcome.failure);
    if (thrown) std::rethrow_exception(thrown);
    co_return outcome;
  }

  Evaluator Counted(const Evaluator& replica, std::size_t position) const {
    return [replica, set = set_, position](const Value& data) -> Outcome {
      CallCount count(set, position);
      Outcome outcome;
      try {
        outcome = replica(data);
      } catch (...) {
        if (!CurrentStopToken().stop_requested()) count.Delivered(false);
        throw;
      }
      if (!CurrentStopToken().stop_requested()) count.Delivered(!outcome.failure);
      return outcome;
    };
  }
  CoEvaluator Counted(const CoEvaluator& replica, std::size_t position) const {
    return [replica, set = set_, position](const Value& data) { return CoCounted(replica, set, position, data); };
  }

  health::ReplicaSet* set_;
  std::vector<std::size_t> order_;
};

}  // namespace

Hedged Hedge(const Value& data, const std::vector<Evaluator>& listed, const HedgeOptions& options,
             tasks::TaskStarter& starter) {
  const CallOptions call = FirstSuccessCall(options);
  const ChosenOrder chosen(options.replica_set, listed.size());
  std::vector<Evaluator> ordered;
  const std::vector<Evaluator>& replicas = chosen.Apply(listed, ordered);
  auto turns = std::make_shared<ThreadTurns>(replicas, DelayOf(options));
  std::vector<Evaluator> wrapped;
  wrapped.reserve(replicas.size());
  for (std::size_t index = 0; index < replicas.size(); ++index) {
    wrapped.emplace_back([turns, index, budget = options.budget](const Value& input) -> Outcome {
      std::optional<Evaluator> replica = turns->WaitForTurn(index, CurrentStopToken());
      if (!replica) return Outcome{Value(), NeverStarted()};
      if (!BudgetAllows(budget, index)) {
        turns->Refused(index);
        return Outcome{Value(), BudgetRefused()};
      }
      Outcome outcome;
      try {
        outcome = (*replica)(input);
      } catch (...) {
        turns->Failed(index);
        throw;
      }
      if (outcome.failure) turns->Failed(index);
      return outcome;
    });
  }
  TurnKeepingStarter keeping(starter, *turns);
  Report report;
  try {
    report = DivideAndConquer(data, wrapped, call, keeping);
  } catch (...) {
    (void)turns->Close();
    throw;
  }
  const std::size_t started = turns->Close();
  chosen.Restore(report);
  return Summarize(std::move(report), started);
}

Hedged Hedge(const Value& data, const std::vector<Evaluator>& replicas, const HedgeOptions& options) {
  return Hedge(data, replicas, options, tasks::CachedThreadPool::Shared());
}

coro::Task<Hedged> CoHedge(Value data, std::vector<CoEvaluator> listed, HedgeOptions options) {
  const CallOptions call = FirstSuccessCall(options);
  const ChosenOrder chosen(options.replica_set, listed.size());
  std::vector<CoEvaluator> ordered;
  const std::vector<CoEvaluator>& replicas = chosen.Apply(listed, ordered);
  auto turns = std::make_shared<CoTurns>(replicas.size(), DelayOf(options), options.budget);
  Report report = co_await CoDivideAndConquer(std::move(data), CoReplicas(replicas, turns), call);
  chosen.Restore(report);
  co_return Summarize(std::move(report), turns->started.load(std::memory_order_relaxed));
}

Hedged Hedge(const Value& data, const std::vector<CoEvaluator>& listed, const HedgeOptions& options) {
  const CallOptions call = FirstSuccessCall(options);
  const ChosenOrder chosen(options.replica_set, listed.size());
  std::vector<CoEvaluator> ordered;
  const std::vector<CoEvaluator>& replicas = chosen.Apply(listed, ordered);
  auto turns = std::make_shared<CoTurns>(replicas.size(), DelayOf(options), options.budget);
  Report report = BlockOnCoDivideAndConquer(data, CoReplicas(replicas, turns), call);
  chosen.Restore(report);
  return Summarize(std::move(report), turns->started.load(std::memory_order_relaxed));
}

}  // namespace gather
}  // namespace fanout
