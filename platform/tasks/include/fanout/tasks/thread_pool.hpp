#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

#include "fanout/tasks/task_starter.hpp"

namespace fanout::tasks {

// A TaskStarter that reuses its threads.
//
// Start hands the task to an idle thread if there is one (the one that went
// idle last, whose stack and caches are warm) and otherwise starts a new
// thread for it, so no task ever waits for another to finish. A thread that
// finished its task sleeps until it is handed another, and ends after
// `idle_timeout` without one. Threads are created detached and never joined;
// they hold the pool's shared state, so destroying the pool does not wait for
// them: idle ones end at once, busy ones after their task. Stacks are
// `stack_bytes` (512 KiB by default); an evaluator that needs more should
// run on a pool made with a larger one.
//
// Start may be called from any thread at once. Handing a task over is a
// release/acquire pair: what the caller wrote before Start is visible to the
// task. Once the pool has 64 threads, and again whenever it outgrows the
// last size, a short-lived helper thread asks Linux to enlarge the process's
// private futex hash table (prctl PR_FUTEX_HASH, Linux 6.16 and later; up to
// 65536 buckets), which otherwise stays at the size set for the first few
// threads and makes every wake-up of an idle thread slow. It never shrinks a
// table and leaves the global one alone.
class CachedThreadPool final : public TaskStarter {
 public:
  struct Options {
    std::size_t stack_bytes = kDefaultStackBytes;
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(10);
  };

  CachedThreadPool();
  explicit CachedThreadPool(Options options);
  ~CachedThreadPool() override;
  CachedThreadPool(const CachedThreadPool&) = delete;
  CachedThreadPool& operator=(const CachedThreadPool&) = delete;

  // The process-wide pool. It is never destroyed, so threads that are still
  // winding down when main returns touch nothing that exit tears down.
  static CachedThreadPool& Shared();

  // Returns an error when no thread is idle and a new one cannot be created
  // (std::errc::resource_unavailable_try_again when the system refuses).
  std::error_code Start(Task task) override;

  // Threads that exist now, and how many of them are idle.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kDefaultStackBytes = 2 * 1024 * 1024;  // sanitizers grow frames
#else
  static constexpr std::size_t kDefaultStackBytes = 512 * 1024;
#endif

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fanout::tasks
