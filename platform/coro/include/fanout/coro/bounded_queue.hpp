#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/fair_coin.hpp"
#include "fanout/tasks/large_array.hpp"

namespace fanout::coro {

namespace detail {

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

  void Wake() const noexcept { runtime->Schedule(*runnable); }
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

// The items of a BoundedQueue: a fixed-capacity ring that any number of
// threads push into without a lock (when moving a T cannot throw), and that
// one thread at a time (the holder of the queue's lock) pops from. A push
// claims its number with one compare-and-swap and publishes its item by
// setting the slot's `turn` to twice that number, plus one. Only pushes
// write to the slots: a push knows its slot is free from how far the pops
// have come, which it needs to read only once the ring has wrapped, so the
// popping thread does not write to the lines that pushes are filling. Every
// slot is allocated when the ring is made.
template <typename T>
class PushRing {
 public:
  explicit PushRing(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("BoundedQueue capacity must be at least 1");
    slots_ = tasks::LargeArray<Slot>(capacity);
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
    return slots_[SlotOf(at)].turn.load(std::memory_order_seq_cst) == 2 * at + 1;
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

  struct Slot {
    // Twice the number of the push whose item the slot holds, plus one; an
    // even number before the first.
    std::atomic<std::size_t> turn{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // Sequentially consistent, as is the queue's look for waiting takers that
  // follows a push: of a push and a taker that starts to wait, at least one
  // sees the other.
  void Publish(Slot& slot, std::size_t at) noexcept { slot.turn.store(2 * at + 1, std::memory_order_seq_cst); }

  const std::size_t capacity_;
  tasks::LargeArray<Slot> slots_;
  alignas(64) std::atomic<std::size_t> push_at_{0};
  alignas(64) std::atomic<std::size_t> pop_at_{0};
};

}  // namespace detail

template <typename A, typename B>
class TakeEitherUntilAwaiter;

template <typename T>
class BoundedQueue;

namespace detail {
template <typename A, typename B>
struct TwoQueues;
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
  friend class TakeEitherUntilAwaiter;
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
  // Read by every put that takes no lock; apart from what takes write.
  alignas(64) std::atomic<bool> has_takers_{false};
  alignas(64) mutable std::mutex mutex_;
  detail::WaiterList takers_;
  detail::WaiterList putters_;
};

namespace detail {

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

}  // namespace detail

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

// co_await TakeEitherUntil(first, second, deadline, stop): waits until either
// queue holds an item and takes exactly one: from the queue that has one, or,
// when both have, from a queue chosen by a fair coin (tasks::FairCoin, the
// same source as the blocking TakeEither). The result's index says which
// queue (0: `first`). Gives up, with nothing, once `deadline` has passed or
// `stop` is requested; an item that is already there is still taken. A stop
// request resumes the coroutine at once. Allocates nothing. The same queue
// may be passed twice.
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
          if (Timed()) runtime.AddTimer(timer_);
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

  std::optional<Result> await_resume() {
    if (suspended_) {
      {
        // One queue served this waiter and unlinked it (or a stop or the
        // deadline did, and neither did); the others may still hold a link.
        auto locks = Lock();
        if (on_first_.linked) first_.RemoveTaker(on_first_);
        if (on_second_.linked) second_.RemoveTaker(on_second_);
      }
      if (Timed()) runtime_->CancelTimer(timer_);
      on_stop_.reset();  // waits for a stop callback running elsewhere
    }
    return std::move(result_);
  }

 private:
  struct Timer : detail::TimerNode {
    TakeEitherUntilAwaiter* self = nullptr;
  };
  struct OnStop {
    TakeEitherUntilAwaiter* self;
    void operator()() const noexcept {
      if (!self->claimed_.exchange(true, std::memory_order_acq_rel)) self->runtime_->Schedule(self->timer_.runnable);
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

// co_await TakeEither(first, second): TakeEitherUntil with no deadline and no
// stop token; always yields an item.
template <typename A, typename B>
class TakeEitherAwaiter : public TakeEitherUntilAwaiter<A, B> {
 public:
  using Result = std::variant<A, B>;
  TakeEitherAwaiter(BoundedQueue<A>& first, BoundedQueue<B>& second)
      : TakeEitherUntilAwaiter<A, B>(first, second, std::chrono::steady_clock::time_point::max(), std::stop_token()) {}
  Result await_resume() { return std::move(*TakeEitherUntilAwaiter<A, B>::await_resume()); }
};

template <typename A, typename B>
TakeEitherAwaiter<A, B> TakeEither(BoundedQueue<A>& first, BoundedQueue<B>& second) {
  return TakeEitherAwaiter<A, B>(first, second);
}

template <typename A, typename B>
TakeEitherUntilAwaiter<A, B> TakeEitherUntil(BoundedQueue<A>& first, BoundedQueue<B>& second,
                                             std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  return TakeEitherUntilAwaiter<A, B>(first, second, deadline, std::move(stop));
}

}  // namespace fanout::coro
