#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "fanout/tasks/detail/memory.hpp"
#include "fanout/tasks/export.hpp"

namespace fanout::tasks {

namespace detail {
// Memory for large arrays, such as the per-evaluator state of one big call:
// one of at least kHugePageBytes comes straight from the system, aligned to
// and advised for huge pages where the system has them, and goes back whole
// when freed, so that filling it costs a handful of page faults instead of
// one for every 4 KiB (a call that follows one that freed such memory would
// otherwise fault it all in again); when the system will not map that (an
// aligned run needs a huge page more of address space), it comes from the
// heap. Smaller ones come from the heap, or are carved from the blocks of a
// LargeArrayScope. AllocateLargeBlock throws std::bad_alloc when nothing can
// give the memory.
//
// Where it came from, for FreeLargeBlock.
struct LargeBlockSource {
  CarvedBlock* carved_from = nullptr;  // set when a LargeArrayScope carved it
  bool mapped = false;                 // straight from the system
  bool in_place = false;               // from a LargeArrayScope's room in place
};
FANOUT_TASKS_EXPORT void* AllocateLargeBlock(std::size_t bytes, LargeBlockSource& source);
FANOUT_TASKS_EXPORT void FreeLargeBlock(void* block, std::size_t bytes, LargeBlockSource source) noexcept;
}  // namespace detail

// While a LargeArrayScope lives, the LargeArrays made on its thread from
// 4 KiB up to a huge page are carved, one after another, from blocks that
// they share (detail::CarvedBlock), instead of each coming from the heap:
// for a call that makes several of them. A block is sized for the scope's
// `expected_bytes` (what its arrays are expected to need in all), from
// 64 KiB to a huge page, and is given back once the scope and every array
// carved from it are gone. A scope expecting less than kMinBytes carves
// nothing from blocks of its own.
//
// A scope may also be given room of its caller's (`in_place`): the arrays
// made while it lives, small ones too, are carved from that first, one
// after another, as long as they fit, and give nothing back when destroyed.
// That room must outlive every array carved from it (as members of the
// object the room belongs to do).
//
// Reuse: the process keeps a few freed blocks, under 20 MiB in all (eight
// huge pages and two of each smaller size), for the blocks asked for next,
// since faulting fresh memory in can cost more than the work the arrays are
// for, unmapping it stalls the process's other threads, and a call's blocks
// often go back just after the next call has begun; the rest go back to the
// system. Nothing else is kept, and nothing is kept per thread; a process
// that never made a large call keeps nothing.
//
// Threading: a scope belongs to the thread that made it; the arrays carved
// from it may be destroyed on any thread. Blocks are kept and reused without
// a lock.
class FANOUT_TASKS_EXPORT LargeArrayScope {
 public:
  static constexpr std::size_t kMinBytes = detail::kSmallestBlockBytes;

  explicit LargeArrayScope(std::size_t expected_bytes) noexcept;
  LargeArrayScope(std::size_t expected_bytes, void* in_place, std::size_t in_place_bytes) noexcept;
  ~LargeArrayScope();
  LargeArrayScope(const LargeArrayScope&) = delete;
  LargeArrayScope& operator=(const LargeArrayScope&) = delete;

  // Carves nothing more; as destroying it, for a scope that must outlive
  // the arrays it was made for.
  void End() noexcept;

 private:
  friend void* detail::AllocateLargeBlock(std::size_t bytes, detail::LargeBlockSource& source);
  void* Carve(std::size_t bytes, detail::LargeBlockSource& source) noexcept;

  LargeArrayScope* outer_ = nullptr;
  unsigned char* in_place_ = nullptr;  // what is left of it
  std::size_t in_place_bytes_ = 0;
  detail::CarvedBlock* current_ = nullptr;
  std::size_t block_bytes_ = 0;
  bool carves_blocks_ = false;  // of its own
  bool installed_ = false;      // the thread's current scope
};

// Asks a LargeArray of a trivial T for all-zero elements without writing
// them where the memory is known to be zero: a block straight from the
// system is left untouched, so that its pages cost nothing until used.
struct ZeroFilled {};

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
  // Every element's bytes zero (ZeroFilled); throws std::bad_alloc.
  LargeArray(std::size_t count,
             ZeroFilled) requires(std::is_trivially_default_constructible_v<T>&& std::is_trivially_destructible_v<T>)
      : count_(count) {
    if (count == 0) return;
    void* block = detail::AllocateLargeBlock(count * sizeof(T), source_);
    if (!source_.mapped) std::memset(block, 0, count * sizeof(T));
    elements_ = static_cast<T*>(block);
  }
  explicit LargeArray(std::size_t count) : count_(count) {
    if (count == 0) return;
    void* block = detail::AllocateLargeBlock(count * sizeof(T), source_);
    auto* elements = static_cast<T*>(block);
    std::size_t made = 0;
    try {
      for (; made < count; ++made) ::new (static_cast<void*>(elements + made)) T();
    } catch (...) {
      std::destroy_n(elements, made);
      detail::FreeLargeBlock(block, count * sizeof(T), source_);
      throw;
    }
    elements_ = elements;
  }
  LargeArray(LargeArray&& other) noexcept
      : elements_(std::exchange(other.elements_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        source_(std::exchange(other.source_, {})) {}
  LargeArray& operator=(LargeArray&& other) noexcept {
    if (this != &other) {
      Reset();
      elements_ = std::exchange(other.elements_, nullptr);
      count_ = std::exchange(other.count_, 0);
      source_ = std::exchange(other.source_, {});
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
    detail::FreeLargeBlock(elements_, count_ * sizeof(T), source_);
    elements_ = nullptr;
    count_ = 0;
    source_ = {};
  }

  T* elements_ = nullptr;
  std::size_t count_ = 0;
  detail::LargeBlockSource source_;
};

}  // namespace fanout::tasks
