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
// them: idle ones end at once, busy ones after their task.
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
