#pragma once

// What the runtime queues and times: for the library's own layers (the
// queues, the bridges, the fan-out), not for applications.
//
// A Runnable or TimerNode lives in the frame of the coroutine it stands for
// (in the awaiter that suspended it), so queueing and timing never allocate.
// It must stay where it is, untouched, from the moment it is handed to the
// runtime until its coroutine resumes (or, for a timer, until it is
// cancelled).

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <stop_token>

#include "fanout/coro/export.hpp"
#include "fanout/tasks/detail/checks.hpp"

namespace fanout::coro::detail {

// The stop token of the running chain of coroutines, or nullptr; the runtime
// sets it for every coroutine it resumes. A chain is what one stop token
// covers: a coroutine and what it awaits, across every suspension.
FANOUT_CORO_EXPORT const std::stop_token*& RunningStop() noexcept;

// The stop token of the running chain, if a stop is possible.
inline const std::stop_token* StoppableRunningStop() noexcept {
  const std::stop_token* stop = RunningStop();
  return stop != nullptr && stop->stop_possible() ? stop : nullptr;
}

// A suspended coroutine waiting in a run queue. `stop` is the stop token of
// its chain, made current again when it resumes; it also tells the runtime
// which chain the coroutine belongs to (see Deferred). With `run` set, the
// runtime calls it instead of resuming `handle`: a step that needs no frame
// of its own, such as starting a task.
struct Runnable {
  Runnable* next = nullptr;
  std::coroutine_handle<> handle;
  const std::stop_token* stop = nullptr;
  void (*run)(Runnable& self) noexcept = nullptr;

  // Before suspending: what to resume, in the running chain's context.
  void Bind(std::coroutine_handle<> to) noexcept {
    handle = to;
    stop = RunningStop();
  }
  void Resume() noexcept {
    if (run != nullptr) {
      run(*this);
    } else {
      handle.resume();
    }
  }
};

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

// A suspended coroutine waiting for a deadline. The runtime keeps it in a
// set that allocates nothing; `home` is the set that keeps it, fixed by the
// first AddTimer or CancelTimer, and its state changes only under that set's
// lock: idle, then waiting (added), then fired or cancelled, or straight
// from idle to cancelled (cancelled before it was added, which AddTimer then
// refuses).
struct TimerNode {
  enum class State : unsigned char { kIdle, kWaiting, kFired, kCancelled };

  Runnable runnable;
  std::chrono::steady_clock::time_point deadline;
  // Called, under the timer lock, when the deadline has come; false when the
  // coroutine is not to be resumed by the timer (someone else resumes it).
  bool (*on_fire)(TimerNode& timer) noexcept = nullptr;
  std::atomic<void*> home{nullptr};
  State state = State::kIdle;
  bool in_run = false;  // in the set's sorted run rather than its heap
  TimerNode* child = nullptr;
  TimerNode* sibling = nullptr;
  TimerNode* previous = nullptr;  // parent when first child, else left sibling

  // Under the home set's lock.
  void MoveTo(State next) noexcept {
    FANOUT_CHECK(next == State::kWaiting     ? state == State::kIdle
                 : next == State::kFired     ? state == State::kWaiting
                 : next == State::kCancelled ? (state == State::kIdle || state == State::kWaiting)
                                             : false);
    state = next;
  }
};

}  // namespace fanout::coro::detail
