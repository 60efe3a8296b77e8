// BlockOn's loop: a plain thread that waits for a task, and helps run what
// it made runnable itself while it waits.
//
// A small batch (a fan-out of a handful) the calling thread runs alone,
// waking no worker, unless running it takes more than a few tens of
// microseconds: then it wakes one for the rest, as for a big batch. A big
// batch wakes a worker at once, and the calling thread runs it only while
// every worker is parked; the workers take those batches too, and once one
// runs, the calling thread leaves the batches to them, since a third thread
// on the cores would contend with them for every coroutine. A few threads
// can help at once; one more only starts the task and waits, as with `help`
// false.

#include <utility>

#include "runtime_state.hpp"

namespace fanout::coro::detail {

GuestWork* RuntimeState::TakeGuestSlot() noexcept {
  for (GuestWork& guest : guests_) {
    if (!guest.taken.load(std::memory_order_relaxed) && !guest.taken.exchange(true, std::memory_order_acquire)) {
      return &guest;
    }
  }
  return nullptr;
}

void RuntimeState::FreeGuestSlot(GuestWork& guest) noexcept {
  // What this thread made runnable and the task did not wait for goes to
  // the workers. A worker may still be taking from the queue; whatever it
  // did not take is moved here, under the queue's lock.
  RunList left;
  std::size_t count = guest.queue.TakeAll(left);
  guest_queued_.fetch_sub(count, std::memory_order_relaxed);
  count += guest.woken.Count();
  left.Append(guest.woken);
  guest.runs_alone = false;
  guest.taken.store(false, std::memory_order_release);
  if (count != 0) {
    injected_.Append(left, count);
    WakeIfNeeded();
  }
}

void RuntimeState::StopRunningAlone(GuestWork& guest) noexcept {
  guest.runs_alone = false;
  if (guest.queue.size.load(std::memory_order_relaxed) != 0) WakeIfNeeded();
}

void RuntimeState::Help(Runnable& root, tasks::Parker& done, const std::atomic<bool>& finished, bool help) noexcept {
  // The thread-local context is named, not held by reference: with a
  // reference, g++ 12's null check under UndefinedBehaviorSanitizer may
  // branch on flags of a TLS access that the linker rewrites to an lea,
  // and report a store to null that never happens.
  const ThreadContext outer = context;
  GuestWork* const guest = help ? TakeGuestSlot() : nullptr;
  context = ThreadContext{this, kNotAWorker, guest, root.stop, nullptr};
  root.Resume();
  bool unparked = false;
  while (!finished.load(std::memory_order_acquire)) {
    // A small batch it runs alone, until that takes too long: then it wakes
    // a worker and goes on as with a big one. A big batch it runs only while
    // every worker is parked: that covers the time a worker takes to wake.
    // Once a worker runs, a third thread on the cores would contend with the
    // workers for every coroutine it took.
    Runnable* runnable = nullptr;
    // Only while its queue holds work is there anything for a worker to
    // take over, and so a reason to read the clock; the while starts at the
    // first look.
    if (guest != nullptr && guest->runs_alone && guest->queue.size.load(std::memory_order_relaxed) != 0) {
      if (guest->alone_since == kNotTimedYet) {
        guest->alone_since = Now();
      } else if (Now() - guest->alone_since > kHelperRunsAloneFor) {
        StopRunningAlone(*guest);
      }
    }
    if (guest != nullptr && (guest->runs_alone || parked_.load(std::memory_order_relaxed) == worker_count_)) {
      runnable = guest->queue.Pop();
      if (runnable != nullptr) guest_queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    // Then what this thread woke, such as the task itself: it finds the
    // outcomes of what it ran all there.
    if (runnable == nullptr && guest != nullptr) runnable = guest->woken.Pop();
    if (runnable != nullptr) {
      context.stop = runnable->stop;
      runnable->Resume();
    } else {
      // Nothing of its own left to run: workers take the rest, if any.
      if (guest != nullptr && guest->runs_alone) StopRunningAlone(*guest);
      done.Park();  // unparked when the task ends; the workers run the rest
      unparked = true;
    }
  }
  // `done` lives in the caller's frame: return only once the unpark that
  // ended the task has been consumed, so no other thread still touches it.
  if (!unparked) done.Park();
  context = outer;
  if (guest != nullptr) FreeGuestSlot(*guest);
}

void HelpUntil(Runtime& runtime, Runnable& root, tasks::Parker& done, const std::atomic<bool>& finished,
               bool help) noexcept {
  RuntimeAccess::State(runtime).Help(root, done, finished, help);
}

}  // namespace fanout::coro::detail
