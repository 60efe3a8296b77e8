#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "fanout/tasks/fair_coin.hpp"
#include "fanout/tasks/parker.hpp"
#include "fanout/tasks/ring.hpp"

namespace fanout::tasks {

template <typename T>
class BoundedQueue;

namespace detail {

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
// sleep (no polling) until the queue changes.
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
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Appends `item`, waiting while the queue is full.
  void Put(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [this] { return !items_.full(); });
    PushLocked(std::move(item));
  }

  // Appends `item` unless the queue is full; returns whether it did. A
  // refused item is left untouched with the caller.
  [[nodiscard]] bool TryPut(T& item) {
    std::lock_guard lock(mutex_);
    if (items_.full()) return false;
    PushLocked(std::move(item));
    return true;
  }
  [[nodiscard]] bool TryPut(T&& item) { return TryPut(item); }

  // Removes and returns the oldest item, waiting while the queue is empty.
  T Take() {
    std::unique_lock lock(mutex_);
    ++plain_takers_;
    not_empty_.wait(lock, [this] { return !items_.empty(); });
    --plain_takers_;
    return PopLocked();
  }

  [[nodiscard]] std::optional<T> TryTake() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

 private:
  template <typename A, typename B>
  friend std::variant<A, B> TakeEither(BoundedQueue<A>& first, BoundedQueue<B>& second);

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

// Waits until `first` or `second` holds an item and takes exactly one: from
// the queue that has one, or, when both have, from a queue chosen by a fair
// coin (each with probability one half). The result's index says which queue
// it came from (0 for `first`). Passing the same queue twice is allowed.
// Allocates nothing; throws only what moving an item throws.
template <typename A, typename B>
std::variant<A, B> TakeEither(BoundedQueue<A>& first, BoundedQueue<B>& second) {
  using Result = std::variant<A, B>;
  if constexpr (std::is_same_v<A, B>) {
    if (&first == &second) return Result(std::in_place_index<0>, first.Take());
  }
  std::unique_lock first_lock(first.mutex_, std::defer_lock);
  std::unique_lock second_lock(second.mutex_, std::defer_lock);
  std::lock(first_lock, second_lock);
  Parker parker;
  detail::TwoWayWaiter on_first{&parker};
  detail::TwoWayWaiter on_second{&parker};
  bool registered = false;
  while (true) {
    const bool first_ready = !first.items_.empty();
    const bool second_ready = !second.items_.empty();
    if (first_ready || second_ready) {
      if (registered) {
        first.RemoveTwoWayWaiter(on_first);
        second.RemoveTwoWayWaiter(on_second);
      }
      if (first_ready && (!second_ready || FairCoin())) {
        return Result(std::in_place_index<0>, first.PopLocked());
      }
      return Result(std::in_place_index<1>, second.PopLocked());
    }
    if (!registered) {
      first.AddTwoWayWaiter(on_first);
      second.AddTwoWayWaiter(on_second);
      registered = true;
    }
    first_lock.unlock();
    second_lock.unlock();
    parker.Park();
    std::lock(first_lock, second_lock);
  }
}

}  // namespace fanout::tasks
