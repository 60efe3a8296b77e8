#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <type_traits>
#include <utility>

#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/detail/checks.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace fanout::coro {

namespace detail {

// Bits of the state a blocking call or a completion shares with the
// coroutine that awaits it. Whoever sets kDone or kCancelled second, after
// kWaiting, does nothing; the one that finds kWaiting first resumes it.
inline constexpr unsigned kWaiting = 1;
inline constexpr unsigned kCompleting = 2;
inline constexpr unsigned kDone = 4;
inline constexpr unsigned kCancelled = 8;

// Sets `bit` unless one of `unless` is set; returns the state before, or
// nothing when refused.
inline std::optional<unsigned> SetUnless(std::atomic<unsigned>& state, unsigned bit, unsigned unless) noexcept {
  unsigned before = state.load(std::memory_order_relaxed);
  do {
    if (before & unless) return std::nullopt;
  } while (!state.compare_exchange_weak(before, before | bit, std::memory_order_acq_rel));
  return before;
}

// What a blocking call shares between the pool thread that runs it and the
// coroutine that awaits it; the last of the two to let go frees it.
template <typename F, typename Result>
struct BlockingCall {
  struct Nothing {};
  using Stored = std::conditional_t<std::is_void_v<Result>, Nothing, Result>;

  explicit BlockingCall(F&& f) : fn(std::move(f)) {}

  void Run() noexcept {
    try {
      if constexpr (std::is_void_v<Result>) {
        Invoke();
        result.emplace();
      } else {
        result.emplace(Invoke());
      }
    } catch (...) {
      error = std::current_exception();
    }
    fn.reset();  // on this thread, before the coroutine resumes
    const unsigned before = state.fetch_or(kDone, std::memory_order_acq_rel);
    FANOUT_CHECK(!(before & kDone));
    if ((before & kWaiting) && !(before & kCancelled)) detail::Schedule(*runtime, *runnable);
    Release();
  }
  decltype(auto) Invoke() {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return (*fn)(stop);
    } else {
      return (*fn)();
    }
  }
  void Release() noexcept {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::optional<F> fn;
  std::optional<Stored> result;
  std::exception_ptr error;
  std::stop_token stop;  // handed to fn when it takes one
  std::atomic<unsigned> state{0};
  std::atomic<int> holders{1};
  Runtime* runtime = nullptr;
  Runnable* runnable = nullptr;
};

template <typename F>
using BlockingResult =
    typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>, std::invoke_result<F&, std::stop_token>,
                                std::invoke_result<F&>>::type;

}  // namespace detail

// co_await RunBlocking(fn): runs fn() on a thread of the blocking pool
// (tasks::CachedThreadPool::Shared()) and resumes the coroutine, on its
// runtime, once fn returns; yields fn's result or rethrows its exception. The
// coroutine's worker runs other coroutines meanwhile. fn may instead take a
// std::stop_token: the running chain's (CurrentStopToken).
//
// Cancellation: when the chain's stop token is requested before fn returns,
// the coroutine resumes at once and co_await throws Cancelled; fn is not
// interrupted: it keeps its thread until it returns, and its result is then
// dropped. A stop requested before the co_await means fn never runs.
//
// Lifecycle: fn is moved into a block shared with the pool thread and
// destroyed there as soon as it returns, before the coroutine resumes (after
// a cancellation, whenever it returns). Threading: fn runs on another thread;
// what it wrote is visible after co_await. Failures: RunBlocking throws
// std::bad_alloc when the block cannot be allocated; when no thread can be
// started for it, co_await throws std::system_error and fn never runs.
template <typename F>
class RunBlockingAwaiter {
 public:
  using Result = detail::BlockingResult<F>;

  explicit RunBlockingAwaiter(F fn) : call_(new detail::BlockingCall<F, Result>(std::move(fn))) {}
  RunBlockingAwaiter(const RunBlockingAwaiter&) = delete;
  RunBlockingAwaiter& operator=(const RunBlockingAwaiter&) = delete;
  ~RunBlockingAwaiter() { call_->Release(); }

  bool await_ready() const noexcept {
    const std::stop_token* stop = detail::RunningStop();
    return stop != nullptr && stop->stop_requested();
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    runnable_.Bind(handle);
    call_->runtime = &Runtime::Here();
    call_->runnable = &runnable_;
    const std::stop_token* stop = detail::StoppableRunningStop();
    if (stop != nullptr) {
      call_->stop = *stop;
      on_stop_.emplace(*stop, OnStop{this});
      // Requested while the callback was being registered: fn never runs.
      if (call_->state.load(std::memory_order_acquire) & detail::kCancelled) return false;
    }
    call_->holders.fetch_add(1, std::memory_order_relaxed);
    // The task holds one pointer, which std::function keeps without
    // allocating.
    start_error_ = tasks::CachedThreadPool::Shared().Start([call = call_] { call->Run(); });
    if (start_error_) {
      call_->holders.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    const unsigned before = call_->state.fetch_or(detail::kWaiting, std::memory_order_acq_rel);
    FANOUT_CHECK(!(before & detail::kWaiting));
    return !(before & (detail::kDone | detail::kCancelled));
  }
  Result await_resume() {
    on_stop_.reset();  // waits for a stop callback running elsewhere
    if (start_error_) throw std::system_error(start_error_, "could not start a thread for a blocking call");
    const unsigned state = call_->state.load(std::memory_order_acquire);
    if (!(state & detail::kDone)) throw Cancelled();
    if (call_->error) {
      // Taken out of the shared block, so that this side holds the last
      // reference and the exception is freed here, wherever the block is:
      // the exception's reference count orders the two threads in a way
      // that ThreadSanitizer does not see.
      std::exception_ptr error = std::exchange(call_->error, nullptr);
      std::rethrow_exception(std::move(error));
    }
    if constexpr (!std::is_void_v<Result>) return std::move(*call_->result);
  }

 private:
  struct OnStop {
    RunBlockingAwaiter* self;
    void operator()() const noexcept {
      auto* call = self->call_;
      const auto before = detail::SetUnless(call->state, detail::kCancelled, detail::kDone);
      if (before && (*before & detail::kWaiting)) detail::Schedule(*call->runtime, *call->runnable);
    }
  };

  detail::BlockingCall<F, Result>* call_;
  std::error_code start_error_;
  detail::Runnable runnable_;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

template <typename F>
RunBlockingAwaiter<F> RunBlocking(F fn) {
  return RunBlockingAwaiter<F>(std::move(fn));
}

namespace detail {

template <typename T>
struct CompletionState {
  std::atomic<unsigned> state{0};
  std::optional<T> value;
  Runtime* runtime = nullptr;
  Runnable* runnable = nullptr;

  bool Complete(T&& completed) {
    if (!SetUnless(state, kCompleting, kCompleting | kCancelled)) return false;
    value.emplace(std::move(completed));
    const unsigned before = state.fetch_or(kDone, std::memory_order_acq_rel);
    FANOUT_CHECK((before & kCompleting) && !(before & (kDone | kCancelled)));
    if (before & kWaiting) detail::Schedule(*runtime, *runnable);
    return true;
  }
};

}  // namespace detail

// The side of a Completion that a callback holds: copyable, and safe to use
// from any thread for as long as it lives, even after the Completion and the
// coroutine that awaited it are gone (Complete then changes nothing).
template <typename T>
class Completer {
 public:
  // Only the first Complete of a Completion counts, and none after its wait
  // was cancelled; the others return false and drop `value`.
  bool Complete(T value) const { return state_->Complete(std::move(value)); }

 private:
  template <typename U>
  friend class Completion;
  explicit Completer(std::shared_ptr<detail::CompletionState<T>> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::CompletionState<T>> state_;
};

// Resumes one coroutine from a callback: hand the callback completer() (or a
// reference to the Completion, if it surely outlives the callback), have it
// call Complete(value) exactly once, from any thread (a foreign event loop,
// an I/O library), and co_await the Completion. The coroutine resumes on the
// runtime it awaited from, never on the caller of Complete. Complete before
// the co_await is fine: the await then does not suspend.
//
// Cancellation: when the running chain's stop token (CurrentStopToken) is
// requested before Complete, the coroutine resumes at once and co_await
// throws Cancelled; a later Complete returns false. A Completion made with
// an `on_cancel` function calls it then, exactly once, on the thread that
// requested the stop (or in co_await, when the stop came first), before the
// coroutine resumes: that is where a bridge cancels the operation at its
// source. It is never called when Complete came first, nor when the
// Completion is never awaited. It must not throw or block for long.
//
//   coro::Completion<Reply> done([&request] { loop.Cancel(request); });
//   loop.Start(request, [completer = done.completer()](Reply r) { completer.Complete(std::move(r)); });
//   Reply reply = co_await done;
//
// Lifecycle: the state shared with the completers is allocated when the
// Completion is made (std::bad_alloc), and so is `on_cancel`'s copy. Only the first Complete counts. Await
// it once. Memory ordering: what the completing thread wrote before Complete
// is visible after co_await. Failures: after construction nothing allocates
// or throws but what moving a T throws.
template <typename T>
class Completion {
 public:
  Completion() : state_(std::make_shared<detail::CompletionState<T>>()) {}
  explicit Completion(std::function<void()> on_cancel) : Completion() { on_cancel_ = std::move(on_cancel); }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  Completer<T> completer() const { return Completer<T>(state_); }
  bool Complete(T value) { return state_->Complete(std::move(value)); }

  bool await_ready() const noexcept { return state_->state.load(std::memory_order_acquire) & detail::kDone; }
  bool await_suspend(std::coroutine_handle<> handle) {
    runnable_.Bind(handle);
    state_->runtime = &Runtime::Here();
    state_->runnable = &runnable_;
    if (const std::stop_token* stop = detail::StoppableRunningStop()) on_stop_.emplace(*stop, OnStop{this});
    const unsigned before = state_->state.fetch_or(detail::kWaiting, std::memory_order_acq_rel);
    FANOUT_CHECK(!(before & detail::kWaiting));  // awaited once
    return !(before & (detail::kDone | detail::kCancelled));
  }
  T await_resume() {
    on_stop_.reset();  // waits for a stop callback running elsewhere
    if (!(state_->state.load(std::memory_order_acquire) & detail::kDone)) throw Cancelled();
    return std::move(*state_->value);
  }

 private:
  struct OnStop {
    Completion* self;
    void operator()() const noexcept {
      detail::CompletionState<T>& state = *self->state_;
      const auto before = detail::SetUnless(state.state, detail::kCancelled, detail::kCompleting);
      if (!before) return;
      // Before the coroutine can resume: it may unwind what the operation uses.
      if (self->on_cancel_) self->on_cancel_();
      if (*before & detail::kWaiting) detail::Schedule(*state.runtime, *state.runnable);
    }
  };

  std::shared_ptr<detail::CompletionState<T>> state_;
  std::function<void()> on_cancel_;
  detail::Runnable runnable_;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

}  // namespace fanout::coro
