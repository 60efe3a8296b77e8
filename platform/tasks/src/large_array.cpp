/*
 * Serves array memory from an in-place buffer, a carved block shared by several arrays, a mapping
 * of its own, or the heap. Requests below a huge page first ask the calling thread's innermost
 * scope, found through a thread-local pointer. The source filled in at allocation must come back
 * with the same byte count on release, because it decides how the memory is freed.
 */
#include "fanout/tasks/large_array.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

namespace fanout::tasks {
namespace detail {
namespace {

std::size_t RoundUpToHugePages(std::size_t bytes) noexcept {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

// Smaller arrays come from the heap even inside a scope.
constexpr std::size_t kMinCarved = std::size_t{4} << 10;

thread_local LargeArrayScope* current_scope = nullptr;

}  // namespace

void* AllocateLargeBlock(std::size_t bytes, LargeBlockSource& source) {
  source = LargeBlockSource();
  if (bytes >= kHugePageBytes) {
    // If the mapping fails, control falls through to operator new with mapped still false, so the
    // release matches.
    if (void* block = MapHugePageAligned(RoundUpToHugePages(bytes))) {
      source.mapped = true;
      return block;
    }
  } else if (current_scope != nullptr) {
    if (void* block = current_scope->Carve(bytes, source)) return block;
  }
  return ::operator new(bytes);
}

void FreeLargeBlock(void* block, std::size_t bytes, LargeBlockSource source) noexcept {
  if (source.in_place) return;
  if (source.carved_from != nullptr) {
    source.carved_from->Unreference();
  } else if (source.mapped) {
    munmap(block, RoundUpToHugePages(bytes));
  } else {
    ::operator delete(block);
  }
}

}  // namespace detail

LargeArrayScope::LargeArrayScope(std::size_t expected_bytes) noexcept : LargeArrayScope(expected_bytes, nullptr, 0) {}

LargeArrayScope::LargeArrayScope(std::size_t expected_bytes, void* in_place, std::size_t in_place_bytes) noexcept
    : in_place_(static_cast<unsigned char*>(in_place)),
      in_place_bytes_(in_place_bytes),
      carves_blocks_(expected_bytes >= kMinBytes) {
  if (carves_blocks_) {
    block_bytes_ =
        detail::CarvedBlock::SizeFor(std::min(expected_bytes + detail::kCarvedHeaderBytes, detail::kHugePageBytes));
  }
  if (!carves_blocks_ && in_place_bytes_ == 0) return;
  installed_ = true;
  outer_ = detail::current_scope;
  detail::current_scope = this;
}

LargeArrayScope::~LargeArrayScope() {
  End();
}

void LargeArrayScope::End() noexcept {
  if (!installed_) return;
  installed_ = false;
  carves_blocks_ = false;
  in_place_ = nullptr;
  in_place_bytes_ = 0;
  // Scopes nest like a stack: each must end on the thread that made it, after the scopes opened
  // inside it.
  detail::current_scope = outer_;
  // Drops the scope's own reference; carved arrays give theirs back in FreeLargeBlock.
  if (current_ != nullptr) std::exchange(current_, nullptr)->Unreference();
}

void* LargeArrayScope::Carve(std::size_t bytes, detail::LargeBlockSource& source) noexcept {
  const std::size_t rounded = (bytes + detail::kCacheLine - 1) / detail::kCacheLine * detail::kCacheLine;
  if (rounded <= in_place_bytes_) {
    void* piece = in_place_;
    in_place_ += rounded;
    in_place_bytes_ -= rounded;
    source.in_place = true;
    return piece;
  }
  // The last test turns away whatever an empty block could not hold beside its header, so carving
  // from a fresh block below has room.
  if (!carves_blocks_ || bytes < detail::kMinCarved || rounded > block_bytes_ - detail::kCarvedHeaderBytes) {
    return nullptr;
  }
  void* piece = current_ != nullptr ? current_->Carve(rounded) : nullptr;
  if (piece == nullptr) {
    detail::CarvedBlock* fresh = detail::CarvedBlock::Map(block_bytes_);
    if (fresh == nullptr) return nullptr;
    // Released only once the new block exists, so a failed mapping leaves the current one usable
    // for smaller requests.
    if (current_ != nullptr) current_->Unreference();
    current_ = fresh;
    piece = current_->Carve(rounded);
  }
  source.carved_from = current_;
  return piece;
}

}  // namespace fanout::tasks
