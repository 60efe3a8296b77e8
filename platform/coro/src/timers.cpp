// The runtime's timers: each worker keeps those its coroutines set, in a
// TimerSet of its own behind a lock (timers set from other threads are kept
// apart); what is due goes to the run queue of the worker that fires it.

#include <algorithm>

#include <optional>

#include "runtime_state.hpp"

namespace fanout::coro::detail {

// The earliest deadline of every timer.
std::int64_t RuntimeState::NextDeadline() const noexcept {
  std::int64_t next = outside_timers_.next_deadline.load(std::memory_order_seq_cst);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    next = std::min(next, workers_[i].timers.next_deadline.load(std::memory_order_seq_cst));
  }
  return next;
}

// Moves the coroutines of `slot`'s due timers to worker `index`'s queue;
// true when any timer fired.
bool RuntimeState::FireDue(TimerSlot& slot, std::size_t index, std::int64_t now) noexcept {
  if (slot.next_deadline.load(std::memory_order_acquire) > now) return false;
  RunList due;
  std::size_t count = 0;
  bool fired = false;
  {
    std::lock_guard lock(slot.mutex);
    while (TimerNode* timer = slot.timers.PopDue(now)) {
      timer->MoveTo(TimerNode::State::kFired);
      fired = true;
      if (timer->on_fire != nullptr && !timer->on_fire(*timer)) continue;
      due.Push(timer->runnable);
      ++count;
    }
    slot.next_deadline.store(slot.timers.NextDeadline(), std::memory_order_release);
  }
  if (count == 0) return fired;  // a timer resumed elsewhere still changed the set
  QueueReady(index, due, count);
  return true;
}

// A busy worker fires its own due timers and those set from outside; an idle
// one (`everyone`) fires anyone's, so that the timers of a worker that is
// held up still fire in time.
bool RuntimeState::FireDueTimers(std::size_t index, bool everyone) noexcept {
  const std::int64_t now = Now();
  bool fired = FireDue(workers_[index].timers, index, now);
  fired = FireDue(outside_timers_, index, now) || fired;
  if (everyone) {
    for (std::size_t step = 1; step < worker_count_; ++step) {
      fired = FireDue(workers_[(index + step) % worker_count_].timers, index, now) || fired;
    }
  }
  return fired;
}

// The slot that keeps `timer`: the first to ask chooses the calling worker's
// own, or the outside one.
TimerSlot& RuntimeState::HomeOf(TimerNode& timer) noexcept {
  const ThreadContext& here = context;
  TimerSlot* mine = here.state == this && here.worker != kNotAWorker ? &workers_[here.worker].timers : &outside_timers_;
  void* home = nullptr;
  if (timer.home.compare_exchange_strong(home, mine, std::memory_order_acq_rel)) return *mine;
  return *static_cast<TimerSlot*>(home);
}

bool RuntimeState::AddTimer(TimerNode& timer) noexcept {
  std::optional<OutsideCall> outside;
  if (context.state != this) outside.emplace(outside_calls_);
  if (!started_.load(std::memory_order_acquire)) EnsureStarted();
  TimerSlot& slot = HomeOf(timer);
  bool earliest = false;
  {
    std::lock_guard lock(slot.mutex);
    if (timer.state == TimerNode::State::kCancelled) return false;
    timer.MoveTo(TimerNode::State::kWaiting);
    earliest = slot.timers.Add(timer);
    if (earliest) slot.next_deadline.store(timer.deadline.time_since_epoch().count(), std::memory_order_seq_cst);
  }
  // A parked worker may be waiting for a later deadline: let it look again.
  if (earliest) WakeForTimer();
  return true;
}

bool RuntimeState::CancelTimer(TimerNode& timer) noexcept {
  TimerSlot& slot = HomeOf(timer);
  std::lock_guard lock(slot.mutex);
  switch (timer.state) {
    case TimerNode::State::kIdle: timer.MoveTo(TimerNode::State::kCancelled); return false;
    case TimerNode::State::kWaiting:
      slot.timers.Remove(timer);
      timer.MoveTo(TimerNode::State::kCancelled);
      // A later next deadline only costs a parked worker one early look.
      slot.next_deadline.store(slot.timers.NextDeadline(), std::memory_order_release);
      return true;
    default: return false;
  }
}

bool AddTimer(Runtime& runtime, TimerNode& timer) noexcept {
  return RuntimeAccess::State(runtime).AddTimer(timer);
}

bool CancelTimer(Runtime& runtime, TimerNode& timer) noexcept {
  return RuntimeAccess::State(runtime).CancelTimer(timer);
}

}  // namespace fanout::coro::detail
