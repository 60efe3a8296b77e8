/*
 * Builds a value bottom-up in blocks that are freed together. Text, BigNumber, List and Map carve
 * their nodes out of the current block through Allocate, which turns to Grow when the block is
 * full, and return parts that hold a node's address. Children are therefore made before the list
 * or map that refers to them, and with the same builder. The builder holds the tree's first
 * reference until Finish hands it to the root value or Clear frees the tree; after either, parts
 * that hold nodes must not be used in this builder again.
 */
#include "fanout/value/tree_builder.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/mman.h>

#include "fanout/tasks/detail/memory.hpp"

#include "node.hpp"

namespace fanout {
namespace {

using detail::ListNode;
using detail::MapNode;
using detail::TextNode;
using detail::TreeBlock;
using detail::ValueTree;

// Every piece of a block is a multiple of this, which suits every node, value
// and entry put there.
constexpr std::size_t kGrain = 8;
static_assert(alignof(TextNode) <= kGrain && alignof(ListNode) <= kGrain && alignof(MapNode) <= kGrain &&
              alignof(Value) <= kGrain && alignof(Map::Entry) <= kGrain && alignof(TreeBlock) <= kGrain);

constexpr std::size_t kSmallestBlock = 4096;
// Blocks double with the tree up to this; a larger tree takes more of them.
constexpr std::size_t kLargestBlock = std::size_t{64} << 20;

// Works because kGrain is a power of two: 13 becomes 20, and clearing the low three bits leaves
// 16.
constexpr std::size_t RoundUp(std::size_t bytes) noexcept {
  return (bytes + kGrain - 1) & ~(kGrain - 1);
}

constexpr std::size_t kBlockHeader = RoundUp(sizeof(TreeBlock));

constexpr std::size_t kHugePage = tasks::detail::kHugePageBytes;

bool HoldsNode(Value::Kind kind) noexcept {
  return kind == Value::Kind::kText || kind == Value::Kind::kList || kind == Value::Kind::kMap ||
         kind == Value::Kind::kBigNumber;
}

// Whether a part of kind `kind` and payload `bits` belongs to `tree` or
// holds nothing; for the checks.
[[maybe_unused]] bool OfTree(Value::Kind kind, std::uint64_t bits, const ValueTree* tree) noexcept {
  // The kind is tested first because the bits are an address just for kinds that hold a node.
  return !HoldsNode(kind) ||
         reinterpret_cast<const detail::ValueNode*>(static_cast<std::uintptr_t>(bits))->tree() == tree;
}

}  // namespace

namespace detail {

void DestroyTree(ValueTree* tree) noexcept {
  // The next pointer lives inside the block being freed, so it is read first. No destructors run
  // for the nodes.
  for (TreeBlock* block = tree->blocks; block != nullptr;) {
    TreeBlock* const next = block->next;
    if (block->mapped) {
      ::munmap(block, block->size);
    } else {
      ::operator delete(block);
    }
    block = next;
  }
  delete tree;
}

}  // namespace detail

TreeBuilder::TreeBuilder(std::size_t first_block_bytes) noexcept : first_block_bytes_(first_block_bytes) {}

// The source is left without a tree or a current block, so its destructor frees nothing and it can
// start another tree.
TreeBuilder::TreeBuilder(TreeBuilder&& other) noexcept
    : first_block_bytes_(other.first_block_bytes_),
      tree_(std::exchange(other.tree_, nullptr)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      limit_(std::exchange(other.limit_, nullptr)),
      allocated_(std::exchange(other.allocated_, 0)) {}

TreeBuilder& TreeBuilder::operator=(TreeBuilder&& other) noexcept {
  if (this != &other) {
    // Frees the unfinished tree held here, which would leak once tree_ is overwritten.
    Clear();
    first_block_bytes_ = other.first_block_bytes_;
    tree_ = std::exchange(other.tree_, nullptr);
    cursor_ = std::exchange(other.cursor_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    allocated_ = std::exchange(other.allocated_, 0);
  }
  return *this;
}

TreeBuilder::~TreeBuilder() {
  Clear();
}

void TreeBuilder::Clear() noexcept {
  if (tree_ != nullptr) detail::DestroyTree(tree_);
  tree_ = nullptr;
  cursor_ = nullptr;
  limit_ = nullptr;
  allocated_ = 0;
}

void* TreeBuilder::Allocate(std::size_t bytes) {
  // Before the first block both pointers are null, so the room is zero and Grow runs. Sizes are
  // not rounded here: callers must pass multiples of kGrain to keep the next piece aligned.
  if (static_cast<std::size_t>(limit_ - cursor_) < bytes) return Grow(bytes);
  void* const at = cursor_;
  cursor_ += bytes;
  return at;
}

void* TreeBuilder::Grow(std::size_t bytes) {
  // Made on first need, so a builder that makes no nodes allocates no tree.
  if (tree_ == nullptr) tree_ = new ValueTree;
  // With a small first size and no oversized pieces, blocks run 4096, 4096, 8192, 16384 bytes,
  // since each matches the total so far. A piece over 1024 bytes would not share a 4096-byte
  // block.
  const std::size_t regular =
      RoundUp(std::max({first_block_bytes_, kSmallestBlock, std::min(allocated_, kLargestBlock)}));
  // A piece too large for a regular block gets a block of its own, and the
  // current block goes on being filled.
  const bool alone = bytes > regular / 4;
  const std::size_t size = alone ? kBlockHeader + bytes : regular;
  bool mapped = false;
  char* memory = nullptr;
  std::size_t block_size = size;
  if (size >= kHugePage) {
    // The rounded length is recorded in the block because munmap needs it. If the mapping fails,
    // the heap serves the unrounded size instead.
    block_size = (size + kHugePage - 1) & ~(kHugePage - 1);
    memory = static_cast<char*>(tasks::detail::MapHugePageAligned(block_size));
    mapped = memory != nullptr;
  }
  if (!mapped) {
    block_size = size;
    memory = static_cast<char*>(::operator new(size));
  }
  tree_->blocks = new (memory) TreeBlock{tree_->blocks, block_size, mapped};
  allocated_ += size;
  char* const at = memory + kBlockHeader;
  if (!alone) {
    cursor_ = at + bytes;
    limit_ = memory + size;
  }
  return at;
}

TreeBuilder::Part TreeBuilder::Text(std::string_view text) {
  void* const memory = Allocate(RoundUp(sizeof(TextNode) + text.size()));
  auto* const node = new (memory) TextNode;
  // This must follow Allocate, which may be what creates tree_.
  node->PlaceIn(tree_);
  char* const bytes = reinterpret_cast<char*>(node + 1);
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  node->view = std::string_view(bytes, text.size());
  // The address is taken as a ValueNode because readers turn the bits back into that type before
  // they know the kind.
  return Part(Value::Kind::kText, reinterpret_cast<std::uintptr_t>(static_cast<detail::ValueNode*>(node)));
}

TreeBuilder::Part TreeBuilder::BigNumber(std::string_view digits) {
  if (!detail::IsBigNumberDigits(digits)) {
    throw std::invalid_argument("a big number is an optional '-' and decimal digits without leading zeros");
  }
  // Both kinds share TextNode, so relabelling the part is enough.
  Part part = Text(digits);
  part.kind_ = Value::Kind::kBigNumber;
  return part;
}

// Copies the items' kinds and addresses, not their contents, so one part may appear in several
// lists or maps of the same tree.
TreeBuilder::Part TreeBuilder::List(std::span<const Part> items) {
  constexpr std::size_t kHead = RoundUp(sizeof(ListNode));
  void* const memory = Allocate(kHead + items.size() * sizeof(Value));
  auto* const node = new (memory) ListNode(fanout::List());
  node->PlaceIn(tree_);
  Value* const values = reinterpret_cast<Value*>(static_cast<char*>(memory) + kHead);
  for (std::size_t i = 0; i < items.size(); ++i) {
    assert(OfTree(items[i].kind_, items[i].bits_, tree_));
    // Never destroyed: the tree's count stands for every reference inside.
    new (values + i) Value(items[i].kind_, items[i].bits_);
  }
  node->list.data_ = values;
  node->list.size_ = items.size();
  // No spare room is recorded, as the values fill their piece exactly.
  node->list.room_ = items.size();
  return Part(Value::Kind::kList, reinterpret_cast<std::uintptr_t>(static_cast<detail::ValueNode*>(node)));
}

// Copies the key bytes, so the caller's keys may go afterwards. Fields keep their order and
// duplicates stay; Map::Find searches from the end, so the last one wins.
TreeBuilder::Part TreeBuilder::Map(std::span<const Field> fields) {
  constexpr std::size_t kHead = RoundUp(sizeof(MapNode));
  std::size_t key_bytes = 0;
  for (const Field& field : fields) key_bytes += field.key.size();
  const std::size_t entry_bytes = fields.size() * sizeof(Map::Entry);
  // The node, its entries and then its keys' bytes, in one piece.
  char* const memory = static_cast<char*>(Allocate(kHead + entry_bytes + RoundUp(key_bytes)));
  auto* const node = new (memory) MapNode(fanout::Map());
  node->PlaceIn(tree_);
  auto* const entries = reinterpret_cast<Map::Entry*>(memory + kHead);
  // Keys go last because bytes need no alignment: "id" and "tags" are packed into 6 bytes, and the
  // piece reserves 8.
  char* keys = memory + kHead + entry_bytes;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view key = fields[i].key;
    const Part value = fields[i].value;
    assert(OfTree(value.kind_, value.bits_, tree_));
    if (!key.empty()) std::memcpy(keys, key.data(), key.size());
    // Never destroyed: the tree's count stands for every reference inside.
    new (entries + i) Map::Entry{std::string_view(keys, key.size()), Value(value.kind_, value.bits_)};
    keys += key.size();
  }
  node->map.data_ = entries;
  node->map.size_ = fields.size();
  node->map.capacity_ = fields.size();
  return Part(Value::Kind::kMap, reinterpret_cast<std::uintptr_t>(static_cast<detail::ValueNode*>(node)));
}

Value TreeBuilder::Finish(Part root) noexcept {
  assert(OfTree(root.kind_, root.bits_, tree_));
  Value value(root.kind_, root.bits_);
  // A root that holds a node takes the builder's reference to the tree.
  if (!value.HoldsNode() && tree_ != nullptr) detail::DestroyTree(tree_);
  // Forgets the tree without freeing it, since the root now owns it or it is already gone. The
  // next node starts a new tree.
  tree_ = nullptr;
  cursor_ = nullptr;
  limit_ = nullptr;
  allocated_ = 0;
  return value;
}

}  // namespace fanout
