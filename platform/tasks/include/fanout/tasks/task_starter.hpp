#pragma once

#include <functional>
#include <system_error>

namespace fanout::tasks {

using Task = std::function<void()>;

// Starts tasks that run alongside the caller, each on a thread of its own.
//
// A starter that accepts a task guarantees that it starts running without
// waiting for any other task to finish: all accepted tasks can run at the
// same time. Start may be called from any thread at once.
class TaskStarter {
 public:
  virtual ~TaskStarter() = default;

  // Starts `task`, or returns why it could not, in which case the task was
  // not run and never will be. Does not wait for the task. A task must not
  // let an exception escape; if it does, the process ends (std::terminate),
  // as with std::thread.
  virtual std::error_code Start(Task task) = 0;
};

}  // namespace fanout::tasks
