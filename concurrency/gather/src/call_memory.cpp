#include "call_memory.hpp"

#include <atomic>
#include <new>

#include "fanout/tasks/detail/memory.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

namespace {

using tasks::detail::kCacheLine;

// Sizes are rounded up to granules; blocks of up to kClasses granules are
// kept. The header before each block, a cache line so that the block stays
// aligned, says which size it was made for (0: not to be kept).
constexpr std::size_t kGranule = 512;
constexpr std::size_t kClasses = 32;
constexpr std::size_t kSlotsPerClass = 2;
constexpr std::size_t kHeader = kCacheLine;

struct Header {
  std::size_t granules;
};

struct alignas(kCacheLine) Slots {
  std::atomic<void*> kept[kSlotsPerClass];
};
constinit Slots recycled[kClasses] = {};

}  // namespace

void* TakeCallMemory(std::size_t bytes) {
  const std::size_t granules = (bytes + kGranule - 1) / kGranule;
  if (granules <= kClasses) {
    for (std::atomic<void*>& slot : recycled[granules - 1].kept) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (void* raw = slot.exchange(nullptr, std::memory_order_acquire))
        return static_cast<unsigned char*>(raw) + kHeader;
    }
  }
  const std::size_t kept_granules = granules <= kClasses ? granules : 0;
  void* raw =
      ::operator new (kHeader + (kept_granules != 0 ? kept_granules * kGranule : bytes), std::align_val_t{kCacheLine});
  static_cast<Header*>(raw)->granules = kept_granules;
  return static_cast<unsigned char*>(raw) + kHeader;
}

void GiveBackCallMemory(void* block) noexcept {
  void* raw = static_cast<unsigned char*>(block) - kHeader;
  const std::size_t granules = static_cast<Header*>(raw)->granules;
  if (granules != 0) {
    for (std::atomic<void*>& slot : recycled[granules - 1].kept) {
      void* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, raw, std::memory_order_release, std::memory_order_relaxed)) {
        return;
      }
    }
  }
  ::operator delete (raw, std::align_val_t{kCacheLine});
}

void ReleaseKeptCallMemory() noexcept {
  for (Slots& slots : recycled) {
    for (std::atomic<void*>& slot : slots.kept) {
      if (void* raw = slot.exchange(nullptr, std::memory_order_acquire))
        ::operator delete (raw, std::align_val_t{kCacheLine});
    }
  }
}

}  // namespace internal
}  // namespace gather
}  // namespace fanout
