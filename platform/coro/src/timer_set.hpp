#pragma once

// The waiting timers of one owner, without a lock and without knowing who
// runs what they hand back: a run sorted by deadline, linked through
// `previous` and `sibling`, which takes every timer due no earlier than the
// last one (the common case: now plus the same duration) in constant time,
// and a pairing heap for the others. Nothing allocates.

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "fanout/coro/detail/runnable.hpp"

namespace fanout::coro::detail {

// Deadlines are nanoseconds of the steady clock.
inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// Now on the steady clock, in nanoseconds.
inline std::int64_t Now() noexcept {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

class TimerSet {
 public:
  // Adds a timer that is in no set; true when it is now the earliest.
  bool Add(TimerNode& timer) noexcept {
    timer.child = timer.sibling = timer.previous = nullptr;
    if (run_tail_ == nullptr || run_tail_->deadline <= timer.deadline) {
      timer.in_run = true;
      timer.previous = run_tail_;
      (run_tail_ != nullptr ? run_tail_->sibling : run_head_) = &timer;
      run_tail_ = &timer;
    } else {
      timer.in_run = false;
      heap_ = Meld(heap_, &timer);
    }
    return Earliest() == &timer;
  }

  TimerNode* Earliest() const noexcept {
    if (heap_ == nullptr) return run_head_;
    if (run_head_ == nullptr) return heap_;
    return run_head_->deadline <= heap_->deadline ? run_head_ : heap_;
  }

  // Takes out a timer that is in this set.
  void Remove(TimerNode& timer) noexcept {
    if (!timer.in_run) {
      heap_ = RemoveFromHeap(heap_, timer);
      return;
    }
    (timer.previous != nullptr ? timer.previous->sibling : run_head_) = timer.sibling;
    (timer.sibling != nullptr ? timer.sibling->previous : run_tail_) = timer.previous;
    timer.previous = timer.sibling = nullptr;
  }

  // Takes out and returns the earliest timer if its deadline is at or
  // before `now` (nanoseconds of the steady clock); else nullptr.
  TimerNode* PopDue(std::int64_t now) noexcept {
    TimerNode* first = Earliest();
    if (first == nullptr || first->deadline.time_since_epoch().count() > now) return nullptr;
    Remove(*first);
    return first;
  }

  // The earliest deadline, or kNoDeadline.
  std::int64_t NextDeadline() const noexcept {
    const TimerNode* first = Earliest();
    return first != nullptr ? first->deadline.time_since_epoch().count() : kNoDeadline;
  }

  bool empty() const noexcept { return heap_ == nullptr && run_head_ == nullptr; }

 private:
  // Roots have no `previous` and no `sibling`.
  static TimerNode* Meld(TimerNode* a, TimerNode* b) noexcept {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    if (b->deadline < a->deadline) std::swap(a, b);
    b->previous = a;
    b->sibling = a->child;
    if (a->child != nullptr) a->child->previous = b;
    a->child = b;
    return a;
  }

  // Melds a list of siblings into one heap: pairs left to right, then the
  // pairs right to left.
  static TimerNode* MergePairs(TimerNode* first) noexcept {
    TimerNode* paired = nullptr;  // a stack of pairs, linked through `sibling`
    while (first != nullptr) {
      TimerNode* a = first;
      TimerNode* b = a->sibling;
      a->previous = a->sibling = nullptr;
      if (b == nullptr) {
        a->sibling = paired;
        paired = a;
        break;
      }
      first = b->sibling;
      b->previous = b->sibling = nullptr;
      TimerNode* pair = Meld(a, b);
      pair->sibling = paired;
      paired = pair;
    }
    TimerNode* root = nullptr;
    while (paired != nullptr) {
      TimerNode* next = paired->sibling;
      paired->sibling = nullptr;
      root = Meld(root, paired);
      paired = next;
    }
    return root;
  }

  // Takes `node` out of the heap rooted at `root`; returns the new root.
  static TimerNode* RemoveFromHeap(TimerNode* root, TimerNode& node) noexcept {
    TimerNode* children = std::exchange(node.child, nullptr);
    if (&node == root) return MergePairs(children);
    TimerNode*& link = node.previous->child == &node ? node.previous->child : node.previous->sibling;
    link = node.sibling;
    if (node.sibling != nullptr) node.sibling->previous = node.previous;
    node.previous = node.sibling = nullptr;
    return Meld(root, MergePairs(children));
  }

  TimerNode* heap_ = nullptr;
  TimerNode* run_head_ = nullptr;
  TimerNode* run_tail_ = nullptr;
};

}  // namespace fanout::coro::detail
