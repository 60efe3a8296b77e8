#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

#include "fanout/tasks/large_array.hpp"

namespace fanout::tasks {

// A fixed-capacity first-in first-out ring of items: the storage of the
// bounded queues. Every slot is allocated when the ring is made (the only
// step that allocates or throws: std::invalid_argument for a capacity of
// zero, std::bad_alloc), as a LargeArray, so that the rings made inside a
// LargeArrayScope are carved from its blocks; pushing and popping then
// allocate nothing.
// Not synchronised: its owner locks around it.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("BoundedQueue capacity must be at least 1");
    slots_ = LargeArray<std::optional<T>>(capacity);
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool full() const noexcept { return count_ == capacity_; }

  // Only when not full.
  void Push(T&& item) {
    std::size_t tail = head_ + count_;
    if (tail >= capacity_) tail -= capacity_;
    slots_[tail].emplace(std::move(item));
    ++count_;
  }

  // Only when not empty.
  T Pop() {
    std::optional<T>& slot = slots_[head_];
    T item = std::move(*slot);
    slot.reset();
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --count_;
    return item;
  }

 private:
  const std::size_t capacity_;
  LargeArray<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace fanout::tasks
