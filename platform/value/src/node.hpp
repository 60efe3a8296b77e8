#pragma once

// The shared contents behind a value's handle, and the tree that the
// contents a TreeBuilder makes belong to.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fanout/value/value.hpp"

namespace fanout::detail {

struct ValueTree;

// What every node begins with. A node made alone counts its holders itself;
// a node in a tree leaves the counting to the tree, which lives until the
// last holder of any of its nodes lets go.
struct ValueNode {
  ValueTree* tree = nullptr;
  std::atomic<std::size_t> references{1};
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
};

// The blocks of one tree and what must be freed with them. The nodes, lists,
// maps and values inside hold no memory of their own, except map keys too
// long to be kept inside their string, listed here.
struct ValueTree {
  std::atomic<std::size_t> references{1};
  TreeBlock* blocks = nullptr;
  std::vector<std::string*> heap_keys;
};

// Whether `digits` is what a big number holds: an optional "-" and decimal
// digits without leading zeros (a lone "0" is fine).
bool IsBigNumberDigits(std::string_view digits) noexcept;

// Frees a tree whose last reference is gone, with every node in it.
void DestroyTree(ValueTree* tree) noexcept;

}  // namespace fanout::detail
