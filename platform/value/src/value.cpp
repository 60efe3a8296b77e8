#include "fanout/value/value.hpp"

#include "node.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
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
  if (ValueTree* const tree = node->tree()) {
    tree->references.fetch_add(1, std::memory_order_relaxed);
  } else {
    node->owner.fetch_add(Node::kOneHolder, std::memory_order_relaxed);
  }
}

namespace {

// Drops one holder of a node made alone; true when it was the last, with
// the same ordering as DropReference.
bool DropHolder(detail::ValueNode* node) noexcept {
  return node->owner.fetch_sub(detail::ValueNode::kOneHolder, std::memory_order_acq_rel) ==
         detail::ValueNode::kOneHolder;
}

}  // namespace

void Value::Release(Kind kind, Node* node) noexcept {
  if (ValueTree* const tree = node->tree()) {
    ReleaseTree(tree);
  } else if (DropHolder(node)) {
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
      if (next < list.size_) child = &list.data_[next];
    } else if (kind == Kind::kMap) {
      Map& map = static_cast<MapNode*>(current)->map;
      if (next < map.size_) child = &map.data_[next].value;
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
    if (ValueTree* const tree = child_node->tree()) {
      ReleaseTree(tree);
      continue;
    }
    if (!DropHolder(child_node)) continue;
    if (EntryCount(child_kind, child_node) == 0) {
      DeleteAlone(child_kind, child_node);  // nothing inside to release
      continue;
    }
    try {
      open.push_back(Frame{kind, current, next});
    } catch (...) {
      child_node->owner.store(Node::kOneHolder, std::memory_order_relaxed);
      Value adopted(child_kind, child_node);  // out of memory: recurse for this one
      continue;
    }
    kind = child_kind;
    current = child_node;
    next = 0;
  }
}

namespace {

// Room for `count` objects of type T, uninitialised; none for zero.
template <typename T>
T* AllocateSlots(std::size_t count) {
  if (count == 0) return nullptr;
  if (count > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
  return static_cast<T*>(::operator new(count * sizeof(T)));
}

// A copy of `key`'s bytes that a map made alone owns; none for an empty key.
std::string_view CopyKey(std::string_view key) {
  if (key.empty()) return {};
  char* const bytes = new char[key.size()];
  std::memcpy(bytes, key.data(), key.size());
  return std::string_view(bytes, key.size());
}

void FreeKey(std::string_view key) noexcept {
  if (!key.empty()) delete[] key.data();
}

}  // namespace

List List::WithRoom(std::size_t room) {
  List list;
  list.data_ = AllocateSlots<Value>(room);
  list.room_ = room;
  return list;
}

List List::FromValues(std::vector<Value> values) {
  List list = WithRoom(values.size());
  for (Value& value : values) new (list.data_ + list.size_++) Value(std::move(value));
  return list;
}

List::List(const List& other) : data_(AllocateSlots<Value>(other.room_)), room_(other.room_) {
  for (; size_ < other.size_; ++size_) new (data_ + size_) Value(other.data_[size_]);
}

List& List::operator=(const List& other) {
  if (this != &other) {
    List copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// A list in a tree is reached only through a const value, so a moved list
// is always one made alone.
List::List(List&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)) {}

List& List::operator=(List&& other) noexcept {
  if (this != &other) {
    List taken(std::move(other));
    std::swap(data_, taken.data_);
    std::swap(size_, taken.size_);
    std::swap(room_, taken.room_);
  }
  return *this;
}

List::~List() {
  std::destroy_n(data_, size_);
  ::operator delete(data_);
}

void List::Regrow(std::size_t room) {
  Value* const grown = AllocateSlots<Value>(room);
  // Moving a value only copies its handle.
  for (std::size_t i = 0; i < size_; ++i) new (grown + i) Value(std::move(data_[i]));
  std::destroy_n(data_, size_);
  ::operator delete(data_);
  data_ = grown;
  room_ = room;
}

void List::Append(Value value) {
  if (size_ == room_) Regrow(room_ == 0 ? 1 : room_ * 2);
  new (data_ + size_) Value(std::move(value));
  ++size_;
}

Map Map::FromEntries(std::vector<Entry> entries) {
  Map map;
  map.Reserve(entries.size());
  for (Entry& entry : entries) map.Append(entry.key, std::move(entry.value));
  return map;
}

Map::Map(const Map& other) {
  Reserve(other.size_);
  for (const Entry& entry : other) Append(entry.key, entry.value);
}

Map& Map::operator=(const Map& other) {
  if (this != &other) {
    Map copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Map::Map(Map&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Map& Map::operator=(Map&& other) noexcept {
  if (this != &other) {
    Map taken(std::move(other));
    std::swap(data_, taken.data_);
    std::swap(size_, taken.size_);
    std::swap(capacity_, taken.capacity_);
  }
  return *this;
}

Map::~Map() {
  for (std::size_t i = 0; i < size_; ++i) FreeKey(data_[i].key);
  std::destroy_n(data_, size_);
  ::operator delete(data_);
}

void Map::Regrow(std::size_t capacity) {
  Entry* const grown = AllocateSlots<Entry>(capacity);
  for (std::size_t i = 0; i < size_; ++i) new (grown + i) Entry{data_[i].key, std::move(data_[i].value)};
  std::destroy_n(data_, size_);
  ::operator delete(data_);
  data_ = grown;
  capacity_ = capacity;
}

void Map::Reserve(std::size_t entries) {
  if (entries > capacity_ - size_) Regrow(size_ + entries);
}

void Map::Append(std::string_view key, Value value) {
  if (size_ == capacity_) Regrow(capacity_ == 0 ? 4 : capacity_ * 2);
  const std::string_view owned = CopyKey(key);
  new (data_ + size_) Entry{owned, std::move(value)};
  ++size_;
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
