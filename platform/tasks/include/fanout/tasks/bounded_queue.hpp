#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fanout/tasks/fair_coin.hpp"
#include "fanout/tasks/parker.hpp"

namespace fanout::tasks {

// A first-in first-out queue between threads with a capacity fixed at
// creation.
//
// Put waits while the queue is full and Take while it is empty; TakeEither
// waits on two queues at once. Every operation is atomic with respect to the
// others and may be called from any thread; handing an item over is a
// release/acquire pair, so what the putter wrote before Put is visible to the
// taker. Waiting threads sleep (no polling) until the queue changes. The
// queue is never closed: a taker waits until an item comes.
template <typename T>
class BoundedQueue {
 public:
  // Throws std::invalid_argument for a capacity of zero.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("BoundedQueue capacity must be at least 1");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Appends `item`, waiting while the queue is full.
  void Put(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    NotifyTakers();
  }

  // Appends `item` unless the queue is full; returns whether it did.
  bool TryPut(T& item) {
    std::lock_guard lock(mutex_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    NotifyTakers();
    return true;
  }

  // Removes and returns the oldest item, waiting while the queue is empty.
  T Take() {
    std::unique_lock lock(mutex_);
    ++plain_takers_;
    not_empty_.wait(lock, [this] { return !items_.empty(); });
    --plain_takers_;
    return PopLocked();
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

 private:
  template <typename A, typename B>
  friend std::variant<A, B> TakeEither(BoundedQueue<A>& first, BoundedQueue<B>& second);

  T PopLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void NotifyTakers() {
    if (plain_takers_ > 0) not_empty_.notify_one();
    // Every waiting TakeEither re-checks: one of them may take from its other
    // queue instead, and no item may sit while a taker sleeps.
    for (Parker* waiter : two_way_waiters_) waiter->Unpark();
  }

  void AddTwoWayWaiter(Parker* waiter) { two_way_waiters_.push_back(waiter); }
  void RemoveTwoWayWaiter(Parker* waiter) {
    two_way_waiters_.erase(std::find(two_way_waiters_.begin(), two_way_waiters_.end(), waiter));
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::size_t plain_takers_ = 0;
  std::vector<Parker*> two_way_waiters_;
};

// Waits until `first` or `second` holds an item and takes exactly one: from
// the queue that has one, or, when both have, from a queue chosen by a fair
// coin (each with probability one half). The result's index says which queue
// it came from (0 for `first`). Passing the same queue twice is allowed.
template <typename A, typename B>
std::variant<A, B> TakeEither(BoundedQueue<A>& first, BoundedQueue<B>& second) {
  using Result = std::variant<A, B>;
  if constexpr (std::is_same_v<A, B>) {
    if (&first == &second) return Result(std::in_place_index<0>, first.Take());
  }
  std::unique_lock first_lock(first.mutex_, std::defer_lock);
  std::unique_lock second_lock(second.mutex_, std::defer_lock);
  std::lock(first_lock, second_lock);
  Parker waiter;
  bool registered = false;
  while (true) {
    const bool first_ready = !first.items_.empty();
    const bool second_ready = !second.items_.empty();
    if (first_ready || second_ready) {
      if (registered) {
        first.RemoveTwoWayWaiter(&waiter);
        second.RemoveTwoWayWaiter(&waiter);
      }
      if (first_ready && (!second_ready || FairCoin())) {
        return Result(std::in_place_index<0>, first.PopLocked());
      }
      return Result(std::in_place_index<1>, second.PopLocked());
    }
    if (!registered) {
      first.AddTwoWayWaiter(&waiter);
      try {
        second.AddTwoWayWaiter(&waiter);
      } catch (...) {
        first.RemoveTwoWayWaiter(&waiter);  // leave no pointer to this frame behind
        throw;
      }
      registered = true;
    }
    first_lock.unlock();
    second_lock.unlock();
    waiter.Park();
    std::lock(first_lock, second_lock);
  }
}

}  // namespace fanout::tasks
