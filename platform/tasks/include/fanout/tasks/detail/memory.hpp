#pragma once

// The library's memory from the system, for its own layers: the sizes it is
// laid out by, and blocks that pieces are carved from.
//
// A CarvedBlock is a block of one of a few sizes, from 64 KiB to a huge
// page, taken straight from the system (a huge page aligned to its size and
// advised for huge pages where the system has them), or one embedded in
// memory that its caller owns (Embed), such as the tail of an object whose
// parts are carved from it. Pieces are carved from
// it front to back, by any number of threads at once; it starts with one
// reference, held by whoever carves from it, and each piece holds one more.
// Once every reference is given back, on whatever thread, the block goes
// back: to a small cache of freed blocks that the next blocks asked for come
// from (faulting fresh memory in can cost more than the work it is for), or
// to the system when the cache is full. The cache is bounded and the same
// for the whole process; nothing is kept per thread.
//
// Memory ordering: giving a reference back is a release and the last one an
// acquire, so every use of a piece happens before its block is reused.
// Failures: nothing throws; Map returns nullptr when the system refuses.

#include <atomic>
#include <cstddef>

#include "fanout/tasks/export.hpp"

namespace fanout::tasks::detail {

// What shared counters are kept apart by, so that threads writing one do not
// move the lines of another.
inline constexpr std::size_t kCacheLine = 64;
// Put between two members, keeps them on different cache lines without
// making the enclosing type over-aligned: a type that holds one may live in
// a coroutine frame, which is aligned only as the heap aligns (16 bytes).
struct CacheLinePad {
  unsigned char bytes[kCacheLine];
};

// The size of a huge page on x86-64, and of the largest carved block.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// The smallest carved block.
inline constexpr std::size_t kSmallestBlockBytes = std::size_t{64} << 10;
// How many freed blocks of a huge page the process keeps for reuse.
inline constexpr std::size_t kKeptHugePageBlocks = 8;

struct FANOUT_TASKS_EXPORT CarvedBlock {
  // Bytes carved so far, header included; past the end once full.
  std::atomic<std::size_t> used;
  std::size_t bytes;
  CarvedBlock* next = nullptr;  // for whoever carves from it to list its blocks
  // For an embedded block: what frees the memory it is embedded in.
  void (*free_owner)(void* owner) noexcept = nullptr;
  void* owner = nullptr;
  // Apart from `used`: pieces given back on other threads touch only this.
  alignas(kCacheLine) std::atomic<std::size_t> references;

  // A block of at least `bytes` (at most kHugePageBytes), rounded up to one
  // of the carved sizes; nullptr when the system has no memory.
  static CarvedBlock* Map(std::size_t bytes) noexcept;
  // A block made in `memory` (`bytes` of it, from a cache line boundary)
  // inside memory the caller owns (from `owner`), which the block frees
  // with `free_owner(owner)` once the caller's reference, which the block
  // starts with, and every piece's have been given back: a piece may
  // outlive what the caller used the rest of that memory for.
  static CarvedBlock* Embed(void* memory, std::size_t bytes, void (*free_owner)(void* owner) noexcept,
                            void* owner) noexcept;
  // The smallest carved size that holds `bytes` (at most kHugePageBytes).
  static std::size_t SizeFor(std::size_t bytes) noexcept;

  // A piece of `piece_bytes` (a multiple of 16, so pieces keep the heap's
  // alignment; a multiple of kCacheLine keeps that too) holding one
  // reference; nullptr, and nothing carved, when it does not fit.
  void* Carve(std::size_t piece_bytes) noexcept {
    const std::size_t at = used.fetch_add(piece_bytes, std::memory_order_relaxed);
    if (at + piece_bytes > bytes) return nullptr;
    references.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<unsigned char*>(this) + at;
  }
  // Gives one reference back; the last one gives the block back (for an
  // embedded one, the memory it is embedded in).
  void Unreference() noexcept {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) Unmap(this);
  }

 private:
  static CarvedBlock* Make(void* memory, std::size_t bytes) noexcept;
  static void Unmap(CarvedBlock* block) noexcept;
};

// `bytes` (a whole number of huge pages) starting on a huge-page boundary,
// straight from the system and not kept when freed (munmap); nullptr when
// the system has no memory.
FANOUT_TASKS_EXPORT void* MapHugePageAligned(std::size_t bytes) noexcept;

// Where pieces start in a block: past its header, on a cache line.
inline constexpr std::size_t kCarvedHeaderBytes = sizeof(CarvedBlock);
static_assert(kCarvedHeaderBytes % kCacheLine == 0);

}  // namespace fanout::tasks::detail
