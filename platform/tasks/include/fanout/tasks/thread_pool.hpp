#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

#include "fanout/tasks/export.hpp"
#include "fanout/tasks/task_starter.hpp"

namespace fanout::tasks {

// A TaskStarter that reuses its threads.
//
// Start hands the task to an idle thread if there is one (the one that went
// idle last, whose stack and caches are warm) and otherwise starts a new
// thread for it, so no task ever waits for another to finish.
//
// Lifecycle: a thread that finished its task sleeps until it is handed
// another, and ends after `idle_timeout` without one. Before it sleeps it
// spins for up to 50 microseconds (at most half as many threads as the
// processors the process may run on spin at once, and none where that is
// one), so that a task handed to it at once, as a caller making calls back
// to back does, starts without a system call on either side. A thread that
// finds the pool's lock taken, as Start and a thread going idle often do at
// the same moment, retries it for up to 5 microseconds before it sleeps on
// it (detail::SpinThenLock). At most `max_idle_threads` sleep at a time; a
// thread that finishes while that many already sleep ends at once, so a
// burst of thousands of tasks does not leave thousands of sleepers behind
// (each would slow every later wake-up). Threads are created detached and
// never joined; they hold the pool's shared state, so destroying the pool
// does not wait for them: idle ones end at once, busy ones after their
// task. The pool changes no process-wide setting.
//
// fork(): a child process gets a pool with no threads (its threads do not
// exist there), so its first Start makes a fresh one. This holds even when
// other threads were inside Start at the moment of the fork.
//
// Stacks: `stack_bytes`, or when it is 0 (the default) the size the platform
// gives any new thread (glibc: RLIMIT_STACK, usually 8 MiB, of address space;
// only touched pages cost memory), so an evaluator gets the stack it would
// get on a std::thread.
//
// Threading and memory ordering: Start may be called from any thread at
// once. Handing a task over is a release/acquire pair: what the caller wrote
// before Start is visible to the task.
//
// Failures: constructing a pool throws std::invalid_argument for a stack
// size the platform refuses and std::bad_alloc when out of memory. Start
// never throws; it returns an error when no thread is idle and a new one
// cannot be created (std::errc::resource_unavailable_try_again when the
// system refuses, std::errc::not_enough_memory when out of memory).
class FANOUT_TASKS_EXPORT CachedThreadPool final : public TaskStarter {
 public:
  struct Options {
    std::size_t stack_bytes = 0;  // 0: the platform's default
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(10);
    std::size_t max_idle_threads = 1024;
  };

  CachedThreadPool();
  explicit CachedThreadPool(Options options);
  ~CachedThreadPool() override;
  CachedThreadPool(const CachedThreadPool&) = delete;
  CachedThreadPool& operator=(const CachedThreadPool&) = delete;

  // The process-wide pool. It is never destroyed, so threads that are still
  // winding down when main returns touch nothing that exit tears down.
  static CachedThreadPool& Shared();

  [[nodiscard]] std::error_code Start(Task task) override;

  // Threads that exist now, and how many of them are idle.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fanout::tasks
