#pragma once

// The memory of a call's state, kept for the next call when it is small: a
// small call's state is a block of a few KiB that would otherwise be asked
// of the heap and given back at every call, and glibc's allocator sweeps
// its fast bins at every request that large (malloc_consolidate), which
// cost a trivial call of three coroutines about a twentieth of its time.
//
// A few freed blocks of each size wait in slots of their own, each taken
// and given with one atomic operation, for whichever thread makes the next
// call; a block that finds no free slot goes back to the heap. Blocks are
// aligned to a cache line. Threading: any threads at once; what the giving
// thread wrote is visible to the taking one (release, acquire). Failures:
// TakeCallMemory throws std::bad_alloc.

#include <cstddef>

namespace fanout {
inline namespace gather {
namespace internal {

void* TakeCallMemory(std::size_t bytes);
void GiveBackCallMemory(void* block) noexcept;
// Gives every block kept for later back to the heap (for tests that count
// what the heap holds).
void ReleaseKeptCallMemory() noexcept;

}  // namespace internal
}  // namespace gather
}  // namespace fanout
