#pragma once

// Cancelling coroutines: what a cancelled wait throws, the running chain's
// stop token, and giving a coroutine a token of its own.
//
// A chain is a coroutine and everything it awaits, across every suspension;
// it carries one stop token. The runtime's waits (Sleep, RunBlocking,
// Completion, TakeEitherUntil, a fan-out) watch it: when it is requested, a
// pending wait resumes at once, and all but TakeEitherUntil (which returns
// its stopped status) throw Cancelled.
//
// Threading: a token may be requested from any thread; the wait resumes on
// a worker of the runtime it waited on. Failures: WithStopToken allocates its
// frame (std::bad_alloc from co_await when that fails).

#include <stdexcept>
#include <stop_token>
#include <utility>

#include "fanout/coro/detail/runnable.hpp"
#include "fanout/coro/export.hpp"
#include "fanout/coro/task.hpp"

namespace fanout::coro {

// What a cancelled wait resumes with. Letting it propagate unwinds the
// coroutine, and every frame on the way is destroyed.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// The running chain's stop token: inside a coroutine evaluator started by
// the coroutine fan-out, the one requested when the call ends early.
// Elsewhere, a token that is never requested.
FANOUT_CORO_EXPORT std::stop_token CurrentStopToken() noexcept;

// co_await WithStopToken(stop, task): runs `task` with `stop` as its chain's
// stop token in place of the awaiting one's, so that the waits inside it are
// cancelled by `stop`. The awaiting coroutine gets its own token back when
// the task ends.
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

}  // namespace fanout::coro
