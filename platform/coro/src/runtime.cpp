#include "fanout/coro/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "fanout/tasks/fork_hooks.hpp"

namespace fanout::coro {

using detail::Runnable;
using detail::TimerNode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// A busy worker looks at the timers after this many coroutines.
constexpr unsigned kTimerCheckInterval = 32;
// At most this many coroutines move in one steal.
constexpr std::size_t kMaxSteal = 256;

// A first-in first-out list of runnable coroutines, linked through their
// own nodes.
struct RunList {
  Runnable* head = nullptr;
  Runnable* tail = nullptr;

  void Push(Runnable& runnable) noexcept {
    runnable.next = nullptr;
    (tail != nullptr ? tail->next : head) = &runnable;
    tail = &runnable;
  }
  void Append(RunList& other) noexcept {
    if (other.head == nullptr) return;
    (tail != nullptr ? tail->next : head) = other.head;
    tail = other.tail;
    other.head = other.tail = nullptr;
  }
  Runnable* Pop() noexcept {
    Runnable* first = head;
    if (first != nullptr) {
      head = first->next;
      if (head == nullptr) tail = nullptr;
    }
    return first;
  }
};

// A run queue behind a lock, with its length readable without the lock.
struct RunQueue {
  std::mutex mutex;
  RunList list;
  std::atomic<std::size_t> size{0};

  void Push(Runnable& runnable) noexcept {
    std::lock_guard lock(mutex);
    list.Push(runnable);
    size.fetch_add(1, std::memory_order_seq_cst);
  }
  void Append(RunList& more, std::size_t count) noexcept {
    std::lock_guard lock(mutex);
    list.Append(more);
    size.fetch_add(count, std::memory_order_seq_cst);
  }
  Runnable* Pop() noexcept {
    if (size.load(std::memory_order_relaxed) == 0) return nullptr;
    std::lock_guard lock(mutex);
    Runnable* first = list.Pop();
    if (first != nullptr) size.fetch_sub(1, std::memory_order_relaxed);
    return first;
  }
  // Takes up to `most` from the front.
  std::size_t Take(RunList& into, std::size_t most) noexcept {
    if (size.load(std::memory_order_relaxed) == 0) return 0;
    std::lock_guard lock(mutex);
    std::size_t taken = 0;
    while (taken < most) {
      Runnable* first = list.Pop();
      if (first == nullptr) break;
      into.Push(*first);
      ++taken;
    }
    size.fetch_sub(taken, std::memory_order_relaxed);
    return taken;
  }
  void Forget() noexcept {
    list = RunList();
    size.store(0, std::memory_order_relaxed);
  }
};

// Pairing heap of timers, linked through their own nodes. Roots have no
// `previous` and no `sibling`.
TimerNode* Meld(TimerNode* a, TimerNode* b) noexcept {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (b->deadline < a->deadline) std::swap(a, b);
  b->previous = a;
  b->sibling = a->child;
  if (a->child != nullptr) a->child->previous = b;
  a->child = b;
  return a;
}

// Melds a list of siblings into one heap: pairs left to right, then the
// pairs right to left.
TimerNode* MergePairs(TimerNode* first) noexcept {
  TimerNode* paired = nullptr;  // a stack of pairs, linked through `sibling`
  while (first != nullptr) {
    TimerNode* a = first;
    TimerNode* b = a->sibling;
    a->previous = a->sibling = nullptr;
    if (b == nullptr) {
      a->sibling = paired;
      paired = a;
      break;
    }
    first = b->sibling;
    b->previous = b->sibling = nullptr;
    TimerNode* pair = Meld(a, b);
    pair->sibling = paired;
    paired = pair;
  }
  TimerNode* root = nullptr;
  while (paired != nullptr) {
    TimerNode* next = paired->sibling;
    paired->sibling = nullptr;
    root = Meld(root, paired);
    paired = next;
  }
  return root;
}

// Takes `node` out of the heap rooted at `root`; returns the new root.
TimerNode* RemoveFromHeap(TimerNode* root, TimerNode& node) noexcept {
  TimerNode* children = std::exchange(node.child, nullptr);
  if (&node == root) return MergePairs(children);
  TimerNode*& link = node.previous->child == &node ? node.previous->child : node.previous->sibling;
  link = node.sibling;
  if (node.sibling != nullptr) node.sibling->previous = node.previous;
  node.previous = node.sibling = nullptr;
  return Meld(root, MergePairs(children));
}

// The waiting timers: a run sorted by deadline, linked through `previous`
// and `sibling`, which takes every timer due no earlier than the last one
// (the common case: now plus the same duration) in constant time, and a
// pairing heap for the others.
struct TimerSet {
  TimerNode* heap = nullptr;
  TimerNode* run_head = nullptr;
  TimerNode* run_tail = nullptr;

  // True when `timer` is now the earliest.
  bool Add(TimerNode& timer) noexcept {
    timer.child = timer.sibling = timer.previous = nullptr;
    if (run_tail == nullptr || run_tail->deadline <= timer.deadline) {
      timer.in_run = true;
      timer.previous = run_tail;
      (run_tail != nullptr ? run_tail->sibling : run_head) = &timer;
      run_tail = &timer;
    } else {
      timer.in_run = false;
      heap = Meld(heap, &timer);
    }
    return Earliest() == &timer;
  }
  TimerNode* Earliest() const noexcept {
    if (heap == nullptr) return run_head;
    if (run_head == nullptr) return heap;
    return run_head->deadline <= heap->deadline ? run_head : heap;
  }
  void Remove(TimerNode& timer) noexcept {
    if (!timer.in_run) {
      heap = RemoveFromHeap(heap, timer);
      return;
    }
    (timer.previous != nullptr ? timer.previous->sibling : run_head) = timer.sibling;
    (timer.sibling != nullptr ? timer.sibling->previous : run_tail) = timer.previous;
    timer.previous = timer.sibling = nullptr;
  }
  std::int64_t NextDeadline() const noexcept {
    const TimerNode* first = Earliest();
    return first != nullptr ? first->deadline.time_since_epoch().count() : kNoDeadline;
  }
};

// One thread's timers behind a lock, with the earliest deadline readable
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

struct Worker {
  RunQueue queue;
  TimerSlot timers;
  tasks::Parker parker;
  std::atomic<bool> parked{false};
};

int SpawnDetached(void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return error;
  int error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  return error;
}

thread_local Runtime::State* current_state = nullptr;
thread_local const std::stop_token* current_stop = nullptr;
thread_local std::size_t current_worker = 0;
// While a thread helps in BlockOn: the coroutines it has made runnable, which
// it runs itself once it has nothing else to help with.
thread_local RunList* helper_woken = nullptr;
// A thread inside BlockOn, helping: it has no run queue of its own.
constexpr std::size_t kGuest = static_cast<std::size_t>(-1);

std::atomic<detail::PauseHook> pause_hook{nullptr};

// With `next` the coroutine a worker is about to resume, or nullptr when it
// pauses.
void Pause(const Runnable* next = nullptr) noexcept {
  if (detail::PauseHook hook = pause_hook.load(std::memory_order_acquire)) hook(next);
}

}  // namespace

struct Runtime::State : std::enable_shared_from_this<Runtime::State> {
  State(Runtime& owner, std::size_t count)
      : owner(&owner), worker_count(count), workers(std::make_unique<Worker[]>(count)) {
    fork_hooks.self = this;
    fork_hooks.before = [](void* self) { static_cast<State*>(self)->LockAll(); };
    fork_hooks.in_parent = [](void* self) { static_cast<State*>(self)->UnlockAll(); };
    fork_hooks.in_child = [](void* self) { static_cast<State*>(self)->ForgetAfterFork(); };
    tasks::RegisterForkHooks(fork_hooks);
  }
  ~State() { tasks::UnregisterForkHooks(fork_hooks); }

  Runtime* owner;
  const std::size_t worker_count;
  const std::unique_ptr<Worker[]> workers;
  RunQueue injected;  // from threads that are not workers
  std::atomic<std::size_t> parked{0};

  TimerSlot outside_timers;  // set from threads that are not workers

  std::mutex start_mutex;
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  tasks::ForkHooks fork_hooks;

  void Schedule(Runnable& runnable) noexcept;
  void Schedule(detail::RunBatch& batch) noexcept;
  void Help(Runnable& root, tasks::Parker& done, const std::atomic<bool>& finished, bool help) noexcept;
  bool AddTimer(TimerNode& timer) noexcept;
  bool CancelTimer(TimerNode& timer) noexcept;
  bool EnsureStarted() noexcept;
  void Run(std::size_t index) noexcept;

 private:
  void WakeOne() noexcept {
    if (parked.load(std::memory_order_seq_cst) == 0) return;
    for (std::size_t i = 0; i < worker_count; ++i) {
      bool was_parked = true;
      if (workers[i].parked.compare_exchange_strong(was_parked, false, std::memory_order_seq_cst)) {
        workers[i].parker.Unpark();
        return;
      }
    }
  }

  // Moves up to half of `from` (at most kMaxSteal) to worker `to`'s own
  // queue, so that workers do not take turns at one lock for every coroutine
  // of a large batch; returns the first of them, to run now.
  Runnable* TakeHalf(RunQueue& from, std::size_t to) noexcept {
    const std::size_t available = from.size.load(std::memory_order_relaxed);
    if (available == 0) return nullptr;
    RunList taken;
    const std::size_t count = from.Take(taken, std::min(kMaxSteal, (available + 1) / 2));
    if (count == 0) return nullptr;
    Runnable* first = taken.Pop();
    if (count > 1) workers[to].queue.Append(taken, count - 1);
    return first;
  }

  Runnable* Steal(std::size_t thief) noexcept {
    for (std::size_t step = 1; step < worker_count; ++step) {
      if (Runnable* first = TakeHalf(workers[(thief + step) % worker_count].queue, thief)) return first;
    }
    return nullptr;
  }

  bool HasWork() const noexcept {
    if (injected.size.load(std::memory_order_seq_cst) != 0) return true;
    for (std::size_t i = 0; i < worker_count; ++i) {
      if (workers[i].queue.size.load(std::memory_order_seq_cst) != 0) return true;
    }
    return NextDeadline() <= Clock::now().time_since_epoch().count();
  }

  // The earliest deadline of every timer.
  std::int64_t NextDeadline() const noexcept {
    std::int64_t next = outside_timers.next_deadline.load(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < worker_count; ++i) {
      next = std::min(next, workers[i].timers.next_deadline.load(std::memory_order_seq_cst));
    }
    return next;
  }

  // Moves the coroutines of `slot`'s due timers to worker `index`'s queue;
  // true when any timer fired.
  bool FireDue(TimerSlot& slot, std::size_t index, std::int64_t now) noexcept {
    if (slot.next_deadline.load(std::memory_order_acquire) > now) return false;
    RunList due;
    std::size_t count = 0;
    bool fired = false;
    {
      std::lock_guard lock(slot.mutex);
      while (TimerNode* first = slot.timers.Earliest()) {
        if (first->deadline.time_since_epoch().count() > now) break;
        slot.timers.Remove(*first);
        first->state = TimerNode::State::kFired;
        fired = true;
        if (first->on_fire != nullptr && !first->on_fire(*first)) continue;
        due.Push(first->runnable);
        ++count;
      }
      slot.next_deadline.store(slot.timers.NextDeadline(), std::memory_order_release);
    }
    if (count == 0) return fired;  // a timer resumed elsewhere still changed the set
    workers[index].queue.Append(due, count);
    if (count > 1) WakeOne();  // another worker may share them
    return true;
  }

  // A busy worker fires its own due timers and those set from outside; an
  // idle one (`everyone`) fires anyone's, so that the timers of a worker
  // that is held up still fire in time.
  bool FireDueTimers(std::size_t index, bool everyone) noexcept {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    bool fired = FireDue(workers[index].timers, index, now);
    fired = FireDue(outside_timers, index, now) || fired;
    if (everyone) {
      for (std::size_t step = 1; step < worker_count; ++step) {
        fired = FireDue(workers[(index + step) % worker_count].timers, index, now) || fired;
      }
    }
    return fired;
  }

  // The set that keeps `timer`: the first to ask chooses the calling
  // worker's own, or the outside set.
  TimerSlot& HomeOf(TimerNode& timer) noexcept {
    TimerSlot* mine =
        current_state == this && current_worker != kGuest ? &workers[current_worker].timers : &outside_timers;
    void* home = nullptr;
    if (timer.home.compare_exchange_strong(home, mine, std::memory_order_acq_rel)) return *mine;
    return *static_cast<TimerSlot*>(home);
  }

  void LockAll() noexcept {
    start_mutex.lock();
    injected.mutex.lock();
    outside_timers.mutex.lock();
    for (std::size_t i = 0; i < worker_count; ++i) {
      workers[i].queue.mutex.lock();
      workers[i].timers.mutex.lock();
    }
  }
  void UnlockAll() noexcept {
    for (std::size_t i = 0; i < worker_count; ++i) {
      workers[i].timers.mutex.unlock();
      workers[i].queue.mutex.unlock();
    }
    outside_timers.mutex.unlock();
    injected.mutex.unlock();
    start_mutex.unlock();
  }
  // In a forked child: no worker exists, and what was pending belongs to the
  // parent's threads. Start afresh.
  void ForgetAfterFork() noexcept {
    injected.Forget();
    for (std::size_t i = 0; i < worker_count; ++i) {
      workers[i].queue.Forget();
      workers[i].timers.Forget();
      workers[i].parked.store(false, std::memory_order_relaxed);
      new (&workers[i].parker) tasks::Parker();
    }
    outside_timers.Forget();
    parked.store(0, std::memory_order_relaxed);
    started.store(false, std::memory_order_relaxed);
    UnlockAll();
  }
};

namespace {

struct WorkerLaunch {
  std::shared_ptr<Runtime::State> state;
  std::size_t index;
};

void* WorkerMain(void* argument) {
  std::unique_ptr<WorkerLaunch> launch(static_cast<WorkerLaunch*>(argument));
  const std::shared_ptr<Runtime::State> state = std::move(launch->state);
  const std::size_t index = launch->index;
  launch.reset();
  current_state = state.get();
  current_worker = index;
  state->Run(index);
  current_state = nullptr;
  return nullptr;
}

}  // namespace

bool Runtime::State::EnsureStarted() noexcept {
  if (started.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(start_mutex);
  if (started.load(std::memory_order_relaxed)) return true;
  std::size_t running = 0;
  for (std::size_t i = 0; i < worker_count; ++i) {
    auto* launch = new (std::nothrow) WorkerLaunch{shared_from_this(), i};
    if (launch != nullptr && SpawnDetached(WorkerMain, launch) == 0) {
      ++running;
    } else {
      delete launch;
      // The worker that did not start still owns a queue; the others steal
      // from it, so nothing queued there is stranded.
    }
  }
  if (running == 0) return false;
  started.store(true, std::memory_order_release);
  return true;
}

void Runtime::State::Schedule(Runnable& runnable) noexcept {
  if (current_state == this && current_worker != kGuest) {
    workers[current_worker].queue.Push(runnable);
  } else if (current_state == this && helper_woken != nullptr) {
    helper_woken->Push(runnable);
    return;
  } else {
    EnsureStarted();
    injected.Push(runnable);
  }
  WakeOne();
}

void Runtime::State::Schedule(detail::RunBatch& batch) noexcept {
  if (batch.count == 0) return;
  RunList list;
  list.head = batch.head;
  list.tail = batch.tail;
  const std::size_t count = batch.count;
  batch = detail::RunBatch();
  if (current_state == this && current_worker != kGuest) {
    workers[current_worker].queue.Append(list, count);
  } else {
    EnsureStarted();
    injected.Append(list, count);
  }
  WakeOne();
}

void Runtime::State::Help(Runnable& root, tasks::Parker& done, const std::atomic<bool>& finished, bool help) noexcept {
  State* const outer_state = std::exchange(current_state, this);
  const std::size_t outer_worker = std::exchange(current_worker, kGuest);
  const std::stop_token* const outer_stop = current_stop;
  RunList woken;
  RunList* const outer_woken = std::exchange(helper_woken, help ? &woken : nullptr);
  current_stop = root.stop;
  root.Resume();
  bool unparked = false;
  while (!finished.load(std::memory_order_acquire)) {
    // Queued coroutines are helped with only while every worker is parked:
    // that covers the time a worker takes to wake, in which a small call is
    // over. Once a worker runs, a third thread on the cores would contend
    // with the workers for every coroutine it took.
    Runnable* runnable = nullptr;
    if (help && parked.load(std::memory_order_relaxed) == worker_count) {
      runnable = injected.Pop();
      for (std::size_t i = 0; i < worker_count && runnable == nullptr; ++i) {
        if (workers[i].queue.size.load(std::memory_order_relaxed) > 1) runnable = workers[i].queue.Pop();
      }
    }
    // Then what this thread woke, such as the task itself: it finds the
    // outcomes of what it helped with all there.
    if (runnable == nullptr) runnable = woken.Pop();
    if (runnable != nullptr) {
      current_stop = runnable->stop;
      runnable->Resume();
    } else {
      done.Park();  // unparked when the task ends; the workers run the rest
      unparked = true;
    }
  }
  // `done` lives in the caller's frame: return only once the unpark that
  // ended the task has been consumed, so no other thread still touches it.
  if (!unparked) done.Park();
  // What this thread woke and the task did not wait for goes to the workers.
  helper_woken = outer_woken;
  std::size_t left = 0;
  for (const Runnable* runnable = woken.head; runnable != nullptr; runnable = runnable->next) ++left;
  if (left != 0) {
    injected.Append(woken, left);
    WakeOne();
  }
  current_state = outer_state;
  current_worker = outer_worker;
  current_stop = outer_stop;
}

bool Runtime::State::AddTimer(TimerNode& timer) noexcept {
  if (current_state != this) EnsureStarted();
  TimerSlot& slot = HomeOf(timer);
  bool earliest = false;
  {
    std::lock_guard lock(slot.mutex);
    if (timer.state == TimerNode::State::kCancelled) return false;
    timer.state = TimerNode::State::kWaiting;
    earliest = slot.timers.Add(timer);
    if (earliest) slot.next_deadline.store(timer.deadline.time_since_epoch().count(), std::memory_order_seq_cst);
  }
  // A parked worker may be waiting for a later deadline: let it look again.
  if (earliest) WakeOne();
  return true;
}

bool Runtime::State::CancelTimer(TimerNode& timer) noexcept {
  TimerSlot& slot = HomeOf(timer);
  std::lock_guard lock(slot.mutex);
  switch (timer.state) {
    case TimerNode::State::kIdle: timer.state = TimerNode::State::kCancelled; return false;
    case TimerNode::State::kWaiting:
      slot.timers.Remove(timer);
      timer.state = TimerNode::State::kCancelled;
      // A later next deadline only costs a parked worker one early look.
      slot.next_deadline.store(slot.timers.NextDeadline(), std::memory_order_release);
      return true;
    default: return false;
  }
}

void Runtime::State::Run(std::size_t index) noexcept {
  Worker& self = workers[index];
  unsigned since_timer_check = 0;
  while (!stopping.load(std::memory_order_relaxed)) {
    Runnable* runnable = self.queue.Pop();
    if (runnable == nullptr) runnable = TakeHalf(injected, index);
    if (runnable == nullptr) runnable = Steal(index);
    if (runnable != nullptr) {
      Pause(runnable);
      current_stop = runnable->stop;
      runnable->Resume();
      if (++since_timer_check == kTimerCheckInterval) {
        since_timer_check = 0;
        Pause();
        FireDueTimers(index, false);
      }
      continue;
    }
    since_timer_check = 0;
    if (FireDueTimers(index, true)) continue;
    Pause();

    // Nothing to do: park, after saying so, and after one more look so that
    // work scheduled meanwhile is not missed (whoever schedules looks for a
    // parked worker after queueing).
    self.parked.store(true, std::memory_order_seq_cst);
    parked.fetch_add(1, std::memory_order_seq_cst);
    if (!HasWork() && !stopping.load(std::memory_order_seq_cst)) {
      const std::int64_t deadline = NextDeadline();
      if (deadline == kNoDeadline) {
        self.parker.Park();
      } else {
        const std::int64_t left = deadline - Clock::now().time_since_epoch().count();
        if (left > 0) self.parker.ParkFor(std::chrono::nanoseconds(left));
      }
    }
    self.parked.store(false, std::memory_order_seq_cst);
    parked.fetch_sub(1, std::memory_order_seq_cst);
  }
  Pause();
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : Runtime(options, true) {}

Runtime::Runtime(Options options, bool start_workers) {
  std::size_t count = options.workers;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  state_ = std::make_shared<State>(*this, count);
  if (start_workers && !state_->EnsureStarted()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "coroutine runtime: no worker thread could be started");
  }
}

Runtime::~Runtime() {
  state_->stopping.store(true, std::memory_order_seq_cst);
  for (std::size_t i = 0; i < state_->worker_count; ++i) state_->workers[i].parker.Unpark();
}

Runtime& Runtime::Shared() {
  // Never destroyed: its workers may outlive main. They start with the first
  // coroutine scheduled.
  static Runtime* runtime = new Runtime(Options{}, false);
  return *runtime;
}

namespace {
// Made while the program loads (no thread starts then), before any thread
// of the process can be half-way through making it: a child forked at that
// moment would wait for ever on the half-made one.
[[maybe_unused]] const Runtime& made_at_load = Runtime::Shared();
}  // namespace

Runtime* Runtime::Current() noexcept {
  return current_state != nullptr ? current_state->owner : nullptr;
}

Runtime& Runtime::Here() {
  Runtime* current = Current();
  return current != nullptr ? *current : Shared();
}

std::size_t Runtime::worker_count() const noexcept {
  return state_->worker_count;
}

void Runtime::Schedule(detail::Runnable& runnable) noexcept {
  state_->Schedule(runnable);
}

void Runtime::Schedule(detail::RunBatch& batch) noexcept {
  state_->Schedule(batch);
}

bool Runtime::AddTimer(detail::TimerNode& timer) noexcept {
  return state_->AddTimer(timer);
}

bool Runtime::CancelTimer(detail::TimerNode& timer) noexcept {
  return state_->CancelTimer(timer);
}

namespace detail {
const std::stop_token*& RunningStop() noexcept {
  return current_stop;
}

void SetPauseHook(PauseHook hook) noexcept {
  pause_hook.store(hook, std::memory_order_release);
}

bool OnWorker() noexcept {
  return current_state != nullptr && current_worker != kGuest;
}
}  // namespace detail

std::stop_token CurrentStopToken() noexcept {
  return current_stop != nullptr ? *current_stop : std::stop_token();
}

void Runtime::HelpUntil(detail::Runnable& root, tasks::Parker& done, const std::atomic<bool>& finished,
                        bool help) noexcept {
  state_->Help(root, done, finished, help);
}

bool Runtime::StartWorkers() noexcept {
  return state_->EnsureStarted();
}

}  // namespace fanout::coro
