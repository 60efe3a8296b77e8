#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "fanout/tasks/export.hpp"

namespace fanout::tasks {

// Parks one thread until another thread unparks it, at the cost of a futex
// wait; an Unpark that comes first makes the next Park return at once.
//
// Threading: one thread parks, any number may unpark. Memory ordering: an
// unpark is a release and a return from Park an acquire, so what the
// unparker wrote before is visible after. Failures: none; nothing allocates.
// A Parker must outlive every Unpark call made on it.
class FANOUT_TASKS_EXPORT Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Waits until unparked, then consumes the unpark.
  void Park() noexcept;
  // As Park, but gives up after `timeout`: returns false if no unpark came.
  // nanoseconds::max() waits without limit.
  bool ParkFor(std::chrono::nanoseconds timeout) noexcept;
  void Unpark() noexcept;

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kNotified = 1;
  static constexpr std::uint32_t kSleeping = 2;

  bool Wait(const std::chrono::nanoseconds* timeout) noexcept;

  std::atomic<std::uint32_t> state_{kEmpty};
};

}  // namespace fanout::tasks
