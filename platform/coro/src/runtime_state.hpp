#pragma once

// Inside a Runtime: its workers with their run queues, timers and parking,
// the shared queue, the threads helping in BlockOn, and the wake-up
// protocol that ties them together.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "context.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/detail/memory.hpp"
#include "fanout/tasks/fork_hooks.hpp"
#include "parking.hpp"
#include "reactor.hpp"
#include "run_queue.hpp"
#include "timer_set.hpp"

namespace fanout::coro::detail {

// One owner's timers behind a lock, with the earliest deadline readable
// without it.
struct TimerSlot {
  std::mutex mutex;
  TimerSet timers;
  std::atomic<std::int64_t> next_deadline{kNoDeadline};

  void Forget() noexcept {
    timers = TimerSet();
    next_deadline.store(kNoDeadline, std::memory_order_relaxed);
  }
};

// Where a worker is in parking. The worker alone moves kRunning to kParked
// and back; whoever moves kParked on wakes it.
enum class ParkState : std::uint8_t {
  kRunning,
  kParked,
  // Woken, and counted as searching by whoever woke it.
  kWokenToSearch,
  // Woken to wait a little longer and then look at the queues: still
  // parked, and may still be woken to search (kWokenToSearch).
  kWokenToWatch,
};

// Each part on lines of its own: thieves write the queue, any thread may set
// a timer or wake the worker, and neighbours in the array must not share.
struct alignas(tasks::detail::kCacheLine) Worker {
  // Provided, so that an array of workers made value-initialised is not
  // zeroed first.
  Worker() noexcept {}
  LocalRunQueue queue;  // its slots allocated when the thread is started
  alignas(tasks::detail::kCacheLine) TimerSlot timers;
  alignas(tasks::detail::kCacheLine) WorkerParking parking;
  // A worker with no thread yet counts as parked: waking it starts its
  // thread, which begins where a parked worker's wait ends.
  std::atomic<ParkState> park_state{ParkState::kParked};
  std::atomic<bool> launched{false};  // raised by whoever starts its thread
};

// A slot for a thread helping in BlockOn. The slots belong to the runtime,
// so that workers take from their queues without a lock on who is helping.
struct alignas(tasks::detail::kCacheLine) GuestWork {
  // The batches it made runnable: the workers take from them too.
  RunQueue queue;
  // The single coroutines it made runnable, such as the task it waits for
  // once something it ran has woken it: it runs those itself.
  RunList woken;
  // Set while it runs a small batch alone, having woken no worker for it;
  // since when (steady clock), or kNotTimedYet until it first looks. Only
  // the helping thread touches these.
  bool runs_alone = false;
  std::int64_t alone_since = 0;
  std::atomic<bool> taken{false};  // by a helping thread
};

struct RuntimeAccess {
  static RuntimeState& State(Runtime& runtime) noexcept { return *runtime.state_; }
};

// A batch of at most this many coroutines made runnable by a helping thread
// is run by that thread alone, unless it takes longer than
// kHelperRunsAloneFor (nanoseconds).
inline constexpr std::size_t kHelperRunsAloneMost = 16;
inline constexpr std::int64_t kHelperRunsAloneFor = 50'000;
inline constexpr std::int64_t kNotTimedYet = std::numeric_limits<std::int64_t>::min();

// Counts a call from a thread of no runtime's for as long as it lasts.
class OutsideCall {
 public:
  explicit OutsideCall(std::atomic<std::size_t>& calls) noexcept : calls_(calls) {
    calls_.fetch_add(1, std::memory_order_seq_cst);
  }
  ~OutsideCall() {
    if (calls_.fetch_sub(1, std::memory_order_seq_cst) == 1) calls_.notify_all();
  }
  OutsideCall(const OutsideCall&) = delete;
  OutsideCall& operator=(const OutsideCall&) = delete;

 private:
  std::atomic<std::size_t>& calls_;
};

class RuntimeState : public std::enable_shared_from_this<RuntimeState> {
 public:
  RuntimeState(Runtime& owner, std::size_t count);
  ~RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  Runtime& owner() const noexcept { return *owner_; }
  std::size_t worker_count() const noexcept { return worker_count_; }

  // Lifecycle (runtime.cpp). Workers start as work needs them: one when
  // the first coroutine or timer comes, and another whenever a parked
  // worker that has no thread yet is woken.
  // At least one worker runs (it waits, parked, if nothing is queued);
  // false when not one could be started.
  bool EnsureStarted() noexcept;
  // Every worker runs (Runtime::StartWorkers); false when not one does.
  bool StartAll() noexcept;
  // Wakes worker `index`, which the caller has moved out of kParked,
  // starting its thread if it has none.
  void WakeWorker(std::size_t index) noexcept;
  // Starts worker `index`'s thread unless it has one; false if it could
  // not, and then a worker woken meanwhile is given up on.
  bool Launch(std::size_t index) noexcept;
  // A worker whose thread could not be started, if it was woken, is neither
  // parked nor woken any more, so that the others take its part.
  void GiveUpOn(std::size_t index) noexcept;
  void Stop() noexcept;

  // Scheduling (scheduler.cpp).
  void Schedule(Runnable& runnable) noexcept;
  void Schedule(RunBatch& batch) noexcept;
  void Run(std::size_t index) noexcept;

  // Timers (timers.cpp).
  bool AddTimer(TimerNode& timer) noexcept;
  bool CancelTimer(TimerNode& timer) noexcept;

  // The reactor (reactor.cpp, scheduler.cpp).
  Reactor& reactor() noexcept { return reactor_; }
  // A coroutine is about to wait on a descriptor: when nobody waits in the
  // reactor, wake a parked worker to do so.
  void EnsurePoller() noexcept;

  // BlockOn (block_on.cpp).
  void Help(Runnable& root, tasks::Parker& done, const std::atomic<bool>& finished, bool help) noexcept;

 private:
  // Wakes a parked worker unless one is searching already (it finds the new
  // work, or wakes another for it).
  void WakeIfNeeded() noexcept;
  // Wakes one parked worker and counts it as searching, unless another is
  // searching or none is parked.
  void WakeParked() noexcept;
  // Wakes one parked worker to search (the caller has counted it as
  // searching); false when none was parked.
  bool WakeOneParked() noexcept;
  // Work is queued that the workers running may not get to: unless one is
  // watching already, wake a parked worker to look at the queues in a
  // little while.
  void WatchQueuedWork() noexcept;
  // One wait of a parked worker, until woken or until `deadline`, in the
  // reactor if nobody else waits there; returns how many coroutines the
  // reactor made ready (added to `ready`).
  std::size_t WaitOnce(Worker& self, std::int64_t deadline, RunList& ready) noexcept;
  // Wakes one parked worker, if any, to look again at the earliest deadline
  // and, when nobody waits in the reactor, to wait in it.
  void WakeForTimer() noexcept;
  // A worker that was searching found work.
  void FoundWork() noexcept;

  // What a worker's loop keeps from one turn to the next: its counters, and
  // what it was woken for, which decides whom it wakes once it has work.
  struct WorkerTurns {
    unsigned since_pause = 0;
    unsigned since_shared = 0;
    bool searching = false;  // woken to search: counted in searching_
    bool watching = false;   // parked until the earliest deadline of all
    bool watched = false;    // woken to watch the queues, and looked
  };
  // The next coroutine for worker `index`: from the shared queue now and
  // then, else its own queue, the shared queue, another worker's.
  Runnable* FindWork(std::size_t index, WorkerTurns& turns) noexcept;
  // The worker found work after being idle: the one place that decides,
  // from why it was idle, which duties it hands on by waking another worker.
  void LeaveIdle(WorkerTurns& turns) noexcept;
  // Runs `runnable`, and every kPauseInterval coroutines pauses.
  void RunOne(std::size_t index, Runnable& runnable, WorkerTurns& turns) noexcept;
  // Parks worker `index` until woken, a timer is due or the reactor has
  // work, and notes what it was woken for.
  void Park(std::size_t index, WorkerTurns& turns) noexcept;
  // The rest of Park, once the worker is parked: where a new worker's
  // thread begins.
  void WaitParked(std::size_t index, WorkerTurns& turns) noexcept;
  void StopSearching(WorkerTurns& turns) noexcept;
  bool HasQueuedWork() noexcept;
  bool HasWork() noexcept;

  // Queues `list` (`count` coroutines) on worker `index`, the calling
  // one: what its own queue has no room for goes to the shared queue.
  void QueueOnWorker(std::size_t index, RunList& list, std::size_t count) noexcept;
  // Of `taken` (`count` coroutines moved from another queue): the first, to
  // run now; the rest queued on worker `to`, the calling one.
  Runnable* KeepTaken(std::size_t to, RunList& taken, std::size_t count) noexcept;
  Runnable* TakeHalf(RunQueue& from, std::size_t to, std::size_t* taken = nullptr) noexcept;
  Runnable* TakeShared(std::size_t to, bool one) noexcept;
  Runnable* Steal(std::size_t thief) noexcept;
  void Pause() noexcept;
  // Polls the reactor without waiting if nobody waits in it, and queues
  // what became ready on worker `index`.
  void PollReactorIfIdle(std::size_t index) noexcept;
  // Queues on worker `index` what a poll or the timers made ready.
  void QueueReady(std::size_t index, RunList& ready, std::size_t count) noexcept;
  void FlushDeferredBefore(const Runnable& next) noexcept;

  std::int64_t NextDeadline() const noexcept;
  bool FireDue(TimerSlot& slot, std::size_t index, std::int64_t now) noexcept;
  bool FireDueTimers(std::size_t index, bool everyone) noexcept;
  TimerSlot& HomeOf(TimerNode& timer) noexcept;

  // A free slot for a thread about to help, or nullptr when all are taken
  // (it then runs only what it makes runnable one by one).
  GuestWork* TakeGuestSlot() noexcept;
  // A helping thread stops running its small batch alone: the workers take
  // what is left of it.
  void StopRunningAlone(GuestWork& guest) noexcept;
  // Hands what the slot still holds to the workers, and frees it.
  void FreeGuestSlot(GuestWork& guest) noexcept;

  void LockAll() noexcept;
  void UnlockAll() noexcept;
  void ForgetAfterFork() noexcept;

  Runtime* const owner_;
  const std::size_t worker_count_;
  const std::unique_ptr<Worker[]> workers_;
  // What every worker reads and some write often, each on lines of its own.
  alignas(tasks::detail::kCacheLine) RunQueue injected_;         // from threads that are neither workers nor helping
  alignas(tasks::detail::kCacheLine) TimerSlot outside_timers_;  // set from threads that are not workers
  alignas(tasks::detail::kCacheLine) std::atomic<std::size_t> parked_{0};
  std::atomic<std::size_t> searching_{0};
  // Set when a parked worker was woken to look at a new earliest deadline.
  std::atomic<bool> timer_duty_{false};
  // Set while a worker woken to watch the queues waits to look at them.
  std::atomic<bool> watcher_{false};

  // At most this many threads help at once; others wait without helping.
  static constexpr std::size_t kGuestSlots = 8;
  GuestWork guests_[kGuestSlots];
  // How many coroutines the guests' queues hold in all, so that workers
  // look for them (under the lock) only when there are some.
  alignas(tasks::detail::kCacheLine) std::atomic<std::size_t> guest_queued_{0};

  alignas(tasks::detail::kCacheLine) Reactor reactor_;

  std::atomic<bool> started_{false};
  // Threads of no runtime of this one's inside Schedule or AddTimer: what
  // they made runnable may have run, and its owner destroyed the runtime,
  // before they are done waking a worker; Stop waits for them.
  std::atomic<std::size_t> outside_calls_{0};
  std::atomic<bool> stopping_{false};
  tasks::ForkHooks fork_hooks_;
};

}  // namespace fanout::coro::detail
