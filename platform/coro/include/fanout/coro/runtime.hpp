#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <type_traits>
#include <utility>

#include "fanout/coro/export.hpp"
#include "fanout/coro/task.hpp"
#include "fanout/tasks/parker.hpp"

namespace fanout::coro {

namespace detail {

// A suspended coroutine waiting in a run queue. It lives in the coroutine's
// own frame (in the awaiter that suspended it), so queueing never allocates.
// `stop` is the stop token of the chain of coroutines it belongs to, made
// current again when it resumes (see CurrentStopToken). With `run` set, the
// runtime calls it instead of resuming `handle`: a step that needs no frame
// of its own, such as starting a task.
struct Runnable {
  Runnable* next = nullptr;
  std::coroutine_handle<> handle;
  const std::stop_token* stop = nullptr;
  void (*run)(Runnable& self) noexcept = nullptr;

  // Before suspending: what to resume, in the running chain's context.
  void Bind(std::coroutine_handle<> to) noexcept;
  void Resume() noexcept {
    if (run != nullptr) {
      run(*this);
    } else {
      handle.resume();
    }
  }
};

// Work that a worker may put off for a while. The hook is called on the
// worker with `next` null when the worker pauses (every few coroutines, and
// before it parks or ends), and with the coroutine it is about to resume
// before each one it takes from a queue: what is put off may wait while
// coroutines of its own kind run, but need not wait for others. The hook is
// one for the process, set once (a later call replaces it); it must not
// block, throw or resume coroutines. OnWorker tells whether the calling
// thread is a worker, which will call the hook.
using PauseHook = void (*)(const Runnable* next) noexcept;
FANOUT_CORO_EXPORT void SetPauseHook(PauseHook hook) noexcept;
FANOUT_CORO_EXPORT bool OnWorker() noexcept;

// The stop token of the running chain, or nullptr; the runtime sets it for
// every coroutine it resumes.
FANOUT_CORO_EXPORT const std::stop_token*& RunningStop() noexcept;

// The stop token of the running chain, if a stop is possible.
inline const std::stop_token* StoppableRunningStop() noexcept {
  const std::stop_token* stop = RunningStop();
  return stop != nullptr && stop->stop_possible() ? stop : nullptr;
}

inline void Runnable::Bind(std::coroutine_handle<> to) noexcept {
  handle = to;
  stop = RunningStop();
}

// Coroutines made runnable together, linked through their own nodes.
struct RunBatch {
  Runnable* head = nullptr;
  Runnable* tail = nullptr;
  std::size_t count = 0;

  void Add(Runnable& runnable) noexcept {
    runnable.next = nullptr;
    (tail != nullptr ? tail->next : head) = &runnable;
    tail = &runnable;
    ++count;
  }
};

// A suspended coroutine waiting for a deadline; lives in its awaiter, and
// is kept by the runtime in a heap that allocates nothing. Each worker keeps
// the timers it adds; `home` is the set that keeps this one, fixed by the
// first AddTimer or CancelTimer, and its state changes only under that set's
// lock.
struct TimerNode {
  enum class State : unsigned char { kIdle, kWaiting, kFired, kCancelled };

  Runnable runnable;
  std::chrono::steady_clock::time_point deadline;
  // Called, under the timer lock, when the deadline has come; false when the
  // coroutine is not to be resumed by the timer (someone else resumes it).
  bool (*on_fire)(TimerNode& timer) noexcept = nullptr;
  std::atomic<void*> home{nullptr};
  State state = State::kIdle;
  bool in_run = false;  // in the runtime's sorted run rather than its heap
  TimerNode* child = nullptr;
  TimerNode* sibling = nullptr;
  TimerNode* previous = nullptr;  // parent when first child, else left sibling
};

}  // namespace detail

// What a cancelled wait resumes with: co_await on Sleep, RunBlocking or a
// Completion throws it when the running chain's stop token is requested
// while it waits (or before). Letting it propagate unwinds the coroutine, and
// every frame on the way is destroyed.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// Inside a coroutine evaluator started by the coroutine fan-out: its stop
// token, requested when the call ends early. It is carried across every
// suspension, into the tasks the evaluator awaits. Elsewhere, a token that is
// never requested.
FANOUT_CORO_EXPORT std::stop_token CurrentStopToken() noexcept;

// A small runtime for coroutines: worker threads that resume runnable
// coroutines and fire timers.
//
// Lifecycle: the workers start with the first coroutine scheduled, and end
// when the runtime is destroyed (only destroy one that has nothing pending:
// coroutines still suspended on it are never resumed). Shared() is never
// destroyed, so its workers outlive main harmlessly, parked. A child made by
// fork() gets runtimes with no workers and nothing queued (what was pending
// in the parent stays there), and starts fresh workers on first use.
//
// Scheduling: each worker has a run queue of its own; a coroutine that a
// worker makes runnable stays on that worker (warm caches), and a worker with
// nothing to do takes work from the others' queues. Coroutines scheduled from
// other threads go to a shared queue. Each worker keeps the timers its
// coroutines set (timers set from other threads are kept apart), fires its
// own while busy, and fires anyone's that are due when it has nothing else
// to do; a worker with nothing runnable parks until the earliest deadline of
// all or until woken, so an idle runtime uses no CPU (no polling, no
// spinning).
//
// A coroutine must not block its worker: waiting on a lock, a blocking call
// or a sleep of the thread holds up everything queued behind it on that
// worker until another worker takes it. Use RunBlocking (bridge.hpp) for
// blocking work.
//
// Threading and memory ordering: Schedule and timers may be used from any
// thread; what a thread wrote before scheduling a coroutine is visible to it
// when it resumes (release/acquire through the queues).
//
// Failures: making a runtime throws std::system_error when no worker can be
// made; nothing else here allocates or throws, except BlockOn (below).
class FANOUT_CORO_EXPORT Runtime {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: one per core
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, one worker per core.
  static Runtime& Shared();
  // The runtime whose worker runs the calling thread, or nullptr.
  static Runtime* Current() noexcept;
  // Current(), or else Shared().
  static Runtime& Here();

  std::size_t worker_count() const noexcept;

  // Makes a suspended coroutine runnable. `runnable` must stay valid until
  // the coroutine resumes. Never blocks on anything but a short lock.
  void Schedule(detail::Runnable& runnable) noexcept;
  // Makes a whole batch runnable at once, in order, with one lock and at
  // most one wake-up.
  void Schedule(detail::RunBatch& batch) noexcept;
  // Resumes `timer`'s coroutine at or after its deadline; false, and nothing
  // added, when the timer was cancelled before it was added.
  bool AddTimer(detail::TimerNode& timer) noexcept;
  // Takes a waiting timer out of the heap; true when it was waiting (its
  // coroutine is then not resumed by it), false when it had fired. A timer
  // not yet added is marked cancelled, and AddTimer refuses it.
  bool CancelTimer(detail::TimerNode& timer) noexcept;

  // Runs `task` on this runtime and blocks the calling thread until it ends;
  // returns its result or rethrows its exception. The calling thread starts
  // the task itself, and helps while it waits: as long as every worker is
  // parked it runs coroutines queued from outside the workers (a small
  // fan-out is over before a worker has woken), then the coroutines it made
  // runnable itself; it parks (no polling) when there are none. Once a worker
  // runs, the calling thread leaves the queues to the workers: a third
  // thread on the cores would contend with them for every coroutine. What it
  // made runnable and the task did not wait for goes to the workers when the
  // task ends. Throws std::bad_alloc, before running anything, when out of
  // memory, and std::system_error when no worker can be started. Do not call
  // it from a coroutine (co_await the task instead).
  //
  // With `help` false the calling thread only starts the task and then parks
  // until it ends: for a task that must end in time even if a coroutine it
  // makes runnable blocks its thread (which a helping caller could be stuck
  // running). Costs two hand-overs between threads.
  template <typename T>
  T BlockOn(Task<T> task, bool help = true);

  // Starts the workers if they are not running (as in a forked child);
  // false when not one could be started.
  bool StartWorkers() noexcept;

  // BlockOn's loop: resumes `root` on the calling thread, then runs queued
  // coroutines until `done` is unparked.
  void HelpUntil(detail::Runnable& root, tasks::Parker& done, const std::atomic<bool>& finished,
                 bool help = true) noexcept;

  struct State;

 private:
  Runtime(Options options, bool start_workers);

  std::shared_ptr<State> state_;
};

namespace detail {

// A coroutine that nobody awaits: its frame frees itself when the body ends,
// and the body must not let an exception escape. It starts suspended; the
// creator schedules it (or destroys it) through handle().
class Detached {
 public:
  struct promise_type {
    Runnable runnable;
    Detached get_return_object() noexcept {
      runnable.handle = std::coroutine_handle<promise_type>::from_promise(*this);
      return Detached(&runnable);
    }
    static Detached get_return_object_on_allocation_failure() noexcept { return Detached(nullptr); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  // False when the frame could not be allocated.
  explicit operator bool() const noexcept { return runnable_ != nullptr; }
  Runnable& runnable() const noexcept { return *runnable_; }

 private:
  explicit Detached(Runnable* runnable) noexcept : runnable_(runnable) {}
  Runnable* runnable_;
};

template <typename T>
Detached BlockOnRoot(Task<T> task, TaskResult<T>& result, tasks::Parker& done, std::atomic<bool>& finished) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.return_void();
    } else {
      result.return_value(co_await std::move(task));
    }
  } catch (...) {
    result.unhandled_exception();
  }
  task = Task<T>();  // its frame goes before the caller is told, not after
  finished.store(true, std::memory_order_release);
  done.Unpark();
}

}  // namespace detail

template <typename T>
T Runtime::BlockOn(Task<T> task, bool help) {
  if (!StartWorkers()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "coroutine runtime: no worker thread could be started");
  }
  detail::TaskResult<T> result;
  tasks::Parker done;
  std::atomic<bool> finished{false};
  detail::Detached root = detail::BlockOnRoot(std::move(task), result, done, finished);
  if (!root) throw std::bad_alloc();
  HelpUntil(root.runnable(), done, finished, help);
  return result.Take();
}

// co_await WithStopToken(stop, task): runs `task` with `stop` as its chain's
// stop token (CurrentStopToken) in place of the awaiting one's, so that the
// waits inside it are cancelled by `stop`. The awaiting coroutine gets its
// own token back when the task ends.
template <typename T>
Task<T> WithStopToken(std::stop_token stop, Task<T> task) {
  const std::stop_token* const outer = detail::RunningStop();
  detail::RunningStop() = &stop;
  // Restores the outer token however the task ends; the task may end on
  // another thread than it began, which is where this frame resumes.
  struct Restore {
    const std::stop_token* outer;
    ~Restore() { detail::RunningStop() = outer; }
  } restore{outer};
  co_return co_await std::move(task);
}

// co_await Sleep(d): resumes the coroutine, on a worker of the runtime it
// runs on, once `d` has passed. No thread is held while it waits. When the
// running chain's stop token (CurrentStopToken) is requested before the time
// is up, it resumes at once and throws Cancelled.
class SleepAwaiter {
 public:
  explicit SleepAwaiter(std::chrono::steady_clock::time_point deadline) noexcept { timer_.deadline = deadline; }
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;

  bool await_ready() const noexcept {
    const std::stop_token* stop = detail::RunningStop();
    if (stop != nullptr && stop->stop_requested()) return true;
    return !in_future_ && timer_.deadline <= std::chrono::steady_clock::now();
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    runtime_ = &Runtime::Here();
    timer_.runnable.Bind(handle);
    // The callback goes first, so that once the timer is in the heap nothing
    // here is touched again: the coroutine may resume on another worker.
    if (const std::stop_token* stop = detail::StoppableRunningStop()) on_stop_.emplace(*stop, OnStop{this});
    return runtime_->AddTimer(timer_);
  }
  void await_resume() const {
    const std::stop_token* stop = detail::RunningStop();
    if (timer_.state == detail::TimerNode::State::kCancelled ||
        (timer_.state == detail::TimerNode::State::kIdle && stop != nullptr && stop->stop_requested())) {
      throw Cancelled();
    }
  }

 private:
  struct OnStop {
    SleepAwaiter* self;
    void operator()() const noexcept {
      if (self->runtime_->CancelTimer(self->timer_)) self->runtime_->Schedule(self->timer_.runnable);
    }
  };

  template <typename Rep, typename Period>
  friend SleepAwaiter Sleep(std::chrono::duration<Rep, Period> duration) noexcept;
  SleepAwaiter(std::chrono::steady_clock::time_point deadline, bool in_future) noexcept : in_future_(in_future) {
    timer_.deadline = deadline;
  }

  detail::TimerNode timer_;
  // Set when the deadline was made from the clock just now and a positive
  // time: it has not passed, so await_ready need not read the clock again.
  // A deadline that passes before the wait begins only fires at the
  // runtime's next look at its timers.
  bool in_future_ = false;
  Runtime* runtime_ = nullptr;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

inline SleepAwaiter SleepUntil(std::chrono::steady_clock::time_point deadline) noexcept {
  return SleepAwaiter(deadline);
}

template <typename Rep, typename Period>
SleepAwaiter Sleep(std::chrono::duration<Rep, Period> duration) noexcept {
  const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  return SleepAwaiter(std::chrono::steady_clock::now() + length, length > std::chrono::steady_clock::duration::zero());
}

}  // namespace fanout::coro
