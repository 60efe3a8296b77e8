#pragma once

// A bounded first-in first-out queue between coroutines, and the fair
// two-way wait on two of them.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "fanout/coro/detail/push_ring.hpp"
#include "fanout/coro/detail/queue_waiter.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/detail/memory.hpp"
#include "fanout/tasks/fair_coin.hpp"

namespace fanout::coro {

template <typename T>
class BoundedQueue;

namespace detail {
template <typename A, typename B>
struct TwoQueues;
template <typename A, typename B>
class TakeEitherUntilAwaiter;
template <typename A, typename B>
class TakeEitherAwaiter;
}  // namespace detail

// A first-in first-out queue between coroutines with a capacity fixed at
// creation; the coroutine counterpart of tasks::BoundedQueue.
//
// co_await Put(item) suspends the coroutine (not its thread) while the queue
// is full; co_await Take() suspends it while the queue is empty;
// co_await TakeEither(a, b) waits on two queues at once. An item put while a
// coroutine waits to take is handed straight to it, which then resumes on a
// worker of the runtime it waited on.
//
// Put, Take and TakeEither wait for as long as it takes: a stop token does
// not end them. TakeEitherUntil (below) takes a deadline and a stop token.
//
// Order: a take sees an item once its put has published it. Puts that take
// no lock (TryPutConcurrent, TryPutConcurrentRun) claim their places in
// turn and publish them in any order, and items are taken in the order of
// their places: while a put sits between its claim and its publish, the
// items of later puts, even of puts that have returned, are not taken yet
// (TryTake says empty, size() counts them). Puts that hold the lock (TryPut,
// Put) are linearizable with the takes.
//
// Lifecycle: every slot is allocated when the queue is made (the only step
// that allocates or throws: std::invalid_argument for a capacity of zero,
// std::bad_alloc); the queue is never closed and must outlive its waiters.
// Threading: every operation is atomic with respect to the others; TryPut,
// TryPutConcurrent, TryPutConcurrentRun and TryTake may be called from any
// thread, coroutine or not. Once a put has handed its item over it touches
// the queue no more (except TryPutConcurrent and TryPutConcurrentRun,
// below), so a taker may destroy the queue once it has taken what it waited
// for. Memory ordering: handing an item over is a
// release/acquire pair. Failures: after construction nothing allocates, and
// nothing throws but what moving a T throws.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : items_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const noexcept { return items_.capacity(); }
  std::size_t size() const noexcept { return items_.size(); }

  // Puts `item` unless the queue is full; a refused item stays with the
  // caller.
  [[nodiscard]] bool TryPut(T& item) {
    detail::QueueWaiter* taker = nullptr;
    detail::QueueWaiter* putter = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!PutLocked(item, taker, putter)) return false;
    }
    Wake(taker, putter);
    return true;
  }
  [[nodiscard]] bool TryPut(T&& item) { return TryPut(item); }

  // As TryPut, but when it finds room and no waiting taker it takes no lock
  // (for a T whose move cannot throw), so that many threads putting at once
  // do not queue behind each other or behind the taker. It looks for a
  // waiting taker after its item is in, when the item may already have been
  // taken: keep the queue alive until it returns.
  [[nodiscard]] bool TryPutConcurrent(T& item) {
    if constexpr (detail::PushRing<T>::kLockFreePush) {
      if (!items_.TryPush(item)) return false;
      ServeTakers();
      return true;
    } else {
      return TryPut(item);
    }
  }
  [[nodiscard]] bool TryPutConcurrent(T&& item) { return TryPutConcurrent(item); }

  // As TryPutConcurrent, for a run of items that go in one after another,
  // all of them or (when there is not room for all) none: for a thread that
  // has gathered several to put. Only for a T whose move cannot throw.
  [[nodiscard]] bool TryPutConcurrentRun(std::span<T> items) requires detail::PushRing<T>::kLockFreePush {
    if (!items_.TryPushRun(items.data(), items.size())) return false;
    ServeTakers();
    return true;
  }

  // Whether the oldest item is being put by a put that takes no lock: it has
  // its place but is not there yet, so TryTake says empty although items
  // put later may be there (see Order above). Such a put only moves its item
  // in, which takes no lock and never waits, so the item comes at once
  // unless its thread is held up.
  [[nodiscard]] bool PutInProgress() const {
    std::lock_guard lock(mutex_);
    return items_.size() != 0 && !items_.FrontReady();
  }

  [[nodiscard]] std::optional<T> TryTake() {
    detail::QueueWaiter* wake = nullptr;
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (!items_.FrontReady()) return std::nullopt;
      item.emplace(PopLocked(wake));
    }
    if (wake != nullptr) {
      wake->Wake();
      ServeTakers();  // the putter's item may be for a taker waiting here
    }
    return item;
  }

  class PutAwaiter {
   public:
    PutAwaiter(BoundedQueue& queue, T item) : queue_(queue), item_(std::move(item)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
      Runtime& runtime = Runtime::Here();
      detail::QueueWaiter* taker = nullptr;
      detail::QueueWaiter* putter = nullptr;
      {
        std::lock_guard lock(queue_.mutex_);
        // Room is made only under the lock, so once this finds none the
        // taker that makes some sees this putter.
        if (!queue_.PutLocked(item_, taker, putter)) {
          runnable_.Bind(handle);
          waiter_ = {&claimed_, &runnable_, &runtime, this, nullptr, &item_};
          queue_.putters_.Push(waiter_);
          return true;
        }
      }
      Wake(taker, putter);
      return false;
    }
    void await_resume() const noexcept {}

   private:
    BoundedQueue& queue_;
    T item_;
    std::atomic<bool> claimed_{false};
    detail::Runnable runnable_;
    detail::QueueWaiter waiter_;
  };

  class TakeAwaiter {
   public:
    explicit TakeAwaiter(BoundedQueue& queue) : queue_(queue) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
      Runtime& runtime = Runtime::Here();
      detail::QueueWaiter* wake = nullptr;
      {
        std::lock_guard lock(queue_.mutex_);
        if (!queue_.items_.FrontReady()) {
          runnable_.Bind(handle);
          waiter_ = {&claimed_, &runnable_, &runtime, this, &Deliver, nullptr};
          queue_.AddTaker(waiter_);
          if (!queue_.items_.FrontReady()) return true;
          queue_.RemoveTaker(waiter_);  // an item came as this started to wait
        }
        item_.emplace(queue_.PopLocked(wake));
      }
      if (wake != nullptr) {
        wake->Wake();
        queue_.ServeTakers();  // the putter's item may be for a taker waiting here
      }
      return false;
    }
    T await_resume() { return std::move(*item_); }

   private:
    static void Deliver(void* self, void* item) {
      static_cast<TakeAwaiter*>(self)->item_.emplace(std::move(*static_cast<T*>(item)));
    }
    BoundedQueue& queue_;
    std::optional<T> item_;
    std::atomic<bool> claimed_{false};
    detail::Runnable runnable_;
    detail::QueueWaiter waiter_;
  };

  // co_await queue.Put(item), co_await queue.Take().
  PutAwaiter Put(T item) { return PutAwaiter(*this, std::move(item)); }
  TakeAwaiter Take() { return TakeAwaiter(*this); }

 private:
  template <typename A, typename B>
  friend class detail::TakeEitherUntilAwaiter;
  template <typename A, typename B>
  friend struct detail::TwoQueues;

  // Under the lock: puts `item` unless the queue is full, and hands the
  // oldest item to a waiting taker, if any (left in `taker`, and a putter let
  // in by the room that leaves in `putter`, to be woken once the lock is
  // released).
  bool PutLocked(T& item, detail::QueueWaiter*& taker, detail::QueueWaiter*& putter) {
    if (!items_.TryPush(item)) return false;
    if (takers_.head != nullptr && items_.FrontReady()) {
      taker = takers_.Claim();
      has_takers_.store(takers_.head != nullptr, std::memory_order_relaxed);
      if (taker != nullptr) {
        T oldest = PopLocked(putter);
        taker->deliver(taker->awaiter, &oldest);
      }
    }
    return true;
  }

  static void Wake(detail::QueueWaiter* taker, detail::QueueWaiter* putter) noexcept {
    if (taker != nullptr) taker->Wake();
    if (putter != nullptr) putter->Wake();
  }

  // Under the lock. A taker is listed, and the flag raised, before it looks
  // at the items a last time; a put publishes its item before it looks at
  // the flag (both sequentially consistent): so either the taker sees the
  // item or the put sees the taker.
  void AddTaker(detail::QueueWaiter& taker) noexcept {
    takers_.Push(taker);
    has_takers_.store(true, std::memory_order_seq_cst);
  }
  void RemoveTaker(detail::QueueWaiter& taker) noexcept {
    takers_.Remove(taker);
    has_takers_.store(takers_.head != nullptr, std::memory_order_relaxed);
  }

  // After a put that took no lock, or one let in by a take: hands items to
  // waiting takers for as long as there are both.
  void ServeTakers() {
    while (has_takers_.load(std::memory_order_seq_cst)) {
      detail::QueueWaiter* taker = nullptr;
      detail::QueueWaiter* putter = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (!items_.FrontReady()) return;  // taken already, or still being pushed: its putter serves
        taker = takers_.Claim();
        has_takers_.store(takers_.head != nullptr, std::memory_order_relaxed);
        if (taker == nullptr) return;
        T item = PopLocked(putter);
        taker->deliver(taker->awaiter, &item);
      }
      Wake(taker, putter);
    }
  }

  // Under the lock, only when an item is ready: removes the oldest item; the
  // room it leaves goes to a waiting putter, left in `wake` to be woken once
  // the lock is released.
  T PopLocked(detail::QueueWaiter*& wake) {
    T item = items_.Pop();
    if (detail::QueueWaiter* putter = putters_.head) {
      // A put that takes no lock may have taken the room first; then the
      // putter waits for the next.
      if (items_.TryPush(*static_cast<T*>(putter->item))) {
        putters_.Remove(*putter);
        putter->claimed->store(true, std::memory_order_relaxed);
        wake = putter;
      }
    }
    return item;
  }

  detail::PushRing<T> items_;
  // Read by every put that takes no lock; apart from what takes write (the
  // ring ends with padding). Padded rather than aligned, so that a queue may
  // live in a coroutine frame.
  std::atomic<bool> has_takers_{false};
  [[maybe_unused]] tasks::detail::CacheLinePad before_lock_;
  mutable std::mutex mutex_;
  detail::WaiterList takers_;
  detail::WaiterList putters_;
};

// How a TakeEitherUntil ended.
enum class TakeStatus {
  kTaken,           // an item was taken
  kDeadlinePassed,  // the deadline passed first
  kStopped,         // the stop token was requested first
};

// What co_await TakeEitherUntil yields: `item` holds the item taken exactly
// when `status` is kTaken; its index says which queue (0: the first).
template <typename A, typename B>
struct TakeEitherResult {
  TakeStatus status = TakeStatus::kTaken;
  std::optional<std::variant<A, B>> item;

  bool taken() const noexcept { return status == TakeStatus::kTaken; }
};

// Takes, without waiting, up to `out.size()` items that are there now, each
// as one TakeEither would take it (from the queue that has one, by the fair
// coin when both have), and puts them in the front of `out` in the order
// taken; returns how many (none when neither queue has an item). Both locks
// are taken once for all of them: for a loop that drains what has arrived
// before it waits again. Allocates nothing.
template <typename A, typename B>
std::size_t TryTakeEither(BoundedQueue<A>& first, BoundedQueue<B>& second,
                          std::span<std::optional<std::variant<A, B>>> out) {
  detail::TwoQueues<A, B> queues{first, second};
  detail::QueueWaiter* wake = nullptr;
  std::size_t taken = 0;
  {
    auto locks = queues.Lock();
    // A take that lets a putter in ends the run, so that the putter is woken
    // at once.
    while (taken < out.size() && wake == nullptr && queues.TakeReady(out[taken], wake)) ++taken;
  }
  if (wake != nullptr) queues.AfterTake(wake, out[taken - 1]->index());
  return taken;
}

// co_await TakeEither(first, second): waits until either queue holds an item
// and takes exactly one: from the queue that has one, or, when both have,
// from a queue chosen by a fair coin (tasks::FairCoin, the same source as the
// blocking TakeEither). Yields a std::variant<A, B> whose index says which
// queue (0: `first`). Waits for as long as it takes; allocates nothing. The
// same queue may be passed twice.
template <typename A, typename B>
detail::TakeEitherAwaiter<A, B> TakeEither(BoundedQueue<A>& first, BoundedQueue<B>& second) {
  return detail::TakeEitherAwaiter<A, B>(first, second);
}

// co_await TakeEitherUntil(first, second, deadline, stop): as TakeEither, but
// gives up once `deadline` has passed or `stop` is requested, and says which
// (TakeEitherResult); an item that is already there is still taken. A stop
// request resumes the coroutine at once. time_point::max() is no deadline.
template <typename A, typename B>
detail::TakeEitherUntilAwaiter<A, B> TakeEitherUntil(BoundedQueue<A>& first, BoundedQueue<B>& second,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::stop_token stop) {
  return detail::TakeEitherUntilAwaiter<A, B>(first, second, deadline, std::move(stop));
}

}  // namespace fanout::coro

// The two-way wait itself, which needs the queue's insides.
#include "fanout/coro/detail/two_way_wait.hpp"
