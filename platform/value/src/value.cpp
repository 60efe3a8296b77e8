#include "fanout/value/value.hpp"

#include "node.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace fanout {

static_assert(sizeof(std::uintptr_t) <= sizeof(std::uint64_t), "a node's address fits a value's payload");

using detail::ListNode;
using detail::MapNode;
using detail::OwnTextNode;
using detail::TextNode;
using detail::ValueTree;

namespace {

// Drops one reference; true when it was the last. The decrement is
// acquire-release so that the thread that frees the node sees every write
// that other holders made before letting go.
bool DropReference(std::atomic<std::size_t>& references) noexcept {
  return references.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void ReleaseTree(ValueTree* tree) noexcept {
  if (DropReference(tree->references)) detail::DestroyTree(tree);
}

}  // namespace

void Value::AddReference(Node* node) noexcept {
  std::atomic<std::size_t>& references = node->tree != nullptr ? node->tree->references : node->references;
  references.fetch_add(1, std::memory_order_relaxed);
}

void Value::Release(Kind kind, Node* node) noexcept {
  if (node->tree != nullptr) {
    ReleaseTree(node->tree);
  } else if (DropReference(node->references)) {
    TearDown(kind, node);
  }
}

namespace {

void DeleteAlone(Value::Kind kind, detail::ValueNode* node) noexcept {
  switch (kind) {
    case Value::Kind::kList: delete static_cast<ListNode*>(node); return;
    case Value::Kind::kMap: delete static_cast<MapNode*>(node); return;
    default: delete static_cast<OwnTextNode*>(node); return;
  }
}

// The entries of a list or map made alone, which are its own: whatever
// list or map it was made from was copied or moved into it.
std::size_t EntryCount(Value::Kind kind, detail::ValueNode* node) noexcept {
  if (kind == Value::Kind::kList) return static_cast<ListNode*>(node)->list.size();
  if (kind == Value::Kind::kMap) return static_cast<MapNode*>(node)->map.size();
  return 0;
}

}  // namespace

// Tears nested lists and maps down depth first with an explicit stack of
// the ones still open, so that a value nested thousands deep does not
// exhaust the thread's stack and a wide one needs no room for its breadth:
// the stack is as deep as the nesting. A child that someone else still holds
// is only released; its last holder tears it down. A child in a tree
// releases the tree, which frees itself without walking. If the stack
// cannot grow, that one child is torn down by recursion.
void Value::TearDown(Kind root_kind, Node* root) noexcept {
  struct Frame {
    Kind kind;
    Node* node;
    std::size_t next;
  };
  std::vector<Frame> open;
  Kind kind = root_kind;
  Node* current = root;
  std::size_t next = 0;
  for (;;) {
    Value* child = nullptr;
    if (kind == Kind::kList) {
      List& list = static_cast<ListNode*>(current)->list;
      if (next < list.items_.size()) child = &list.items_[next];
    } else if (kind == Kind::kMap) {
      Map& map = static_cast<MapNode*>(current)->map;
      if (next < map.entries_.size()) child = &map.entries_[next].value;
    }
    if (child == nullptr) {
      DeleteAlone(kind, current);
      if (open.empty()) return;
      kind = open.back().kind;
      current = open.back().node;
      next = open.back().next;
      open.pop_back();
      continue;
    }
    ++next;
    if (!child->HoldsNode()) continue;
    Node* const child_node = child->node();
    const Kind child_kind = child->kind_;
    child->kind_ = Kind::kAbsent;
    child->bits_ = 0;
    if (child_node->tree != nullptr) {
      ReleaseTree(child_node->tree);
      continue;
    }
    if (!DropReference(child_node->references)) continue;
    if (EntryCount(child_kind, child_node) == 0) {
      DeleteAlone(child_kind, child_node);  // nothing inside to release
      continue;
    }
    try {
      open.push_back(Frame{kind, current, next});
    } catch (...) {
      child_node->references.store(1, std::memory_order_relaxed);
      Value adopted(child_kind, child_node);  // out of memory: recurse for this one
      continue;
    }
    kind = child_kind;
    current = child_node;
    next = 0;
  }
}

List List::WithRoom(std::size_t room) {
  List list;
  list.items_.reserve(room);
  list.room_ = room;
  list.Synchronize();
  return list;
}

List List::FromValues(std::vector<Value> values) noexcept {
  List list;
  list.room_ = values.size();
  list.items_ = std::move(values);
  list.Synchronize();
  return list;
}

List::List(const List& other) : room_(other.room_) {
  items_.reserve(room_);
  items_.assign(other.begin(), other.end());
  Synchronize();
}

List& List::operator=(const List& other) {
  if (this != &other) {
    List copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// A list in a tree is reached only through a const value, so a moved list
// is always one of its own; its storage moves with it.
List::List(List&& other) noexcept
    : items_(std::move(other.items_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)) {
  other.items_.clear();
}

List& List::operator=(List&& other) noexcept {
  if (this != &other) {
    items_ = std::move(other.items_);
    other.items_.clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    room_ = std::exchange(other.room_, 0);
  }
  return *this;
}

void List::Append(Value value) {
  if (Borrowed()) *this = List(*this);
  if (items_.size() == room_) {
    room_ = room_ == 0 ? 1 : room_ * 2;
    items_.reserve(room_);
  }
  items_.push_back(std::move(value));
  Synchronize();
}

Map Map::FromEntries(std::vector<Entry> entries) noexcept {
  Map map;
  map.entries_ = std::move(entries);
  map.Synchronize();
  return map;
}

Map::Map(const Map& other) : entries_(other.begin(), other.end()) {
  Synchronize();
}

Map& Map::operator=(const Map& other) {
  if (this != &other) {
    Map copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Map::Map(Map&& other) noexcept
    : entries_(std::move(other.entries_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {
  other.entries_.clear();
}

Map& Map::operator=(Map&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Map::Own() {
  if (Borrowed()) *this = Map(*this);
}

void Map::Reserve(std::size_t entries) {
  Own();
  entries_.reserve(entries_.size() + entries);
  Synchronize();
}

void Map::Append(std::string key, Value value) {
  Own();
  entries_.push_back(Entry{std::move(key), std::move(value)});
  Synchronize();
}

const Value* Map::Find(std::string_view key) const noexcept {
  for (const Entry* entry = end(); entry != begin();) {
    --entry;
    if (entry->key == key) return &entry->value;
  }
  return nullptr;
}

Value Value::Text(std::string text) {
  return Value(Kind::kText, new OwnTextNode(std::move(text)));
}

Value Value::FromList(List list) {
  return Value(Kind::kList, new ListNode(std::move(list)));
}

Value Value::FromMap(Map map) {
  return Value(Kind::kMap, new MapNode(std::move(map)));
}

bool detail::IsBigNumberDigits(std::string_view digits) noexcept {
  const std::size_t first = !digits.empty() && digits[0] == '-' ? 1 : 0;
  const bool digits_only =
      digits.size() > first && std::all_of(digits.begin() + static_cast<std::ptrdiff_t>(first), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
  return digits_only && !(digits[first] == '0' && digits.size() > first + 1);
}

Value Value::BigNumber(std::string digits) {
  if (!detail::IsBigNumberDigits(digits)) {
    throw std::invalid_argument("a big number is an optional '-' and decimal digits without leading zeros");
  }
  return Value(Kind::kBigNumber, new OwnTextNode(std::move(digits)));
}

std::string_view Value::kind_name() const noexcept {
  switch (kind_) {
    case Kind::kText: return "string";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
    case Kind::kInt64: return "int64";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat64: return "float64";
    case Kind::kBool: return "bool";
    case Kind::kBigNumber: return "number";
    case Kind::kAbsent: break;
  }
  return "interface {}";
}

const std::string_view* Value::text() const noexcept {
  return kind_ == Kind::kText ? &static_cast<const TextNode*>(node())->view : nullptr;
}

const std::string_view* Value::big_number() const noexcept {
  return kind_ == Kind::kBigNumber ? &static_cast<const TextNode*>(node())->view : nullptr;
}

const List* Value::list() const noexcept {
  return kind_ == Kind::kList ? &static_cast<const ListNode*>(node())->list : nullptr;
}

const Map* Value::map() const noexcept {
  return kind_ == Kind::kMap ? &static_cast<const MapNode*>(node())->map : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Iterative, for the same reason as the destructor.
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    if (const auto number = x->float64()) {
      if (*number != *y->float64()) return false;
      continue;
    }
    if (x->SameAs(*y)) continue;
    switch (x->kind()) {
      case Value::Kind::kText:
        if (*x->text() != *y->text()) return false;
        break;
      case Value::Kind::kBigNumber:
        if (*x->big_number() != *y->big_number()) return false;
        break;
      case Value::Kind::kList: {
        const List& xs = *x->list();
        const List& ys = *y->list();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Value::Kind::kMap: {
        const Map& xs = *x->map();
        const Map& ys = *y->map();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          if (xs[i].key != ys[i].key) return false;
          pending.emplace_back(&xs[i].value, &ys[i].value);
        }
        break;
      }
      default: return false;  // numbers and booleans with other bits
    }
  }
  return true;
}

}  // namespace fanout
