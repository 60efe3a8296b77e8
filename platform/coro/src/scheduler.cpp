// The scheduler: run queues, stealing, waking workers, the worker loop and
// the work a worker puts off until it pauses.
//
// Each worker has a run queue of its own, which takes no lock; a coroutine
// that a worker makes runnable stays on that worker (warm caches; beyond a
// few thousand queued there, the rest go to the shared queue), and a worker
// with nothing to do takes work from the others' queues. Coroutines made
// runnable from other threads go to a shared queue, which every worker also
// looks at now and then while its own queue is busy, so that they are not
// starved. Each worker keeps the timers its coroutines set (timers set from
// other threads are kept apart), fires its own while busy, and fires
// anyone's that are due when it has nothing else to do; a worker with
// nothing runnable parks until the earliest deadline of all or until woken.
//
// Waking follows the rule Go's and Tokio's schedulers rely on. A worker
// woken for new work counts as searching until it finds some or parks
// again; while one is searching, making work runnable wakes nobody (the
// searcher will find it). A searcher that finds work and was the last one
// wakes another parked worker if more work is queued, so that a burst
// spreads over the workers; that one, though, first waits a little while
// (kWatchDelay) and only then looks at the queues, and at most one waits
// so at a time. Most bursts of short coroutines are over before it looks,
// and would only have paid for waking every worker in turn; work queued
// behind a worker that a coroutine holds up is taken within that while.
//
// No work is stranded: whoever queues work then looks for a searching or
// parked worker (sequentially consistent), and a worker about to park first
// stops searching, raises its parked flag and then looks at every queue once
// more (sequentially consistent too), so at least one of the two sees the
// other. A worker woken to watch stays parked (its flag up, counted) while
// it waits, so it can still be woken to search. A new earliest timer is
// different: a searcher does not look at timers, so it wakes a parked
// worker whether or not one searches; a worker that parks reads the
// earliest deadline after raising its flag, and so watches every timer set
// before; and a worker woken for a timer, or back from watching them, that
// finds work instead wakes another in its place.

#include <algorithm>
#include <atomic>
#include <chrono>

#include "fanout/tasks/detail/checks.hpp"
#include "runtime_state.hpp"

namespace fanout::coro::detail {

namespace {

// A busy worker pauses (flushes what it put off and fires its own due
// timers) after this many coroutines.
constexpr unsigned kPauseInterval = 32;
// A worker with a busy queue of its own looks at the shared queue first
// every this many coroutines, so that what comes from outside is not
// starved (Go's scheduler uses the same prime).
constexpr unsigned kSharedQueueInterval = 61;
// At most this many coroutines move in one steal.
constexpr std::size_t kMaxSteal = 256;
// How long a worker woken for work still queued waits before it looks:
// longer than a burst of a thousand short coroutines lasts on one worker,
// short next to what a coroutine that blocks its worker holds up.
constexpr std::int64_t kWatchDelay = std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();

}  // namespace

void RuntimeState::Schedule(Runnable& runnable) noexcept {
  ThreadContext& here = context;
  if (here.state == this && here.worker != kNotAWorker) {
    if (!workers_[here.worker].queue.TryPush(runnable)) injected_.Push(runnable);
  } else if (here.state == this && here.guest != nullptr) {
    here.guest->woken.Push(runnable);  // run by the helping thread itself
    return;
  } else {
    const OutsideCall call(outside_calls_);
    injected_.Push(runnable);
    if (!started_.load(std::memory_order_acquire)) EnsureStarted();
    WakeIfNeeded();
    return;
  }
  if (!started_.load(std::memory_order_acquire)) EnsureStarted();
  WakeIfNeeded();
}

void RuntimeState::Schedule(RunBatch& batch) noexcept {
  if (batch.count == 0) return;
  RunList list;
  list.head = batch.head;
  list.tail = batch.tail;
  const std::size_t count = batch.count;
  batch = RunBatch();
  ThreadContext& here = context;
  if (here.state == this && here.worker != kNotAWorker) {
    QueueOnWorker(here.worker, list, count);
  } else if (here.state == this && here.guest != nullptr) {
    GuestWork& guest = *here.guest;
    // Counted first, so that the count never falls below what is queued.
    guest_queued_.fetch_add(count, std::memory_order_seq_cst);
    guest.queue.Append(list, count);
    // A small batch the helping thread runs alone, waking a worker only if
    // it takes a while (Help): a call whose coroutines end at once wakes
    // nobody.
    if (guest.queue.size.load(std::memory_order_relaxed) <= kHelperRunsAloneMost) {
      if (!guest.runs_alone) {
        guest.runs_alone = true;
        guest.alone_since = kNotTimedYet;  // timed from when it runs them
      }
      if (!started_.load(std::memory_order_acquire)) EnsureStarted();
      return;
    }
    guest.runs_alone = false;
  } else {
    const OutsideCall call(outside_calls_);
    injected_.Append(list, count);
    if (!started_.load(std::memory_order_acquire)) EnsureStarted();
    WakeIfNeeded();
    return;
  }
  if (!started_.load(std::memory_order_acquire)) EnsureStarted();
  WakeIfNeeded();
}

void RuntimeState::WakeIfNeeded() noexcept {
  if (searching_.load(std::memory_order_seq_cst) != 0) return;
  WakeParked();
}

bool RuntimeState::WakeOneParked() noexcept {
  // A worker waiting to watch is the last choice: it would have looked anyway.
  for (const ParkState from : {ParkState::kParked, ParkState::kWokenToWatch}) {
    for (std::size_t i = 0; i < worker_count_; ++i) {
      ParkState was = from;
      if (workers_[i].park_state.compare_exchange_strong(was, ParkState::kWokenToSearch, std::memory_order_seq_cst)) {
        if (from == ParkState::kWokenToWatch) watcher_.store(false, std::memory_order_seq_cst);
        WakeWorker(i);
        return true;
      }
    }
  }
  return false;
}

void RuntimeState::WatchQueuedWork() noexcept {
  if (parked_.load(std::memory_order_seq_cst) == 0 || !HasQueuedWork()) return;
  if (watcher_.load(std::memory_order_relaxed) || watcher_.exchange(true, std::memory_order_seq_cst)) return;
  for (std::size_t i = 0; i < worker_count_; ++i) {
    ParkState was = ParkState::kParked;
    if (workers_[i].park_state.compare_exchange_strong(was, ParkState::kWokenToWatch, std::memory_order_seq_cst)) {
      WakeWorker(i);
      return;
    }
  }
  // Every parked worker is on its way back already, and will look.
  watcher_.store(false, std::memory_order_seq_cst);
}

void RuntimeState::WakeParked() noexcept {
  for (;;) {
    if (parked_.load(std::memory_order_seq_cst) == 0) return;
    std::size_t none = 0;
    if (!searching_.compare_exchange_strong(none, 1, std::memory_order_seq_cst)) return;
    if (WakeOneParked()) return;
    // Every parked worker woke by itself meanwhile. Work queued while this
    // counted as searching woke nobody, so look once more.
    searching_.fetch_sub(1, std::memory_order_seq_cst);
    if (!HasQueuedWork()) return;
  }
}

void RuntimeState::WakeForTimer() noexcept {
  if (parked_.load(std::memory_order_seq_cst) == 0) return;
  // Counted as searching, as every woken worker is, even if others search:
  // they look at the queues, not at what a parked worker waits until. The
  // duty is raised before any flag is lowered: the worker whose flag this
  // lowers may find work before it waits, and must then see the duty and
  // pass it on.
  searching_.fetch_add(1, std::memory_order_seq_cst);
  timer_duty_.store(true, std::memory_order_seq_cst);
  if (WakeOneParked()) return;
  // None was parked after all: a worker that parks from now on reads the
  // new deadline after raising its flag.
  searching_.fetch_sub(1, std::memory_order_seq_cst);
}

void RuntimeState::FoundWork() noexcept {
  if (searching_.fetch_sub(1, std::memory_order_seq_cst) == 1) WatchQueuedWork();
}

bool RuntimeState::HasQueuedWork() noexcept {
  if (injected_.size.load(std::memory_order_seq_cst) != 0) return true;
  for (std::size_t i = 0; i < worker_count_; ++i) {
    if (workers_[i].queue.Size() != 0) return true;
  }
  return guest_queued_.load(std::memory_order_seq_cst) != 0;
}

bool RuntimeState::HasWork() noexcept {
  return HasQueuedWork() || NextDeadline() <= Now();
}

void RuntimeState::QueueOnWorker(std::size_t index, RunList& list, std::size_t count) noexcept {
  const std::size_t queued = workers_[index].queue.PushUpTo(list);
  if (queued < count) injected_.Append(list, count - queued);
}

// Moves up to half of `from` (at most kMaxSteal) to worker `to`'s own queue,
// so that workers do not take turns at one lock for every coroutine of a
// large batch; returns the first of them, to run now.
Runnable* RuntimeState::TakeHalf(RunQueue& from, std::size_t to, std::size_t* taken_count) noexcept {
  const std::size_t available = from.size.load(std::memory_order_relaxed);
  if (available == 0) return nullptr;
  RunList taken;
  const std::size_t count = from.Take(taken, std::min(kMaxSteal, (available + 1) / 2));
  if (taken_count != nullptr) *taken_count = count;
  return KeepTaken(to, taken, count);
}

Runnable* RuntimeState::KeepTaken(std::size_t to, RunList& taken, std::size_t count) noexcept {
  if (count == 0) return nullptr;
  Runnable* first = taken.Pop();
  if (count > 1) QueueOnWorker(to, taken, count - 1);
  return first;
}

// From the shared queue, then from the batches of threads helping in BlockOn:
// half of what is there (`one`: a single coroutine, for a worker that still
// has work of its own and only must not starve what waits there).
Runnable* RuntimeState::TakeShared(std::size_t to, bool one) noexcept {
  if (Runnable* first = one ? injected_.Pop() : TakeHalf(injected_, to)) return first;
  if (guest_queued_.load(std::memory_order_relaxed) == 0) return nullptr;
  for (GuestWork& guest : guests_) {
    if (one) {
      if (Runnable* first = guest.queue.Pop()) {
        guest_queued_.fetch_sub(1, std::memory_order_relaxed);
        return first;
      }
      continue;
    }
    std::size_t taken = 0;
    if (Runnable* first = TakeHalf(guest.queue, to, &taken)) {
      guest_queued_.fetch_sub(taken, std::memory_order_relaxed);
      return first;
    }
  }
  return nullptr;
}

Runnable* RuntimeState::Steal(std::size_t thief) noexcept {
  for (std::size_t step = 1; step < worker_count_; ++step) {
    RunList taken;
    const std::size_t count = workers_[(thief + step) % worker_count_].queue.StealHalf(taken, kMaxSteal);
    if (Runnable* first = KeepTaken(thief, taken, count)) return first;
  }
  return nullptr;
}

void RuntimeState::FlushDeferredBefore(const Runnable& next) noexcept {
  ThreadContext& here = context;
  for (Deferred** link = &here.deferred; *link != nullptr;) {
    Deferred& work = **link;
    if (work.chain == next.stop || work.flush(work, &next)) {
      link = &work.next_registered;
    } else {
      *link = work.next_registered;
      work.next_registered = nullptr;
      work.registered = false;
    }
  }
}

void RuntimeState::EnsurePoller() noexcept {
  if (!reactor_.polling()) WakeForTimer();
}

void RuntimeState::QueueReady(std::size_t index, RunList& ready, std::size_t count) noexcept {
  if (count == 0) return;
  QueueOnWorker(index, ready, count);
  if (count > 1) WakeIfNeeded();  // another worker may share them
}

void RuntimeState::PollReactorIfIdle(std::size_t index) noexcept {
  if (!reactor_.active() || !reactor_.HasRegistrations() || !reactor_.TryBeginPoll()) return;
  RunList ready;
  const std::size_t count = reactor_.Poll(0, ready);
  reactor_.EndPoll();
  // A worker that parked meanwhile waits on its futex: it is to watch now.
  if (reactor_.TakePollWanted()) EnsurePoller();
  QueueReady(index, ready, count);
}

void RuntimeState::Pause() noexcept {
  ThreadContext& here = context;
  while (Deferred* work = here.deferred) {
    here.deferred = work->next_registered;
    work->next_registered = nullptr;
    work->registered = false;
    (void)work->flush(*work, nullptr);
  }
}

// The worker loop: find work and run it; with none, fire due timers, and
// else park.
void RuntimeState::Run(std::size_t index) noexcept {
  WorkerTurns turns;
  WaitParked(index, turns);  // a worker's thread starts parked, or woken
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (Runnable* runnable = FindWork(index, turns)) {
      if (turns.searching || turns.watching || turns.watched) LeaveIdle(turns);
      RunOne(index, *runnable, turns);
      continue;
    }
    turns.since_pause = 0;
    turns.watched = false;
    if (FireDueTimers(index, true)) continue;
    Pause();
    StopSearching(turns);
    Park(index, turns);
  }
  StopSearching(turns);
  Pause();
}

Runnable* RuntimeState::FindWork(std::size_t index, WorkerTurns& turns) noexcept {
  Runnable* runnable = nullptr;
  if (++turns.since_shared == kSharedQueueInterval) {
    turns.since_shared = 0;
    runnable = TakeShared(index, /*one=*/true);
  }
  if (runnable == nullptr) runnable = workers_[index].queue.Pop();
  if (runnable == nullptr) runnable = TakeShared(index, /*one=*/false);
  if (runnable == nullptr) runnable = Steal(index);
  return runnable;
}

void RuntimeState::LeaveIdle(WorkerTurns& turns) noexcept {
  if (turns.searching) FoundWork();
  // Back from watching the queues with work found: the next one watches
  // what is left.
  if (turns.watched) WatchQueuedWork();
  // Woken, perhaps, to look at a new deadline, or back from watching the
  // earliest one, this worker runs work instead: another parked worker is to
  // watch the timers, and likewise the reactor, when nobody else waits in it.
  const bool duty = turns.searching && timer_duty_.load(std::memory_order_relaxed) &&
                    timer_duty_.exchange(false, std::memory_order_seq_cst);
  const bool reactor_unwatched = reactor_.HasRegistrations() && !reactor_.polling();
  if ((duty || turns.watching) && (NextDeadline() != detail::kNoDeadline || reactor_unwatched)) WakeForTimer();
  turns.searching = false;
  turns.watching = false;
  turns.watched = false;
}

void RuntimeState::RunOne(std::size_t index, Runnable& runnable, WorkerTurns& turns) noexcept {
  ThreadContext& here = context;
  if (here.deferred != nullptr) FlushDeferredBefore(runnable);
  here.stop = runnable.stop;
  runnable.Resume();
  if (++turns.since_pause == kPauseInterval) {
    turns.since_pause = 0;
    Pause();
    FireDueTimers(index, false);
    PollReactorIfIdle(index);
  }
}

void RuntimeState::StopSearching(WorkerTurns& turns) noexcept {
  if (!turns.searching) return;
  turns.searching = false;
  searching_.fetch_sub(1, std::memory_order_seq_cst);
}

// Parks after saying so, and after one more look so that work queued
// meanwhile is not missed. A parked worker waits until the earliest
// deadline of all, read after its flag is up, so it takes over any duty to
// look at a new one. One parked worker at a time waits in the reactor, once
// it is in use, instead of its futex.
void RuntimeState::Park(std::size_t index, WorkerTurns& turns) noexcept {
  Worker& self = workers_[index];
  FANOUT_CHECK(self.park_state.load(std::memory_order_relaxed) == ParkState::kRunning);
  self.park_state.store(ParkState::kParked, std::memory_order_seq_cst);
  parked_.fetch_add(1, std::memory_order_seq_cst);
  WaitParked(index, turns);
}

void RuntimeState::WaitParked(std::size_t index, WorkerTurns& turns) noexcept {
  Worker& self = workers_[index];
  RunList ready;
  std::size_t ready_count = 0;
  if (!HasWork() && !stopping_.load(std::memory_order_seq_cst)) {
    // This worker watches the timers now: the deadline read next covers
    // every timer so far.
    timer_duty_.store(false, std::memory_order_seq_cst);
    turns.watching = true;
    std::int64_t watch_until = kNoDeadline;
    for (;;) {
      ready_count += WaitOnce(self, std::min(NextDeadline(), watch_until), ready);
      ParkState now_in = self.park_state.load(std::memory_order_seq_cst);
      if (now_in == ParkState::kWokenToWatch) {
        // Still parked while it waits; if woken to search meanwhile, it
        // searches now.
        if (!self.park_state.compare_exchange_strong(now_in, ParkState::kParked, std::memory_order_seq_cst)) break;
        turns.watched = true;
        watch_until = Now() + kWatchDelay;
        continue;
      }
      // A wait may end early for no reason; one that watches goes on until
      // its while is over or a timer is due.
      if (now_in != ParkState::kParked || !turns.watched || ready_count != 0 ||
          stopping_.load(std::memory_order_seq_cst) || Now() >= std::min(NextDeadline(), watch_until)) {
        break;
      }
    }
  }
  // Whoever woke this worker to search counted it as searching.
  const ParkState woken = self.park_state.exchange(ParkState::kRunning, std::memory_order_seq_cst);
  FANOUT_CHECK(woken != ParkState::kRunning);
  turns.searching = woken == ParkState::kWokenToSearch;
  // A worker woken to watch before it waited looks now. Unless woken to
  // search, it passes the watch on once it finds work.
  const bool was_watcher = turns.watched || woken == ParkState::kWokenToWatch;
  parked_.fetch_sub(1, std::memory_order_seq_cst);
  if (was_watcher) watcher_.store(false, std::memory_order_seq_cst);
  turns.watched = was_watcher && !turns.searching;
  QueueReady(index, ready, ready_count);
}

std::size_t RuntimeState::WaitOnce(Worker& self, std::int64_t deadline, RunList& ready) noexcept {
  if (reactor_.active()) {
    bool polls = reactor_.TryBeginPoll();
    if (!polls && reactor_.HasRegistrations()) {
      // Taken: perhaps by a busy worker's look without waiting, which hands
      // the poll on when it ends, unless it ended before the wish was seen.
      reactor_.WantPoll();
      polls = !reactor_.polling() && reactor_.TryBeginPoll();
    }
    if (polls) {
      (void)reactor_.TakePollWanted();  // this worker watches: nobody else need
      const std::size_t count = self.parking.WaitInReactor(reactor_, deadline, ready);
      reactor_.EndPoll();
      return count;
    }
  }
  self.parking.WaitUntil(deadline);
  return 0;
}

void Schedule(Runtime& runtime, Runnable& runnable) noexcept {
  RuntimeAccess::State(runtime).Schedule(runnable);
}

void Schedule(Runtime& runtime, RunBatch& batch) noexcept {
  RuntimeAccess::State(runtime).Schedule(batch);
}

bool DeferOnWorker(Deferred& work) noexcept {
  ThreadContext& here = context;
  if (here.state == nullptr || here.worker == kNotAWorker) return false;
  if (!work.registered) {
    work.registered = true;
    work.next_registered = here.deferred;
    here.deferred = &work;
  }
  return true;
}

}  // namespace fanout::coro::detail
