#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "fanout/coro/export.hpp"
#include "fanout/tasks/detail/memory.hpp"

namespace fanout::coro {

namespace detail {

// Where every Task frame comes from: the thread's current FrameArena, if it
// has one and takes the frame, else the heap (operator new, nothrow).
// nullptr when out of memory.
FANOUT_CORO_EXPORT void* AllocateFrame(std::size_t size) noexcept;
FANOUT_CORO_EXPORT void FreeFrame(void* frame) noexcept;
}  // namespace detail

// Memory for the frames of many tasks made together, such as the evaluators
// of one large fan-out. Each frame made in the heap costs a fresh page fault
// for every few frames whenever the heap has handed its memory back to the
// system, as it does after every large call; an arena instead takes the
// frames from a few large chunks, asked of the system as huge pages where it
// has them (tasks::detail::CarvedBlock), and given back whole (a few are
// kept for the next arena, as for tasks::LargeArrayScope).
//
// Lifecycle: an arena is used only when `expected_frames` frames of the size
// of the first one asked for would fill at least kMinBytes; otherwise every
// frame comes from the heap as before. A chunk is given back once
// the arena is destroyed and every frame in it has been destroyed, whichever
// comes last, so a frame may outlive its arena. Memory is not reused within
// an arena: use one for tasks that are all pending at about the same time.
//
// An arena may also be given a block embedded in memory of its caller's
// (tasks::detail::CarvedBlock::Embed), such as the state of a small call:
// frames, of any size, are cut from that first while they fit, and each
// holds a reference to it, so that memory stays until they are gone.
//
// Threading: frames may be made through one arena from any number of threads
// at once, and destroyed on any thread. Memory ordering: a frame's memory is
// given back only after its destruction, on whatever thread, happened (the
// chunk's count of live frames is acquire/release).
//
// Failures: nothing here throws. When the system refuses a chunk, frames
// come from the heap; when that fails too, the frame cannot be made (the
// task comes back empty, as any task whose frame cannot be allocated).
class FANOUT_CORO_EXPORT FrameArena {
 public:
  static constexpr std::size_t kMinBytes = std::size_t{1} << 20;

  explicit FrameArena(std::size_t expected_frames, tasks::detail::CarvedBlock* embedded = nullptr) noexcept
      : expected_frames_(expected_frames), embedded_(embedded) {}
  ~FrameArena();
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;

  // While a Scope lives, the Task frames made on its thread come from
  // `arena`; scopes nest.
  class FANOUT_CORO_EXPORT Scope {
   public:
    explicit Scope(FrameArena& arena) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    FrameArena* outer_;
  };

 private:
  friend void* detail::AllocateFrame(std::size_t size) noexcept;

  enum class Use : unsigned char { kUndecided, kArena, kHeap };

  // Threads cut frames from chunks of their own (as far as there are lanes),
  // so that they do not contend for one chunk's counters.
  static constexpr std::size_t kLanes = 4;
  struct alignas(tasks::detail::kCacheLine) Lane {
    std::atomic<tasks::detail::CarvedBlock*> current{nullptr};
  };

  // A frame of `bytes`, header included, or nullptr to take it from the heap.
  void* Allocate(std::size_t bytes) noexcept;
  tasks::detail::CarvedBlock* NewChunk(Lane& lane, tasks::detail::CarvedBlock* full) noexcept;

  const std::size_t expected_frames_;
  tasks::detail::CarvedBlock* const embedded_;
  std::atomic<Use> use_{Use::kUndecided};
  Lane lanes_[kLanes];
  std::mutex mutex_;  // guards `chunks_` and the change of a lane's chunk
  tasks::detail::CarvedBlock* chunks_ = nullptr;
};

}  // namespace fanout::coro
