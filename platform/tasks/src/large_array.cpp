#include "fanout/tasks/large_array.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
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

}  // namespace

// A huge page that arrays are carved from, front to back; it starts with a
// reference held by its scope, and each array carved from it holds one more.
struct SharedBlock {
  std::atomic<std::size_t> references;
  std::size_t used;
};

namespace {

constexpr std::size_t kSharedHeader = 64;
// Smaller arrays come from the heap even inside a scope.
constexpr std::size_t kMinCarved = std::size_t{64} << 10;

thread_local LargeArrayScope* current_scope = nullptr;

void Unreference(SharedBlock* shared) noexcept {
  if (shared->references.fetch_sub(1, std::memory_order_acq_rel) == 1) munmap(shared, kLargeBlockBytes);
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
  return MapAligned(kLargeBlockBytes);
}

void UnmapHugePageBlock(void* block) noexcept {
  munmap(block, kLargeBlockBytes);
}

}  // namespace detail

LargeArrayScope::LargeArrayScope(std::size_t expected_bytes) noexcept : active_(expected_bytes >= kMinBytes) {
  if (!active_) return;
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
  if (current_ == nullptr || current_->used + rounded > detail::kLargeBlockBytes) {
    void* memory = detail::MapAligned(detail::kLargeBlockBytes);
    if (memory == nullptr) return nullptr;
    if (current_ != nullptr) detail::Unreference(current_);
    current_ = new (memory) detail::SharedBlock{{1}, detail::kSharedHeader};
  }
  void* block = reinterpret_cast<unsigned char*>(current_) + current_->used;
  current_->used += rounded;
  current_->references.fetch_add(1, std::memory_order_relaxed);
  shared = current_;
  return block;
}

}  // namespace fanout::tasks
