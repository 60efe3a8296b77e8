#include "fanout/tasks/detail/memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <new>

#include "fanout/tasks/detail/checks.hpp"

namespace fanout::tasks::detail {
namespace {

// Freed blocks kept for the next ones asked for, a few of each size, so
// that under 20 MiB stay mapped for reuse in all. Eight huge pages cover
// the frames and arrays of a call of ten thousand evaluators: with fewer,
// each such call gave some back and mapped others, and unmapping while the
// other workers run makes the kernel flush their address translations,
// which on a virtual machine may wait milliseconds for a processor the
// host has descheduled, while every page fault of the process waits too
// (an evaluator or two of such a call began 5 to 15 ms late, in half the
// calls; with eight, none).
constexpr std::size_t kKeptSizes = 6;  // 64 KiB, doubling, to a huge page
constexpr std::size_t kKeptPerSize[kKeptSizes] = {2, 2, 2, 2, 2, kKeptHugePageBlocks};
constexpr std::size_t kMostKept = *std::max_element(std::begin(kKeptPerSize), std::end(kKeptPerSize));
static_assert(kSmallestBlockBytes << (kKeptSizes - 1) == kHugePageBytes);

std::atomic<void*> kept_blocks[kKeptSizes][kMostKept];

// Picks the smallest size that fits: 100 KiB gives index 1, a 128 KiB block. Map and Unmap index
// the tables with it, so their sizes must not exceed a huge page.
std::size_t SizeIndex(std::size_t bytes) noexcept {
  std::size_t index = 0;
  while ((kSmallestBlockBytes << index) < bytes) ++index;
  return index;
}

}  // namespace

void* MapHugePageAligned(std::size_t bytes) noexcept {
  // One huge page more than asked, so that an aligned run fits inside; the
  // rest goes back at once.
  const std::size_t mapped = bytes + kHugePageBytes;
  void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  // With 2 MiB huge pages, a 2 MiB request mapped at 3 to 7 MiB aligns to 4 MiB; the pieces from 3
  // to 4 and from 6 to 7 are unmapped.
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) munmap(mapping, aligned - start);
  const std::uintptr_t end = aligned + bytes;
  if (start + mapped > end) munmap(reinterpret_cast<void*>(end), start + mapped - end);
  // Only a hint: without huge pages the block is faulted in as usual pages.
  (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

std::size_t CarvedBlock::SizeFor(std::size_t bytes) noexcept {
  return kSmallestBlockBytes << SizeIndex(bytes);
}

CarvedBlock* CarvedBlock::Map(std::size_t bytes) noexcept {
  const std::size_t index = SizeIndex(bytes);
  const std::size_t size = kSmallestBlockBytes << index;
  void* memory = nullptr;
  for (std::size_t i = 0; i < kKeptPerSize[index] && memory == nullptr; ++i) {
    std::atomic<void*>& slot = kept_blocks[index][i];
    // The plain load passes over empty slots without writing to them. The exchange can still yield
    // null if another thread was faster, and then the search goes on.
    if (slot.load(std::memory_order_relaxed) != nullptr) memory = slot.exchange(nullptr, std::memory_order_acquire);
  }
  if (memory == nullptr) {
    if (size == kHugePageBytes) {
      memory = MapHugePageAligned(size);
    } else {
      memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) memory = nullptr;
    }
    if (memory == nullptr) return nullptr;
  }
  return Make(memory, size);
}

CarvedBlock* CarvedBlock::Make(void* memory, std::size_t bytes) noexcept {
  auto* block = new (memory) CarvedBlock;
  // Counting starts after the header, so no piece overlaps it.
  block->used.store(kCarvedHeaderBytes, std::memory_order_relaxed);
  block->bytes = bytes;
  block->references.store(1, std::memory_order_relaxed);
  return block;
}

CarvedBlock* CarvedBlock::Embed(void* memory, std::size_t bytes, void (*free_owner)(void* owner) noexcept,
                                void* owner) noexcept {
  FANOUT_CHECK(reinterpret_cast<std::uintptr_t>(memory) % kCacheLine == 0 && bytes >= kCarvedHeaderBytes);
  CarvedBlock* block = Make(memory, bytes);
  block->free_owner = free_owner;
  block->owner = owner;
  return block;
}

void CarvedBlock::Unmap(CarvedBlock* block) noexcept {
  if (block->free_owner != nullptr) {
    // Both are copied out first, since the header holding them is destroyed before the call and
    // its memory may go with the owner.
    const auto free_owner = block->free_owner;
    void* const owner = block->owner;
    block->~CarvedBlock();
    free_owner(owner);
    return;
  }
  const std::size_t size = block->bytes;
  const std::size_t index = SizeIndex(size);
  block->~CarvedBlock();
  for (std::size_t i = 0; i < kKeptPerSize[index]; ++i) {
    void* empty = nullptr;
    // Release pairs with the acquire in Map, so the next user sees this thread's last writes as
    // finished.
    if (kept_blocks[index][i].compare_exchange_strong(empty, block, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
      return;
    }
  }
  munmap(block, size);
}

}  // namespace fanout::tasks::detail
