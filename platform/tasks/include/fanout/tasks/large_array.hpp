#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "fanout/tasks/export.hpp"

namespace fanout::tasks {

namespace detail {
// Memory for large arrays, such as the per-evaluator state of one big call:
// a block of at least kLargeBlockBytes comes straight from the system,
// aligned to and advised for huge pages where the system has them, and goes
// back whole when freed, so that filling it costs a handful of page faults
// instead of one for every 4 KiB (a call that follows one that freed such
// memory would otherwise fault it all in again). Smaller blocks come from
// the heap. AllocateLargeBlock throws std::bad_alloc when neither can give
// the memory.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;
FANOUT_TASKS_EXPORT void* AllocateLargeBlock(std::size_t bytes);
FANOUT_TASKS_EXPORT void FreeLargeBlock(void* block, std::size_t bytes) noexcept;
// The same for a block that must start on a huge-page boundary and be
// exactly kLargeBlockBytes long; nullptr when the system has no memory.
FANOUT_TASKS_EXPORT void* MapHugePageBlock() noexcept;
FANOUT_TASKS_EXPORT void UnmapHugePageBlock(void* block) noexcept;
}  // namespace detail

// A fixed number of value-initialised T, in memory from AllocateLargeBlock;
// what std::make_unique<T[]>(count) gives, for arrays that may be large.
//
// Lifecycle: the elements are made in order when the array is, and destroyed
// with it. Threading: as for a plain array. Failures: making one throws
// std::bad_alloc, or what making a T throws (the elements made so far are
// destroyed and the memory given back).
template <typename T>
class LargeArray {
 public:
  LargeArray() noexcept = default;
  explicit LargeArray(std::size_t count) : count_(count) {
    if (count == 0) return;
    void* block = detail::AllocateLargeBlock(count * sizeof(T));
    auto* elements = static_cast<T*>(block);
    std::size_t made = 0;
    try {
      for (; made < count; ++made) ::new (static_cast<void*>(elements + made)) T();
    } catch (...) {
      std::destroy_n(elements, made);
      detail::FreeLargeBlock(block, count * sizeof(T));
      throw;
    }
    elements_ = elements;
  }
  LargeArray(LargeArray&& other) noexcept
      : elements_(std::exchange(other.elements_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  LargeArray& operator=(LargeArray&& other) noexcept {
    if (this != &other) {
      Reset();
      elements_ = std::exchange(other.elements_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~LargeArray() { Reset(); }

  std::size_t size() const noexcept { return count_; }
  T& operator[](std::size_t index) noexcept { return elements_[index]; }
  const T& operator[](std::size_t index) const noexcept { return elements_[index]; }

 private:
  void Reset() noexcept {
    if (elements_ == nullptr) return;
    std::destroy_n(elements_, count_);
    detail::FreeLargeBlock(elements_, count_ * sizeof(T));
    elements_ = nullptr;
    count_ = 0;
  }

  T* elements_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace fanout::tasks
