#include "fanout/tasks/large_array.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace fanout::tasks::detail {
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

void* AllocateLargeBlock(std::size_t bytes) {
  if (bytes >= kLargeBlockBytes) {
    if (void* block = MapAligned(RoundUpToBlocks(bytes))) return block;
    throw std::bad_alloc();
  }
  return ::operator new(bytes);
}

void FreeLargeBlock(void* block, std::size_t bytes) noexcept {
  if (bytes >= kLargeBlockBytes) {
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

}  // namespace fanout::tasks::detail
