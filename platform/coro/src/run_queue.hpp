#pragma once

// Run queues: lists of runnable coroutines linked through their own nodes.

#include <atomic>
#include <cstddef>
#include <mutex>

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

// A run queue behind a lock, with its length readable without the lock.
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

}  // namespace fanout::coro::detail
