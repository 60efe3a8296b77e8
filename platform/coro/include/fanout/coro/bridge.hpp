#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace fanout::coro {

// co_await RunBlocking(fn): runs fn() on a thread of the blocking pool
// (tasks::CachedThreadPool::Shared()) and resumes the coroutine, on its
// runtime, once fn returns; yields fn's result or rethrows its exception. The
// coroutine's worker runs other coroutines meanwhile.
//
// Lifecycle: fn is moved into the awaiter and destroyed with it, in the
// coroutine. Threading: fn runs on another thread; what it wrote is visible
// after co_await. Failures: when no thread can be started for it, co_await
// throws std::system_error and fn never runs. Nothing allocates.
template <typename F>
class RunBlockingAwaiter {
 public:
  using Result = std::invoke_result_t<F&>;

  explicit RunBlockingAwaiter(F fn) : fn_(std::move(fn)) {}
  RunBlockingAwaiter(const RunBlockingAwaiter&) = delete;
  RunBlockingAwaiter& operator=(const RunBlockingAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    runtime_ = &Runtime::Here();
    runnable_.handle = handle;
    // The task holds one pointer, which std::function keeps without
    // allocating.
    const std::error_code error = tasks::CachedThreadPool::Shared().Start([this] {
      try {
        if constexpr (std::is_void_v<Result>) {
          fn_();
          result_.emplace();
        } else {
          result_.emplace(fn_());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      runtime_->Schedule(runnable_);  // the last touch: the coroutine may end at once
    });
    if (!error) return true;  // `this` may already be gone: touch nothing
    start_error_ = error;
    return false;
  }
  Result await_resume() {
    if (start_error_) throw std::system_error(start_error_, "could not start a thread for a blocking call");
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  struct Nothing {};
  using Stored = std::conditional_t<std::is_void_v<Result>, Nothing, Result>;

  F fn_;
  std::optional<Stored> result_;
  std::exception_ptr error_;
  std::error_code start_error_;
  Runtime* runtime_ = nullptr;
  detail::Runnable runnable_;
};

template <typename F>
RunBlockingAwaiter<F> RunBlocking(F fn) {
  return RunBlockingAwaiter<F>(std::move(fn));
}

// Resumes one coroutine from a callback: hand the callback a reference to a
// Completion, have it call Complete(value) exactly once, from any thread (a
// foreign event loop, an I/O library), and co_await the Completion. The
// coroutine resumes on the runtime it awaited from, never on the caller of
// Complete. Complete before the co_await is fine: the await then does not
// suspend.
//
// Lifecycle: the Completion must outlive the call to Complete. Only the first
// Complete counts; later ones return false and change nothing. Await it once.
// Memory ordering: what the completing thread wrote before Complete is
// visible after co_await. Failures: nothing allocates or throws but what
// moving a T throws.
template <typename T>
class Completion {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  bool Complete(T value) {
    unsigned state = state_.load(std::memory_order_relaxed);
    do {
      if (state & kCompleting) return false;
    } while (!state_.compare_exchange_weak(state, state | kCompleting, std::memory_order_acquire));
    value_.emplace(std::move(value));
    state = state_.fetch_or(kDone, std::memory_order_acq_rel);
    if (state & kWaiting) runtime_->Schedule(runnable_);
    return true;
  }

  bool await_ready() const noexcept { return state_.load(std::memory_order_acquire) & kDone; }
  bool await_suspend(std::coroutine_handle<> handle) {
    runtime_ = &Runtime::Here();
    runnable_.handle = handle;
    return !(state_.fetch_or(kWaiting, std::memory_order_acq_rel) & kDone);
  }
  T await_resume() { return std::move(*value_); }

 private:
  static constexpr unsigned kWaiting = 1;
  static constexpr unsigned kCompleting = 2;
  static constexpr unsigned kDone = 4;

  std::atomic<unsigned> state_{0};
  std::optional<T> value_;
  Runtime* runtime_ = nullptr;
  detail::Runnable runnable_;
};

}  // namespace fanout::coro
