#pragma once

// The shared contents behind a value's handle, and the tree that the
// contents a TreeBuilder makes belong to.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fanout/value/value.hpp"

namespace fanout::detail {

struct ValueTree;

// What every node begins with: one word that says who counts its holders.
// A node made alone counts them itself, two for each (so the word is even);
// a node in a tree holds the tree's address with the low bit set, and the
// tree, which lives until the last holder of any of its nodes lets go,
// counts for it. Which of the two a node is never changes, so a relaxed
// read of the word tells.
struct ValueNode {
  static constexpr std::uintptr_t kInTree = 1;
  static constexpr std::uintptr_t kOneHolder = 2;

  std::atomic<std::uintptr_t> owner{kOneHolder};

  ValueTree* tree() const noexcept {
    const std::uintptr_t word = owner.load(std::memory_order_relaxed);
    return (word & kInTree) != 0 ? reinterpret_cast<ValueTree*>(word & ~kInTree) : nullptr;
  }
  void PlaceIn(ValueTree* tree) noexcept {
    owner.store(reinterpret_cast<std::uintptr_t>(tree) | kInTree, std::memory_order_relaxed);
  }
};

// A text's or a big number's bytes. In a tree they follow the node.
struct TextNode : ValueNode {
  std::string_view view;
};

// A text or big number made alone, which owns its bytes.
struct OwnTextNode : TextNode {
  explicit OwnTextNode(std::string text) : owned(std::move(text)) { view = owned; }
  OwnTextNode(const OwnTextNode&) = delete;
  OwnTextNode& operator=(const OwnTextNode&) = delete;
  std::string owned;
};

struct ListNode : ValueNode {
  explicit ListNode(List made) noexcept : list(std::move(made)) {}
  List list;
};

struct MapNode : ValueNode {
  explicit MapNode(Map made) noexcept : map(std::move(made)) {}
  Map map;
};

// One of a tree's blocks; its bytes follow.
struct TreeBlock {
  TreeBlock* next = nullptr;
  std::size_t size = 0;  // in bytes, this header included
  bool mapped = false;   // mapped in huge pages rather than from the heap
};

// The blocks of one tree. The nodes, lists, maps, keys and values inside
// hold no memory of their own: freeing the blocks frees them all.
struct ValueTree {
  std::atomic<std::size_t> references{1};
  TreeBlock* blocks = nullptr;
};

// Whether `digits` is what a big number holds: an optional "-" and decimal
// digits without leading zeros (a lone "0" is fine).
bool IsBigNumberDigits(std::string_view digits) noexcept;

// Frees a tree whose last reference is gone, with every node in it.
void DestroyTree(ValueTree* tree) noexcept;

}  // namespace fanout::detail
