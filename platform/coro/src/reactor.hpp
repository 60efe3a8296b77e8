#pragma once

// The runtime's reactor: one epoll instance that every file descriptor of
// an AsyncFd is registered with (edge-triggered, for reading and writing at
// once), and an eventfd that wakes whoever waits in it.
//
// Who waits in it: at most one parked worker at a time (TryBeginPoll), with
// the earliest timer as its timeout, in place of its futex; the other
// parked workers keep their futexes. A busy worker polls it without waiting
// every few coroutines when nobody waits in it, so that readiness is not
// left behind busy workers; a worker that parks while such a poll is under
// way is handed the poll when it ends (WantPoll), so that the reactor is
// not left unwatched until the busy worker's next look.
//
// Each registration has a PollDescriptor, which holds for each direction
// one word: at rest 0 or kReady (an edge came that nobody has consumed);
// while a coroutine waits, its ReadinessAwaiter's address; while an awaiter
// arms itself, kArming with what came meanwhile (kReady, kStopped,
// kTimedOut). Whoever replaces an awaiter's address with flags resumes it:
// exactly one of the poller, the stop callback and the deadline timer.
//
// Descriptors are never given back to the allocator, only reused, so an
// event that epoll returned for a registration that has since ended names
// live memory; it only makes the next user of that descriptor look once
// for nothing, which every user of readiness must tolerate.
//
// Lifecycle: opened on first registration, so a runtime that never waits on
// a descriptor has none (and works where epoll is refused). Closed when the
// runtime's state goes; in a forked child, the parent's instance is closed
// (only this copy, which is ours) and the next registration opens a new
// one; registrations from before the fork are forgotten.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "fanout/coro/async_fd.hpp"
#include "run_queue.hpp"

namespace fanout::coro::detail {

inline constexpr std::uintptr_t kReadinessReady = 1;
inline constexpr std::uintptr_t kReadinessArming = 2;
inline constexpr std::uintptr_t kReadinessStopped = 4;
inline constexpr std::uintptr_t kReadinessTimedOut = 8;
inline constexpr std::uintptr_t kReadinessFlags = 15;

struct PollDescriptor {
  std::atomic<std::uintptr_t> words[2] = {0, 0};  // reading, writing
  int fd = -1;
  std::uint64_t epoch = 0;
  PollDescriptor* next_free = nullptr;
};

struct ReadinessAccess {
  static Runnable& RunnableOf(std::uintptr_t awaiter) noexcept {
    return *reinterpret_cast<ReadinessWaiter*>(awaiter)->runnable;
  }
};

class Reactor {
 public:
  Reactor() = default;
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  bool active() const noexcept { return active_.load(std::memory_order_acquire); }
  std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
  bool HasRegistrations() const noexcept { return registered_.load(std::memory_order_relaxed) != 0; }

  // Registers `fd`; throws std::system_error (epoll refused, out of file
  // descriptors, `fd` not pollable) or std::bad_alloc.
  PollDescriptor& Register(int fd);
  // `still_open` false: the owner closed the descriptor already, so its
  // number may name another file now, which must be left alone (closing
  // took the registration out of the epoll instance).
  void Deregister(PollDescriptor& descriptor, bool still_open = true) noexcept;

  // Only one thread polls at a time.
  bool TryBeginPoll() noexcept;
  void EndPoll() noexcept { polling_.store(false, std::memory_order_seq_cst); }
  bool polling() const noexcept { return polling_.load(std::memory_order_seq_cst); }
  // A parking worker that found the poll taken says so before it looks
  // once more and waits on its futex; whoever ends a poll that did not wait
  // then takes the wish (true once) and has a parked worker take the poll.
  // One of the two sees the other (both sequentially consistent).
  void WantPoll() noexcept { poll_wanted_.store(true, std::memory_order_seq_cst); }
  bool TakePollWanted() noexcept { return poll_wanted_.exchange(false, std::memory_order_seq_cst); }

  // Waits (between TryBeginPoll and EndPoll) until an event, an interrupt or
  // `deadline` (nanoseconds of the steady clock, kNoDeadline for none; one
  // that has passed does not wait), and adds the coroutines made ready to
  // `ready`; returns how many.
  std::size_t Poll(std::int64_t deadline, RunList& ready) noexcept;
  // Makes a Poll under way, or the next one, return.
  void Interrupt() noexcept;

  void LockForFork() noexcept { mutex_.lock(); }
  void UnlockForFork() noexcept { mutex_.unlock(); }
  // In the child, with the lock held since before the fork (UnlockForFork
  // follows).
  void ForgetAfterFork() noexcept;

 private:
  void Open();
  PollDescriptor& Allocate();
  // Back on the free list, unless a fork has forgotten it since.
  void Free(PollDescriptor& descriptor) noexcept;

  std::mutex mutex_;  // opening, the descriptors' free list (no system call under it)
  std::atomic<bool> active_{false};
  std::atomic<std::uint64_t> epoch_{1};
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> polling_{false};
  std::atomic<bool> poll_wanted_{false};
  std::atomic<bool> interrupt_pending_{false};
  std::atomic<std::size_t> registered_{0};
  std::atomic<std::size_t> published_{0};  // descriptors handed to epoll, ever
  std::vector<std::unique_ptr<PollDescriptor[]>> chunks_;
  PollDescriptor* free_ = nullptr;
};

}  // namespace fanout::coro::detail
