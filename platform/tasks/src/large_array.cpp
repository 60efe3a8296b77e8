#include "fanout/tasks/large_array.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

namespace fanout::tasks {
namespace detail {
namespace {

std::size_t RoundUpToBlocks(std::size_t bytes) noexcept {
  return (bytes + kLargeBlockBytes - 1) / kLargeBlockBytes * kLargeBlockBytes;
}

// `bytes` (a whole number of huge pages) starting on a huge-page boundary.
void* MapAligned(std::size_t bytes) noexcept {
  // One huge page more than asked, so that an aligned run fits inside; the
  // rest goes back at once.
  const std::size_t mapped = bytes + kLargeBlockBytes;
  void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (start + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
  if (aligned > start) munmap(mapping, aligned - start);
  const std::uintptr_t end = aligned + bytes;
  if (start + mapped > end) munmap(reinterpret_cast<void*>(end), start + mapped - end);
  // Only a hint: without huge pages the block is faulted in as usual pages.
  (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// Blocks of the sizes that carving and coroutine frames use, kept once
// freed for the next call to reuse: filling a fresh block costs a page fault
// for every page of it (or the kernel clearing a huge page), each time. Each
// size keeps few, so that under 10 MiB stay mapped for reuse.
constexpr std::size_t kSmallestKept = std::size_t{64} << 10;
constexpr std::size_t kKeptSizes = 6;  // 64 KiB, doubling, to a huge page
constexpr std::size_t kKeptPerSize[kKeptSizes] = {2, 2, 2, 2, 2, 3};
constexpr std::size_t kMostKept = *std::max_element(std::begin(kKeptPerSize), std::end(kKeptPerSize));
static_assert(kSmallestKept << (kKeptSizes - 1) == kLargeBlockBytes);

std::atomic<void*> kept_blocks[kKeptSizes][kMostKept];

// The index of the smallest kept size that holds `bytes` (at most a huge
// page).
std::size_t SizeIndex(std::size_t bytes) noexcept {
  std::size_t index = 0;
  while ((kSmallestKept << index) < bytes) ++index;
  return index;
}

// A block of one of the kept sizes; huge-page aligned when a huge page.
void* MapBlock(std::size_t bytes) noexcept {
  const std::size_t index = SizeIndex(bytes);
  for (std::size_t i = 0; i < kKeptPerSize[index]; ++i) {
    std::atomic<void*>& slot = kept_blocks[index][i];
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) return block;
  }
  if (bytes == kLargeBlockBytes) return MapAligned(bytes);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block != MAP_FAILED ? block : nullptr;
}

void UnmapBlock(void* block, std::size_t bytes) noexcept {
  const std::size_t index = SizeIndex(bytes);
  for (std::size_t i = 0; i < kKeptPerSize[index]; ++i) {
    void* empty = nullptr;
    if (kept_blocks[index][i].compare_exchange_strong(empty, block, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
      return;
    }
  }
  munmap(block, bytes);
}

}  // namespace

// A block that arrays are carved from, front to back; it starts with a
// reference held by its scope, and each array carved from it holds one more.
struct SharedBlock {
  std::atomic<std::size_t> references;
  std::size_t used;
  std::size_t bytes;
};

namespace {

constexpr std::size_t kSharedHeader = 64;
// Smaller arrays come from the heap even inside a scope.
constexpr std::size_t kMinCarved = std::size_t{4} << 10;

thread_local LargeArrayScope* current_scope = nullptr;

void Unreference(SharedBlock* shared) noexcept {
  if (shared->references.fetch_sub(1, std::memory_order_acq_rel) == 1) UnmapBlock(shared, shared->bytes);
}

}  // namespace

void* AllocateLargeBlock(std::size_t bytes, SharedBlock*& shared) {
  shared = nullptr;
  if (bytes >= kLargeBlockBytes) {
    if (void* block = MapAligned(RoundUpToBlocks(bytes))) return block;
    throw std::bad_alloc();
  }
  if (current_scope != nullptr && bytes >= kMinCarved) {
    if (void* block = current_scope->Carve(bytes, shared)) return block;
  }
  return ::operator new(bytes);
}

void FreeLargeBlock(void* block, std::size_t bytes, SharedBlock* shared) noexcept {
  if (shared != nullptr) {
    Unreference(shared);
  } else if (bytes >= kLargeBlockBytes) {
    munmap(block, RoundUpToBlocks(bytes));
  } else {
    ::operator delete(block);
  }
}

void* MapHugePageBlock() noexcept {
  return MapBlock(kLargeBlockBytes);
}

void UnmapHugePageBlock(void* block) noexcept {
  UnmapBlock(block, kLargeBlockBytes);
}

}  // namespace detail

LargeArrayScope::LargeArrayScope(std::size_t expected_bytes) noexcept : active_(expected_bytes >= kMinBytes) {
  if (!active_) return;
  const std::size_t wanted = std::min(expected_bytes + detail::kSharedHeader, detail::kLargeBlockBytes);
  block_bytes_ = detail::kSmallestKept << detail::SizeIndex(wanted);
  outer_ = detail::current_scope;
  detail::current_scope = this;
}

LargeArrayScope::~LargeArrayScope() {
  End();
}

void LargeArrayScope::End() noexcept {
  if (!active_) return;
  active_ = false;
  detail::current_scope = outer_;
  if (current_ != nullptr) detail::Unreference(std::exchange(current_, nullptr));
}

void* LargeArrayScope::Carve(std::size_t bytes, detail::SharedBlock*& shared) noexcept {
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded > block_bytes_ - detail::kSharedHeader) return nullptr;
  if (current_ == nullptr || current_->used + rounded > current_->bytes) {
    void* memory = detail::MapBlock(block_bytes_);
    if (memory == nullptr) return nullptr;
    if (current_ != nullptr) detail::Unreference(current_);
    current_ = new (memory) detail::SharedBlock{{1}, detail::kSharedHeader, block_bytes_};
  }
  void* block = reinterpret_cast<unsigned char*>(current_) + current_->used;
  current_->used += rounded;
  current_->references.fetch_add(1, std::memory_order_relaxed);
  shared = current_;
  return block;
}

}  // namespace fanout::tasks
