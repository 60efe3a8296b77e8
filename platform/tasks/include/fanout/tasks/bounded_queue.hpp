#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "fanout/tasks/detail/spin_then_lock.hpp"
#include "fanout/tasks/fair_coin.hpp"
#include "fanout/tasks/parker.hpp"
#include "fanout/tasks/ring.hpp"

namespace fanout::tasks {

template <typename T>
class BoundedQueue;

namespace detail {

// How long a taker that finds both queues empty spins before it sleeps.
inline constexpr std::chrono::nanoseconds kTakerSpin = std::chrono::microseconds(20);

// One TakeEither waiting on one queue; lives in TakeEither's frame, so
// registering a waiter never allocates.
struct TwoWayWaiter {
  Parker* parker = nullptr;
  TwoWayWaiter* previous = nullptr;
  TwoWayWaiter* next = nullptr;
};

}  // namespace detail

// A first-in first-out queue between threads with a capacity fixed at
// creation.
//
// Lifecycle: every slot is allocated when the queue is made (the only step
// that allocates or throws); the queue is never closed, and destroying it
// while a thread still waits on it is undefined.
//
// Threading: Put waits while the queue is full and Take while it is empty;
// TakeEither waits on two queues at once. Every operation is atomic with
// respect to the others and may be called from any thread. Waiting threads
// sleep (no polling) until the queue changes; a TakeEither that finds both
// queues empty first spins for up to 20 microseconds (where the process may
// run on more than one processor), so that an item that comes at once
// costs neither side a system call. A thread that finds the queue's lock
// taken (it is held only for a few instructions) retries it for up to 5
// microseconds before it sleeps on it (detail::SpinThenLock).
//
// Memory ordering: handing an item over is a release/acquire pair, so what
// the putter wrote before Put is visible to the taker.
//
// Failures: after construction nothing allocates; Put, TryPut, Take, TryTake
// and TakeEither throw only what moving a T throws (nothing for a T whose
// move is noexcept).
template <typename T>
class BoundedQueue {
 public:
  // Throws std::invalid_argument for a capacity of zero, std::bad_alloc when
  // the slots cannot be allocated.
  explicit BoundedQueue(std::size_t capacity) : items_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const noexcept { return items_.capacity(); }

  std::size_t size() const {
    std::lock_guard lock(detail::SpinThenLock(mutex_), std::adopt_lock);
    return items_.size();
  }

  // Appends `item`, waiting while the queue is full.
  void Put(T item) {
    std::unique_lock lock(detail::SpinThenLock(mutex_), std::adopt_lock);
    not_full_.wait(lock, [this] { return !items_.full(); });
    PushLocked(std::move(item));
  }

  // Appends `item` unless the queue is full; returns whether it did. A
  // refused item is left untouched with the caller.
  [[nodiscard]] bool TryPut(T& item) {
    std::lock_guard lock(detail::SpinThenLock(mutex_), std::adopt_lock);
    if (items_.full()) return false;
    PushLocked(std::move(item));
    return true;
  }
  [[nodiscard]] bool TryPut(T&& item) { return TryPut(item); }

  // Removes and returns the oldest item, waiting while the queue is empty.
  T Take() {
    std::unique_lock lock(detail::SpinThenLock(mutex_), std::adopt_lock);
    ++plain_takers_;
    not_empty_.wait(lock, [this] { return !items_.empty(); });
    --plain_takers_;
    return PopLocked();
  }

  [[nodiscard]] std::optional<T> TryTake() {
    std::lock_guard lock(detail::SpinThenLock(mutex_), std::adopt_lock);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

 private:
  template <typename A, typename B>
  friend std::optional<std::variant<A, B>> TakeEitherUntil(BoundedQueue<A>& first, BoundedQueue<B>& second,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           const std::stop_token& stop);

  void PushLocked(T&& item) {
    items_.Push(std::move(item));
    if (plain_takers_ > 0) not_empty_.notify_one();
    // Every waiting TakeEither re-checks: one of them may take from its other
    // queue instead, and no item may sit while a taker sleeps.
    for (detail::TwoWayWaiter* waiter = two_way_waiters_; waiter != nullptr; waiter = waiter->next) {
      waiter->parker->Unpark();
    }
  }

  T PopLocked() {
    T item = items_.Pop();
    not_full_.notify_one();
    return item;
  }

  void AddTwoWayWaiter(detail::TwoWayWaiter& waiter) noexcept {
    waiter.previous = nullptr;
    waiter.next = two_way_waiters_;
    if (two_way_waiters_ != nullptr) two_way_waiters_->previous = &waiter;
    two_way_waiters_ = &waiter;
  }
  void RemoveTwoWayWaiter(detail::TwoWayWaiter& waiter) noexcept {
    if (waiter.previous != nullptr) {
      waiter.previous->next = waiter.next;
    } else {
      two_way_waiters_ = waiter.next;
    }
    if (waiter.next != nullptr) waiter.next->previous = waiter.previous;
  }

  Ring<T> items_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::size_t plain_takers_ = 0;
  detail::TwoWayWaiter* two_way_waiters_ = nullptr;
};

// As TakeEither (below), but gives up when `deadline` passes or `stop` is
// requested, whichever comes first, and then returns nothing. A stop request
// wakes the waiting thread at once. Allocates nothing.
template <typename A, typename B>
std::optional<std::variant<A, B>> TakeEitherUntil(BoundedQueue<A>& first, BoundedQueue<B>& second,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::stop_token& stop) {
  using Result = std::variant<A, B>;
  bool same_queue = false;
  if constexpr (std::is_same_v<A, B>) same_queue = &first == &second;
  Parker parker;
  std::stop_callback wake_on_stop(stop, [&parker] { parker.Unpark(); });
  std::unique_lock first_lock(first.mutex_, std::defer_lock);
  std::unique_lock second_lock(second.mutex_, std::defer_lock);
  auto lock_both = [&] {
    if (same_queue) {
      detail::SpinThenLock(first.mutex_);
    } else {
      detail::SpinThenLockBoth(first.mutex_, second.mutex_);
      second_lock = std::unique_lock(second.mutex_, std::adopt_lock);
    }
    first_lock = std::unique_lock(first.mutex_, std::adopt_lock);
  };
  auto unlock_both = [&] {
    first_lock.unlock();
    if (!same_queue) second_lock.unlock();
  };
  detail::TwoWayWaiter on_first{&parker};
  detail::TwoWayWaiter on_second{&parker};
  bool registered = false;
  auto unregister = [&] {
    if (!registered) return;
    first.RemoveTwoWayWaiter(on_first);
    if (!same_queue) second.RemoveTwoWayWaiter(on_second);
  };
  lock_both();
  while (true) {
    const bool first_ready = !first.items_.empty();
    const bool second_ready = !same_queue && !second.items_.empty();
    if (first_ready || second_ready) {
      unregister();
      if (first_ready && (!second_ready || FairCoin())) {
        Result item(std::in_place_index<0>, first.PopLocked());
        unlock_both();
        return item;
      }
      Result item(std::in_place_index<1>, second.PopLocked());
      unlock_both();
      return item;
    }
    // Without a deadline the clock is not read: this is the gathering loop's path.
    const bool timed = deadline != std::chrono::steady_clock::time_point::max();
    const auto now = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    if (stop.stop_requested() || (timed && now >= deadline)) {
      unregister();
      unlock_both();
      return std::nullopt;
    }
    if (!registered) {
      first.AddTwoWayWaiter(on_first);
      if (!same_queue) second.AddTwoWayWaiter(on_second);
      registered = true;
    }
    unlock_both();
    // An item that comes within a few microseconds (evaluators that answer
    // at once) is taken without either side making a system call.
    if (!parker.SpinFor(timed ? std::min<std::chrono::nanoseconds>(detail::kTakerSpin, deadline - now)
                              : detail::kTakerSpin)) {
      if (timed) {
        parker.ParkFor(deadline - std::chrono::steady_clock::now());
      } else {
        parker.Park();
      }
    }
    lock_both();
  }
}

// Waits until `first` or `second` holds an item and takes exactly one: from
// the queue that has one, or, when both have, from a queue chosen by a fair
// coin (each with probability one half). The result's index says which queue
// it came from (0 for `first`). Passing the same queue twice is allowed.
// Allocates nothing; throws only what moving an item throws.
template <typename A, typename B>
std::variant<A, B> TakeEither(BoundedQueue<A>& first, BoundedQueue<B>& second) {
  return *TakeEitherUntil(first, second, std::chrono::steady_clock::time_point::max(), std::stop_token());
}

}  // namespace fanout::tasks
