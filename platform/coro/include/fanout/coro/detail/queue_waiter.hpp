#pragma once

// The coroutines waiting on a coroutine BoundedQueue, listed in their own
// awaiters: for bounded_queue.hpp.

#include <atomic>

#include "fanout/coro/detail/runnable.hpp"
#include "fanout/coro/detail/scheduling.hpp"

namespace fanout::coro::detail {

// One suspended taker or putter on one queue; lives in its awaiter, so
// waiting never allocates. A TakeEither has one on each of its two queues,
// sharing one `claimed` flag: the first queue to claim it serves it.
struct QueueWaiter {
  std::atomic<bool>* claimed = nullptr;
  Runnable* runnable = nullptr;
  Runtime* runtime = nullptr;
  void* awaiter = nullptr;
  void (*deliver)(void* awaiter, void* item) = nullptr;  // takers: moves the item in
  void* item = nullptr;                                  // putters: the item to move out
  QueueWaiter* previous = nullptr;
  QueueWaiter* next = nullptr;
  bool linked = false;

  void Wake() const noexcept { Schedule(*runtime, *runnable); }
};

struct WaiterList {
  QueueWaiter* head = nullptr;
  QueueWaiter* tail = nullptr;

  void Push(QueueWaiter& waiter) noexcept {
    waiter.previous = tail;
    waiter.next = nullptr;
    (tail != nullptr ? tail->next : head) = &waiter;
    tail = &waiter;
    waiter.linked = true;
  }
  void Remove(QueueWaiter& waiter) noexcept {
    (waiter.previous != nullptr ? waiter.previous->next : head) = waiter.next;
    (waiter.next != nullptr ? waiter.next->previous : tail) = waiter.previous;
    waiter.linked = false;
  }
  // Unlinks and returns the first waiter that can still be claimed; drops
  // those already claimed elsewhere.
  QueueWaiter* Claim() noexcept {
    while (QueueWaiter* first = head) {
      Remove(*first);
      if (!first->claimed->exchange(true, std::memory_order_acq_rel)) return first;
    }
    return nullptr;
  }
};

}  // namespace fanout::coro::detail
