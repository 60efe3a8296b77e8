#pragma once

// Run queues: lists of runnable coroutines linked through their own nodes,
// a queue of them behind a lock, and a worker's own queue without one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "fanout/tasks/detail/checks.hpp"
#include "fanout/tasks/detail/memory.hpp"

#include "fanout/coro/detail/runnable.hpp"

namespace fanout::coro::detail {

// First in, first out; no lock.
struct RunList {
  Runnable* head = nullptr;
  Runnable* tail = nullptr;

  void Push(Runnable& runnable) noexcept {
    runnable.next = nullptr;
    (tail != nullptr ? tail->next : head) = &runnable;
    tail = &runnable;
  }
  void Append(RunList& other) noexcept {
    if (other.head == nullptr) return;
    (tail != nullptr ? tail->next : head) = other.head;
    tail = other.tail;
    other.head = other.tail = nullptr;
  }
  Runnable* Pop() noexcept {
    Runnable* first = head;
    if (first != nullptr) {
      head = first->next;
      if (head == nullptr) tail = nullptr;
    }
    return first;
  }
  std::size_t Count() const noexcept {
    std::size_t count = 0;
    for (const Runnable* runnable = head; runnable != nullptr; runnable = runnable->next) ++count;
    return count;
  }
};

// A run queue behind a lock (the shared one, a helping thread's), with its
// length readable without the lock.
// The length is changed sequentially consistently after an item is queued,
// and read so by a worker about to park: of a push and a worker that parks,
// at least one sees the other (see the scheduler's wake-up protocol).
struct RunQueue {
  std::mutex mutex;
  RunList list;
  std::atomic<std::size_t> size{0};

  void Push(Runnable& runnable) noexcept {
    std::lock_guard lock(mutex);
    list.Push(runnable);
    size.fetch_add(1, std::memory_order_seq_cst);
  }
  void Append(RunList& more, std::size_t count) noexcept {
    std::lock_guard lock(mutex);
    list.Append(more);
    size.fetch_add(count, std::memory_order_seq_cst);
  }
  Runnable* Pop() noexcept {
    if (size.load(std::memory_order_relaxed) == 0) return nullptr;
    std::lock_guard lock(mutex);
    Runnable* first = list.Pop();
    if (first != nullptr) size.fetch_sub(1, std::memory_order_relaxed);
    return first;
  }
  // Takes up to `most` from the front.
  std::size_t Take(RunList& into, std::size_t most) noexcept {
    if (size.load(std::memory_order_relaxed) == 0) return 0;
    std::lock_guard lock(mutex);
    std::size_t taken = 0;
    while (taken < most) {
      Runnable* first = list.Pop();
      if (first == nullptr) break;
      into.Push(*first);
      ++taken;
    }
    size.fetch_sub(taken, std::memory_order_relaxed);
    return taken;
  }
  // Everything, for a queue nobody else uses any more.
  std::size_t TakeAll(RunList& into) noexcept {
    std::lock_guard lock(mutex);
    const std::size_t taken = size.exchange(0, std::memory_order_relaxed);
    into.Append(list);
    return taken;
  }
  // In a forked child: what was queued belongs to the parent's threads.
  void Forget() noexcept {
    list = RunList();
    size.store(0, std::memory_order_relaxed);
  }
};

// A worker's own run queue: a ring of fixed size that its owner pushes to
// and pops from, first in first out, and that any thread may steal from,
// all without a lock. What does not fit stays with the caller (TryPush,
// PushUpTo), which queues it elsewhere. Its slots are allocated by
// Prepare, before the owner's first push (when the worker's thread is
// started), so that a runtime's workers that never run cost no memory
// written; until then the queue is empty, and only read.
//
// Consumers (the owner's Pop, thieves) claim slots by moving `head_` on
// with a compare-and-swap, after reading them; the owner publishes slots by
// storing `tail_`, and reuses one only once `head_` has passed it, so a
// thief whose swap succeeds read what was there. Only the owner writes
// `tail_`, and only the owner calls TryPush, PushUpTo and Pop.
//
// Memory ordering: publishing (`tail_`) is sequentially consistent, and so
// is Size's read, as RunQueue's length is: of a push and a worker that
// parks after it, at least one sees the other. Claiming is acquire-release.
// The protocol's model: platform/coro/models/local_run_queue.pml.
class LocalRunQueue {
 public:
  // Room for what one worker's timers or a batch make runnable at once in
  // most calls: what overflows goes to the shared queue, which every worker
  // takes from under one lock.
  static constexpr std::uint32_t kCapacity = 4096;
  // The most one steal takes.
  static constexpr std::size_t kMostStolen = 256;

  LocalRunQueue() noexcept = default;
  ~LocalRunQueue() { delete[] slots_; }
  LocalRunQueue(const LocalRunQueue&) = delete;
  LocalRunQueue& operator=(const LocalRunQueue&) = delete;

  // Gives the queue its slots unless it has them; false when out of memory.
  // Before the owner's first push, by a thread whose writes the owner sees.
  bool Prepare() noexcept {
    if (slots_ == nullptr) slots_ = new (std::nothrow) Runnable*[kCapacity];  // left unwritten
    return slots_ != nullptr;
  }

  bool TryPush(Runnable& runnable) noexcept {
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
    Slot(tail).store(&runnable, std::memory_order_relaxed);
    tail_.store(tail + 1, std::memory_order_seq_cst);
    return true;
  }
  // Pushes from the front of `list` while there is room; returns how many.
  std::size_t PushUpTo(RunList& list) noexcept {
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint32_t room = kCapacity - (tail - head_.load(std::memory_order_acquire));
    std::uint32_t pushed = 0;
    while (pushed < room) {
      Runnable* runnable = list.Pop();
      if (runnable == nullptr) break;
      Slot(tail + pushed).store(runnable, std::memory_order_relaxed);
      ++pushed;
    }
    if (pushed != 0) tail_.store(tail + pushed, std::memory_order_seq_cst);
    return pushed;
  }
  Runnable* Pop() noexcept {
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    std::uint32_t head = head_.load(std::memory_order_acquire);
    FANOUT_CHECK(tail - head <= kCapacity);
    while (head != tail) {
      Runnable* first = Slot(head).load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return first;
      }
    }
    return nullptr;
  }
  // Any thread: moves half of what is queued (rounded up, at most `most`,
  // and at most kMostStolen) to the back of `into`; returns how many.
  std::size_t StealHalf(RunList& into, std::size_t most) noexcept {
    Runnable* taken[kMostStolen];
    if (most > kMostStolen) most = kMostStolen;
    for (;;) {
      std::uint32_t head = head_.load(std::memory_order_acquire);
      const std::uint32_t tail = tail_.load(std::memory_order_acquire);
      const std::uint32_t available = tail - head;
      // Read apart while the owner went on: look again.
      if (available > kCapacity) continue;
      std::uint32_t count = available - available / 2;
      if (count > most) count = static_cast<std::uint32_t>(most);
      if (count == 0) return 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        taken[i] = Slot(head + i).load(std::memory_order_relaxed);
      }
      if (head_.compare_exchange_strong(head, head + count, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        for (std::uint32_t i = 0; i < count; ++i) into.Push(*taken[i]);
        return count;
      }
    }
  }
  std::size_t Size() const noexcept {
    // Head first: the tail read after it is never behind it.
    const std::uint32_t head = head_.load(std::memory_order_seq_cst);
    return tail_.load(std::memory_order_seq_cst) - head;
  }
  // In a forked child: what was queued belongs to the parent's threads.
  void Forget() noexcept {
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic_ref<Runnable*> Slot(std::uint32_t position) noexcept {
    return std::atomic_ref<Runnable*>(slots_[position % kCapacity]);
  }
  static_assert(alignof(Runnable*) >= std::atomic_ref<Runnable*>::required_alignment);

  // Thieves write the head; the owner alone the tail and the slots.
  alignas(tasks::detail::kCacheLine) std::atomic<std::uint32_t> head_{0};
  alignas(tasks::detail::kCacheLine) std::atomic<std::uint32_t> tail_{0};
  // Written before the owner's first push, and read only between the head
  // and the tail, so never while it is null: a thief reads it after the
  // tail that the owner stored after its first push.
  Runnable** slots_ = nullptr;
};

}  // namespace fanout::coro::detail
