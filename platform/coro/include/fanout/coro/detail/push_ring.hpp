#pragma once

// The lock-free ring under a coroutine BoundedQueue: for bounded_queue.hpp.

#include <atomic>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "fanout/tasks/detail/memory.hpp"
#include "fanout/tasks/large_array.hpp"

namespace fanout::coro::detail {

// The items of a BoundedQueue: a fixed-capacity ring that any number of
// threads push into without a lock (when moving a T cannot throw), and that
// one thread at a time (the holder of the queue's lock) pops from. A push
// claims its number with one compare-and-swap and publishes its item by
// setting the slot's `turn` to twice that number, plus one. Only pushes
// write to the slots: a push knows its slot is free from how far the pops
// have come, which it needs to read only once the ring has wrapped, so the
// popping thread does not write to the lines that pushes are filling. Every
// slot is allocated when the ring is made, and written first by the push
// that fills it: a large ring's slots are fresh zero pages, which a queue
// that is never pushed into (a call's failures, when nothing fails) never
// touches.
template <typename T>
class PushRing {
 public:
  explicit PushRing(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("BoundedQueue capacity must be at least 1");
    slots_ = tasks::LargeArray<Slot>(capacity, tasks::ZeroFilled{});
  }
  PushRing(const PushRing&) = delete;
  PushRing& operator=(const PushRing&) = delete;
  ~PushRing() {
    while (FrontReady()) (void)Pop();
  }

  std::size_t capacity() const noexcept { return capacity_; }
  // Items pushed, or being pushed, and not yet popped.
  std::size_t size() const noexcept {
    const std::size_t popped = pop_at_.load(std::memory_order_acquire);
    return push_at_.load(std::memory_order_acquire) - popped;
  }

  // Whether TryPush may be called without the queue's lock: when moving a T
  // cannot throw. Otherwise every push holds the lock, so that one whose
  // move throws can be undone.
  static constexpr bool kLockFreePush = std::is_nothrow_move_constructible_v<T>;

  // False, and `item` left alone, when full. If moving the item in throws,
  // nothing is pushed.
  bool TryPush(T& item) noexcept(kLockFreePush) {
    if constexpr (kLockFreePush) {
      return TryPushRun(&item, 1);
    } else {
      // The only push under way: claimed once the move is done.
      std::size_t at = push_at_.load(std::memory_order_relaxed);
      if (!HasRoom(at, 1)) return false;
      Slot& slot = slots_[SlotOf(at)];
      ::new (static_cast<void*>(slot.storage)) T(std::move(item));
      push_at_.store(at + 1, std::memory_order_relaxed);
      Publish(slot, at);
      return true;
    }
  }

  // As TryPush, for `count` items that go in one after another, all or none:
  // one claim for all of them, and their slots filled by one thread.
  bool TryPushRun(T* items, std::size_t count) noexcept requires kLockFreePush {
    if (count == 0) return true;
    if (count > capacity_) return false;
    std::size_t at = push_at_.load(std::memory_order_relaxed);
    for (;;) {
      if (!HasRoom(at, count)) return false;
      if (push_at_.compare_exchange_weak(at, at + count, std::memory_order_relaxed)) break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      Slot& slot = slots_[SlotOf(at + i)];
      ::new (static_cast<void*>(slot.storage)) T(std::move(items[i]));
      Publish(slot, at + i);
    }
    return true;
  }

  // For the popping thread: whether the oldest item is there (pushed in
  // full).
  bool FrontReady() const noexcept {
    const std::size_t at = pop_at_.load(std::memory_order_relaxed);
    return TurnOf(slots_[SlotOf(at)]).load(std::memory_order_seq_cst) == 2 * at + 1;
  }

  // For the popping thread, only when FrontReady().
  T Pop() {
    const std::size_t at = pop_at_.load(std::memory_order_relaxed);
    Slot& slot = slots_[SlotOf(at)];
    T* stored = std::launder(reinterpret_cast<T*>(slot.storage));
    T item = std::move(*stored);
    stored->~T();
    // Hands the slot to the push of the next round.
    pop_at_.store(at + 1, std::memory_order_release);
    return item;
  }

 private:
  // Whether pushes `at` to `at + count - 1` find their slots free, updating
  // `at` when it turns out to be behind, so that the caller claims from
  // there; false only when the ring was full at `at`. Push `at` reuses the
  // slot of push `at - capacity`, free once that item has been popped; the
  // acquire orders the pop's reads of the slot before the push's writes.
  bool HasRoom(std::size_t& at, std::size_t count) const noexcept {
    for (;;) {
      if (at + count <= capacity_) return true;  // the first round: every slot is fresh
      const std::size_t popped = pop_at_.load(std::memory_order_acquire);
      if (at + count <= popped + capacity_) return true;  // (also when `at` is behind the pops)
      const std::size_t now = push_at_.load(std::memory_order_relaxed);
      if (now == at) return false;
      at = now;
    }
  }

  // A division only once the ring has wrapped: a queue that takes no more
  // items in all than its capacity (as a fan-out's two do) never divides.
  std::size_t SlotOf(std::size_t at) const noexcept { return at < capacity_ ? at : at % capacity_; }

  // Trivial, so that zero bytes make a slot that is free: read and written
  // through TurnOf.
  struct Slot {
    // Twice the number of the push whose item the slot holds, plus one; an
    // even number (zero) before the first.
    alignas(std::atomic_ref<std::size_t>::required_alignment) std::size_t turn;
    alignas(T) unsigned char storage[sizeof(T)];
  };
  static std::atomic_ref<std::size_t> TurnOf(Slot& slot) noexcept { return std::atomic_ref<std::size_t>(slot.turn); }
  static std::atomic_ref<std::size_t> TurnOf(const Slot& slot) noexcept {
    return std::atomic_ref<std::size_t>(const_cast<std::size_t&>(slot.turn));
  }

  // Sequentially consistent, as is the queue's look for waiting takers that
  // follows a push: of a push and a taker that starts to wait, at least one
  // sees the other.
  void Publish(Slot& slot, std::size_t at) noexcept { TurnOf(slot).store(2 * at + 1, std::memory_order_seq_cst); }

  const std::size_t capacity_;
  tasks::LargeArray<Slot> slots_;
  // Each on a line of its own, apart from what only reads; padded rather
  // than aligned, so that a ring may live in a coroutine frame.
  [[maybe_unused]] tasks::detail::CacheLinePad before_pushes_;
  std::atomic<std::size_t> push_at_{0};
  [[maybe_unused]] tasks::detail::CacheLinePad before_pops_;
  std::atomic<std::size_t> pop_at_{0};
  [[maybe_unused]] tasks::detail::CacheLinePad after_pops_;
};

}  // namespace fanout::coro::detail
