#include "fanout/coro/frame_arena.hpp"

#include <new>

namespace fanout::coro {

using tasks::detail::CarvedBlock;

namespace detail {
namespace {

// A chunk is one huge page.
constexpr std::size_t kChunkBytes = tasks::detail::kHugePageBytes;

// Before every frame: the chunk it was cut from, or nullptr for the heap.
// Sixteen bytes, so that the frame keeps the heap's alignment.
struct alignas(16) FrameHeader {
  CarvedBlock* chunk;
};

thread_local FrameArena* current_arena = nullptr;

// Which lane of an arena this thread cuts its frames from.
std::size_t ThreadLane() noexcept {
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t lane = threads.fetch_add(1, std::memory_order_relaxed);
  return lane;
}

}  // namespace

void* AllocateFrame(std::size_t size) noexcept {
  const std::size_t bytes = sizeof(FrameHeader) + (size + 15) / 16 * 16;
  if (FrameArena* arena = current_arena) {
    if (void* frame = arena->Allocate(bytes)) return frame;
  }
  void* memory = ::operator new(bytes, std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* header = static_cast<FrameHeader*>(memory);
  header->chunk = nullptr;
  return header + 1;
}

void FreeFrame(void* frame) noexcept {
  FrameHeader* header = static_cast<FrameHeader*>(frame) - 1;
  if (CarvedBlock* chunk = header->chunk) {
    chunk->Unreference();
  } else {
    ::operator delete(header);
  }
}

}  // namespace detail

FrameArena::~FrameArena() {
  for (CarvedBlock* chunk = chunks_; chunk != nullptr;) {
    CarvedBlock* next = chunk->next;
    chunk->Unreference();
    chunk = next;
  }
}

void* FrameArena::Allocate(std::size_t bytes) noexcept {
  if (embedded_ != nullptr) {
    if (void* piece = embedded_->Carve(bytes)) {
      auto* header = static_cast<detail::FrameHeader*>(piece);
      header->chunk = embedded_;
      return header + 1;
    }
  }
  Use use = use_.load(std::memory_order_relaxed);
  if (use == Use::kUndecided) {
    // Decided once, by the first frame: frames of one call are alike.
    const bool worth_it = bytes < detail::kChunkBytes / 4 && expected_frames_ >= kMinBytes / bytes;
    use_.compare_exchange_strong(use, worth_it ? Use::kArena : Use::kHeap, std::memory_order_relaxed);
    use = use_.load(std::memory_order_relaxed);
  }
  if (use != Use::kArena || bytes >= detail::kChunkBytes / 4) return nullptr;
  Lane& lane = lanes_[detail::ThreadLane() % kLanes];
  CarvedBlock* chunk = lane.current.load(std::memory_order_acquire);
  for (;;) {
    if (chunk != nullptr) {
      if (void* piece = chunk->Carve(bytes)) {
        auto* header = static_cast<detail::FrameHeader*>(piece);
        header->chunk = chunk;
        return header + 1;
      }
    }
    chunk = NewChunk(lane, chunk);
    if (chunk == nullptr) return nullptr;
  }
}

// Replaces `full` as the lane's chunk (unless another thread already did);
// returns the lane's chunk, or nullptr when the system gives no memory.
// The chunk is mapped, and its first page faulted in (which the system
// clears), before the lock: lanes that fill up together get fresh memory
// side by side rather than one after another.
CarvedBlock* FrameArena::NewChunk(Lane& lane, CarvedBlock* full) noexcept {
  if (CarvedBlock* current = lane.current.load(std::memory_order_acquire); current != full) return current;
  CarvedBlock* fresh = CarvedBlock::Map(detail::kChunkBytes);
  std::lock_guard lock(mutex_);
  CarvedBlock* current = lane.current.load(std::memory_order_relaxed);
  if (current != full) {
    if (fresh != nullptr) fresh->Unreference();  // kept for reuse
    return current;
  }
  if (fresh == nullptr) {
    use_.store(Use::kHeap, std::memory_order_relaxed);
    return nullptr;
  }
  fresh->next = chunks_;
  chunks_ = fresh;
  lane.current.store(fresh, std::memory_order_release);
  return fresh;
}

FrameArena::Scope::Scope(FrameArena& arena) noexcept : outer_(detail::current_arena) {
  detail::current_arena = &arena;
}

FrameArena::Scope::~Scope() {
  detail::current_arena = outer_;
}

}  // namespace fanout::coro
