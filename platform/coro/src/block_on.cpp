// BlockOn's loop: a plain thread that waits for a task, and helps run what
// it made runnable itself while it waits.

#include <utility>

#include "runtime_state.hpp"

namespace fanout::coro::detail {

void RuntimeState::AddGuest(GuestWork& guest) noexcept {
  std::lock_guard lock(guests_mutex_);
  guest.previous = nullptr;
  guest.next = guests_;
  if (guests_ != nullptr) guests_->previous = &guest;
  guests_ = &guest;
  guest_count_.fetch_add(1, std::memory_order_seq_cst);
}

void RuntimeState::RemoveGuest(GuestWork& guest) noexcept {
  std::lock_guard lock(guests_mutex_);
  (guest.previous != nullptr ? guest.previous->next : guests_) = guest.next;
  if (guest.next != nullptr) guest.next->previous = guest.previous;
  guest.previous = guest.next = nullptr;
  guest_count_.fetch_sub(1, std::memory_order_relaxed);
}

void RuntimeState::Help(Runnable& root, tasks::Parker& done, const std::atomic<bool>& finished, bool help) noexcept {
  ThreadContext& here = context;
  const ThreadContext outer = here;
  GuestWork guest;
  if (help) AddGuest(guest);
  here = ThreadContext{this, kNotAWorker, help ? &guest : nullptr, root.stop, nullptr};
  root.Resume();
  bool unparked = false;
  while (!finished.load(std::memory_order_acquire)) {
    // Its own batches are run here only while every worker is parked: that
    // covers the time a worker takes to wake, in which a small call is over.
    // Once a worker runs, a third thread on the cores would contend with the
    // workers for every coroutine it took.
    Runnable* runnable = nullptr;
    if (help && parked_.load(std::memory_order_relaxed) == worker_count_) runnable = guest.queue.Pop();
    // Then what this thread woke, such as the task itself: it finds the
    // outcomes of what it ran all there.
    if (runnable == nullptr) runnable = guest.woken.Pop();
    if (runnable != nullptr) {
      here.stop = runnable->stop;
      runnable->Resume();
    } else {
      done.Park();  // unparked when the task ends; the workers run the rest
      unparked = true;
    }
  }
  // `done` lives in the caller's frame: return only once the unpark that
  // ended the task has been consumed, so no other thread still touches it.
  if (!unparked) done.Park();
  here = outer;
  if (!help) return;
  // What this thread made runnable and the task did not wait for goes to
  // the workers; once out of the list, no worker touches its queue.
  RemoveGuest(guest);
  RunList left;
  std::size_t count = guest.queue.TakeAll(left);
  count += guest.woken.Count();
  left.Append(guest.woken);
  if (count != 0) {
    injected_.Append(left, count);
    WakeIfNeeded();
  }
}

void HelpUntil(Runtime& runtime, Runnable& root, tasks::Parker& done, const std::atomic<bool>& finished,
               bool help) noexcept {
  RuntimeAccess::State(runtime).Help(root, done, finished, help);
}

}  // namespace fanout::coro::detail
