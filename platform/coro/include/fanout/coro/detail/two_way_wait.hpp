#pragma once

// The fair two-way wait on two coroutine BoundedQueues: for
// bounded_queue.hpp, which includes this at its end.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "fanout/coro/bounded_queue.hpp"
#include "fanout/coro/detail/scheduling.hpp"
#include "fanout/tasks/fair_coin.hpp"

namespace fanout::coro::detail {

// What taking from either of two queues needs of both at once.
template <typename A, typename B>
struct TwoQueues {
  BoundedQueue<A>& first;
  BoundedQueue<B>& second;

  bool Same() const noexcept {
    if constexpr (std::is_same_v<A, B>) return &first == &second;
    return false;
  }

  std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> Lock() const {
    std::unique_lock first_lock(first.mutex_, std::defer_lock);
    std::unique_lock second_lock(second.mutex_, std::defer_lock);
    if (Same()) {
      first_lock.lock();
    } else {
      std::lock(first_lock, second_lock);
    }
    return {std::move(first_lock), std::move(second_lock)};
  }

  // Under both locks: takes an item into `into` if either queue has one
  // ready, from a queue chosen by the coin when both have; a putter let in
  // by the room is left in `wake`.
  bool TakeReady(std::optional<std::variant<A, B>>& into, QueueWaiter*& wake) {
    const bool first_ready = first.items_.FrontReady();
    const bool second_ready = !Same() && second.items_.FrontReady();
    if (!first_ready && !second_ready) return false;
    if (first_ready && (!second_ready || tasks::FairCoin())) {
      into.emplace(std::in_place_index<0>, first.PopLocked(wake));
    } else {
      into.emplace(std::in_place_index<1>, second.PopLocked(wake));
    }
    return true;
  }

  // Once the locks are released: wakes the putter a take let in, and serves
  // the takers its item may be for.
  void AfterTake(QueueWaiter* wake, std::size_t taken_from) {
    if (wake == nullptr) return;
    wake->Wake();
    if (taken_from == 0) {
      first.ServeTakers();
    } else {
      second.ServeTakers();
    }
  }
};

// The awaiter of TakeEitherUntil (and, with no deadline and no stop token,
// of TakeEither). It is listed on both queues with one `claimed` flag, which
// the first of a put, the deadline and a stop request to raise it wins.
template <typename A, typename B>
class TakeEitherUntilAwaiter {
 public:
  using Result = std::variant<A, B>;
  using TimePoint = std::chrono::steady_clock::time_point;

  TakeEitherUntilAwaiter(BoundedQueue<A>& first, BoundedQueue<B>& second, TimePoint deadline, std::stop_token stop)
      : first_(first), second_(second), stop_(std::move(stop)) {
    timer_.deadline = deadline;
    timer_.on_fire = &OnFire;
    timer_.self = this;
  }
  TakeEitherUntilAwaiter(const TakeEitherUntilAwaiter&) = delete;
  TakeEitherUntilAwaiter& operator=(const TakeEitherUntilAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }

  // Everything is set up under both queue locks: once they are released the
  // coroutine may be resumed on another thread, so nothing here is touched.
  bool await_suspend(std::coroutine_handle<> handle) {
    Runtime& runtime = Runtime::Here();
    detail::QueueWaiter* wake = nullptr;
    {
      auto locks = Lock();
      if (!TakeReady(wake)) {
        // The clock is read only with a deadline: the gathering loop's path.
        if (stop_.stop_requested() || (Timed() && std::chrono::steady_clock::now() >= timer_.deadline)) return false;
        runtime_ = &runtime;
        timer_.runnable.Bind(handle);
        on_first_ = {&claimed_, &timer_.runnable, &runtime, this, &Deliver<0, A>, nullptr};
        first_.AddTaker(on_first_);
        if (!SameQueue()) {
          on_second_ = {&claimed_, &timer_.runnable, &runtime, this, &Deliver<1, B>, nullptr};
          second_.AddTaker(on_second_);
        }
        if (!TakeReady(wake)) {
          suspended_ = true;
          if (stop_.stop_possible()) on_stop_.emplace(stop_, OnStop{this});
          if (Timed()) detail::AddTimer(runtime, timer_);
          return true;
        }
        // An item came as this started to wait.
        first_.RemoveTaker(on_first_);
        if (!SameQueue()) second_.RemoveTaker(on_second_);
      }
    }
    // A waiting putter's item went in: it may be for a taker waiting there.
    if (wake != nullptr) Queues().AfterTake(wake, result_->index());
    return false;
  }

  TakeEitherResult<A, B> await_resume() {
    if (suspended_) {
      {
        // One queue served this waiter and unlinked it (or a stop or the
        // deadline did, and neither did); the others may still hold a link.
        auto locks = Lock();
        if (on_first_.linked) first_.RemoveTaker(on_first_);
        if (on_second_.linked) second_.RemoveTaker(on_second_);
      }
      if (Timed()) detail::CancelTimer(*runtime_, timer_);
      on_stop_.reset();  // waits for a stop callback running elsewhere
    }
    TakeEitherResult<A, B> ended;
    if (result_) {
      ended.item = std::move(result_);
    } else {
      ended.status = stop_.stop_requested() ? TakeStatus::kStopped : TakeStatus::kDeadlinePassed;
    }
    return ended;
  }

 private:
  struct Timer : detail::TimerNode {
    TakeEitherUntilAwaiter* self = nullptr;
  };
  struct OnStop {
    TakeEitherUntilAwaiter* self;
    void operator()() const noexcept {
      if (!self->claimed_.exchange(true, std::memory_order_acq_rel))
        detail::Schedule(*self->runtime_, self->timer_.runnable);
    }
  };

  static bool OnFire(detail::TimerNode& timer) noexcept {
    return !static_cast<Timer&>(timer).self->claimed_.exchange(true, std::memory_order_acq_rel);
  }

  bool Timed() const noexcept { return timer_.deadline != TimePoint::max(); }

  detail::TwoQueues<A, B> Queues() const noexcept { return {first_, second_}; }

  // Under both locks.
  bool TakeReady(detail::QueueWaiter*& wake) { return Queues().TakeReady(result_, wake); }

  bool SameQueue() const noexcept { return Queues().Same(); }

  auto Lock() const { return Queues().Lock(); }

  template <std::size_t kIndex, typename T>
  static void Deliver(void* self, void* item) {
    static_cast<TakeEitherUntilAwaiter*>(self)->result_.emplace(std::in_place_index<kIndex>,
                                                                std::move(*static_cast<T*>(item)));
  }

  BoundedQueue<A>& first_;
  BoundedQueue<B>& second_;
  std::stop_token stop_;
  std::optional<Result> result_;
  std::atomic<bool> claimed_{false};
  bool suspended_ = false;
  Runtime* runtime_ = nullptr;
  Timer timer_;  // its runnable is the one every waker schedules
  detail::QueueWaiter on_first_;
  detail::QueueWaiter on_second_;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

template <typename A, typename B>
class TakeEitherAwaiter : public TakeEitherUntilAwaiter<A, B> {
 public:
  using Result = std::variant<A, B>;
  TakeEitherAwaiter(BoundedQueue<A>& first, BoundedQueue<B>& second)
      : TakeEitherUntilAwaiter<A, B>(first, second, std::chrono::steady_clock::time_point::max(), std::stop_token()) {}
  Result await_resume() { return std::move(*TakeEitherUntilAwaiter<A, B>::await_resume().item); }
};

}  // namespace fanout::coro::detail
