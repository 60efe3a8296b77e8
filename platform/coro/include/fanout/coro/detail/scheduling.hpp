#pragma once

// The runtime as the library's own layers use it: making coroutines
// runnable, timers, detached coroutines, work a worker puts off until it
// pauses, and BlockOn's loop. Not for applications; the contracts of what is
// public are in runtime.hpp.

#include <atomic>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "fanout/coro/detail/runnable.hpp"
#include "fanout/coro/export.hpp"
#include "fanout/coro/task.hpp"
#include "fanout/tasks/parker.hpp"

namespace fanout::coro {

class Runtime;

namespace detail {

// Makes a suspended coroutine runnable on `runtime`; `runnable` must stay
// valid until the coroutine resumes. On a worker of `runtime` it goes to
// that worker's own queue, on a thread helping in BlockOn to that thread's,
// and from anywhere else to the runtime's shared queue. Never blocks on
// anything but a short lock, allocates nothing, throws nothing.
FANOUT_CORO_EXPORT void Schedule(Runtime& runtime, Runnable& runnable) noexcept;
// Makes a whole batch runnable at once, in order, with one lock and at most
// one wake-up; leaves `batch` empty.
FANOUT_CORO_EXPORT void Schedule(Runtime& runtime, RunBatch& batch) noexcept;
// Resumes `timer`'s coroutine at or after its deadline; false, and nothing
// added, when the timer was cancelled before it was added.
FANOUT_CORO_EXPORT bool AddTimer(Runtime& runtime, TimerNode& timer) noexcept;
// Takes a waiting timer out; true when it was waiting (its coroutine is then
// not resumed by it), false when it had fired. A timer not yet added is
// marked cancelled, and AddTimer refuses it.
FANOUT_CORO_EXPORT bool CancelTimer(Runtime& runtime, TimerNode& timer) noexcept;
// Runtime::Here(), for headers that come before the class.
FANOUT_CORO_EXPORT Runtime& HereRuntime();

// Work that a worker may put off for a while, such as outcomes it delivers
// in runs instead of one at a time. Registered with the calling worker by
// DeferOnWorker, it is flushed on that worker, never concurrently with
// itself:
// - with `next` the coroutine the worker is about to resume, whenever that
//   coroutine belongs to another chain than `chain` (its Runnable::stop
//   differs): what is put off may wait while coroutines of its own chain
//   run, not while others do, which may be waiting for it;
// - with `next` null whenever the worker pauses: every few coroutines, and
//   before it parks or ends. It is then no longer registered.
// `flush` returns whether to stay registered (it is not asked when `next`
// is null). It must not block, throw, resume coroutines or register
// anything; it may schedule. Any number of objects may be registered with a
// worker at once; each is flushed in turn.
struct Deferred {
  bool (*flush)(Deferred& self, const Runnable* next) noexcept = nullptr;
  const std::stop_token* chain = nullptr;
  Deferred* next_registered = nullptr;
  bool registered = false;
};
// Registers `work` with the calling worker, unless it is registered already;
// false, and nothing registered, when the calling thread is not a worker
// (the work is then to be done at once).
FANOUT_CORO_EXPORT bool DeferOnWorker(Deferred& work) noexcept;

// BlockOn's loop: resumes `root` on the calling thread, then, with `help`,
// runs what the calling thread makes runnable (see Runtime::BlockOn) until
// `finished` is set and `done` unparked.
FANOUT_CORO_EXPORT void HelpUntil(Runtime& runtime, Runnable& root, tasks::Parker& done,
                                  const std::atomic<bool>& finished, bool help) noexcept;

// A coroutine that nobody awaits: its frame frees itself when the body ends,
// and the body must not let an exception escape. It starts suspended; the
// creator schedules it (or destroys it) through runnable().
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
}  // namespace fanout::coro
