#pragma once

#include <functional>
#include <system_error>

#include "fanout/tasks/export.hpp"

namespace fanout::tasks {

using Task = std::function<void()>;

// Starts tasks that run alongside the caller, each on a thread of its own.
//
// What a starter may do with a task handed to Start, and nothing else:
// - accept it: return no error, and run the task exactly once, on a thread
//   that does not wait for any other task to finish (all accepted tasks can
//   run at the same time); or
// - refuse it: return an error code, or throw any exception, and never run
//   it. Callers treat every exception from Start as a refusal.
// A starter must not run the task on the calling thread before Start
// returns, nor after it refused it. Start may be called from many threads at
// once. A task must not let an exception escape; if it does, the process
// ends (std::terminate), as with std::thread.
class FANOUT_TASKS_EXPORT TaskStarter {
 public:
  virtual ~TaskStarter() = default;

  // Starts `task`, or returns why it could not. Does not wait for the task.
  [[nodiscard]] virtual std::error_code Start(Task task) = 0;
};

}  // namespace fanout::tasks
