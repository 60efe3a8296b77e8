#pragma once

// The coroutine runtime: worker threads that resume runnable coroutines and
// fire timers.
//
// Lifecycle: workers start as work needs them, up to the runtime's count:
// one with the first coroutine or timer (or when the runtime is made, for
// one made by an application), and another whenever all that run are busy
// and more is queued. They end when the
// runtime is destroyed (only destroy one that has nothing pending:
// coroutines still suspended on it are never resumed). Shared() is never
// destroyed, so its workers outlive main harmlessly, parked. A child made by
// fork() gets runtimes with nothing queued and no timers (what was pending
// in the parent stays there) and their configured number of workers: a
// thread that forked from inside a coroutine stays a worker of its runtime
// in the child, and the others start afresh as work needs them.
//
// Scheduling: a coroutine made runnable on a worker runs on that worker
// unless another one is idle and takes it; coroutines made runnable from
// other threads, and timers, are served by every worker in turn, so none is
// starved. Idle workers park until there is work or a timer is due: an idle
// runtime uses no CPU (no polling, no spinning). How work spreads and
// workers wake is described in src/scheduler.cpp.
//
// A coroutine must not block its worker: waiting on a lock, a blocking call
// or a sleep of the thread holds up what is queued on that worker until
// another worker takes it, and if every worker is blocked everything waits;
// the runtime does not add workers. Use RunBlocking (bridge.hpp) for
// blocking work.
//
// Threading and memory ordering: coroutines may be made runnable, and
// timers set, from any thread; what a thread wrote before making a
// coroutine runnable is visible to it when it resumes (release/acquire
// through the queues).
//
// Failures: making a runtime throws std::system_error when no worker can be
// made; nothing else here allocates or throws, except BlockOn (below).
//
// This header also brings sleep.hpp (Sleep, SleepUntil) and cancellation.hpp
// (Cancelled, CurrentStopToken, WithStopToken).

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>

#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/detail/scheduling.hpp"
#include "fanout/coro/export.hpp"
#include "fanout/coro/sleep.hpp"
#include "fanout/coro/task.hpp"
#include "fanout/tasks/parker.hpp"

namespace fanout::coro {

namespace detail {
class RuntimeState;
struct RuntimeAccess;
}  // namespace detail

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
  // The runtime whose worker runs the calling thread, or that the calling
  // thread is blocked on in BlockOn; else nullptr.
  static Runtime* Current() noexcept;
  // Current(), or else Shared().
  static Runtime& Here();

  std::size_t worker_count() const noexcept;

  // Runs `task` on this runtime and blocks the calling thread until it ends;
  // returns its result or rethrows its exception. Do not call it from a
  // coroutine (co_await the task instead).
  //
  // The calling thread starts the task itself, and with `help` it runs
  // coroutines while it waits, but only its own: those that it made
  // runnable itself (the task and what the task starts from this thread),
  // never what other threads queued, and only while that is quicker than
  // handing them to the workers (src/block_on.cpp says when). A coroutine
  // it runs that blocks the calling thread holds up the rest of what it
  // runs until it returns. It parks (no polling) when it has nothing to run.
  // What it made runnable and the task did not wait for goes to the workers
  // when the task ends.
  //
  // With `help` false the calling thread only starts the task and then parks
  // until it ends: for a task that must end in time even if a coroutine it
  // makes runnable blocks its thread (which a helping caller could be stuck
  // running). Costs two hand-overs between threads.
  //
  // Throws std::bad_alloc, before running anything, when out of memory, and
  // std::system_error when no worker can be started.
  template <typename T>
  T BlockOn(Task<T> task, bool help = true);

  // Starts every worker that has no thread yet, which otherwise start as
  // work needs them: for a caller that wants them all ready before a burst;
  // false when not one runs.
  bool StartWorkers() noexcept;

 private:
  friend struct detail::RuntimeAccess;
  Runtime(Options options, bool start_workers);
  // At least one worker runs; false when not one could be started.
  bool EnsureWorker() noexcept;

  std::shared_ptr<detail::RuntimeState> state_;
};

template <typename T>
T Runtime::BlockOn(Task<T> task, bool help) {
  if (!EnsureWorker()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "coroutine runtime: no worker thread could be started");
  }
  detail::TaskResult<T> result;
  tasks::Parker done;
  std::atomic<bool> finished{false};
  detail::Detached root = detail::BlockOnRoot(std::move(task), result, done, finished);
  if (!root) throw std::bad_alloc();
  detail::HelpUntil(*this, root.runnable(), done, finished, help);
  return result.Take();
}

}  // namespace fanout::coro
