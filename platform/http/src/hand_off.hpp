#pragma once

// Runs one at a time without making a thread wait for another: a thread that
// finds a run in progress hands its runnable to the running thread and goes
// back to its own work; the running thread takes what was handed to it
// before its run ends.
//
// A burst of readiness for one shard's sockets (responses that arrive
// together) would otherwise put every worker but one to sleep on the
// shard's lock, and wake each again in turn, for work that takes
// microseconds.
//
// One word holds it all: zero when no run is in progress; else the busy bit
// and the runnables handed over since the run last looked (a stack, linked
// through their `next`, free while they wait here).
//
// Threading: Enter from any thread; Next only by the thread whose Enter
// returned true, until Next returns nullptr (the run is over, and the next
// Enter starts another).

#include <atomic>
#include <cstdint>

#include "fanout/coro/detail/runnable.hpp"
#include "fanout/tasks/detail/checks.hpp"

namespace fanout::http::detail {

class HandOff {
 public:
  HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // True: no run was in progress, and the caller now runs `runnable` and
  // whatever Next returns. False: `runnable` was handed to the run in
  // progress.
  bool Enter(coro::detail::Runnable& runnable) noexcept {
    std::uintptr_t current = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (current == 0) {
        if (word_.compare_exchange_weak(current, kBusy, std::memory_order_acquire, std::memory_order_relaxed))
          return true;
        continue;
      }
      runnable.next = reinterpret_cast<coro::detail::Runnable*>(current & ~kBusy);
      const auto pushed = reinterpret_cast<std::uintptr_t>(&runnable) | kBusy;
      if (word_.compare_exchange_weak(current, pushed, std::memory_order_release, std::memory_order_relaxed))
        return false;
    }
  }

  // For the running thread: what was handed over since it last looked,
  // oldest first and linked through `next`; or nullptr, and the run is over.
  coro::detail::Runnable* Next() noexcept {
    std::uintptr_t current = word_.load(std::memory_order_acquire);
    for (;;) {
      FANOUT_CHECK(current & kBusy);
      if (current == kBusy) {
        if (word_.compare_exchange_weak(current, 0, std::memory_order_release, std::memory_order_acquire))
          return nullptr;
        continue;
      }
      if (word_.compare_exchange_weak(current, kBusy, std::memory_order_acquire, std::memory_order_acquire)) break;
    }
    // Newest first as pushed: turned round, so that what waited longest runs first.
    coro::detail::Runnable* oldest_first = nullptr;
    for (auto* node = reinterpret_cast<coro::detail::Runnable*>(current & ~kBusy); node != nullptr;) {
      coro::detail::Runnable* const following = node->next;
      node->next = oldest_first;
      oldest_first = node;
      node = following;
    }
    return oldest_first;
  }

 private:
  static constexpr std::uintptr_t kBusy = 1;  // runnables are aligned: the low bit is free
  std::atomic<std::uintptr_t> word_{0};
};

}  // namespace fanout::http::detail
