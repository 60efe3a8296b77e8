#include "fanout/value/value.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <variant>

namespace fanout {

static_assert(sizeof(std::uintptr_t) <= sizeof(std::uint64_t), "a node's address fits a value's payload");

// The shared contents of a text, list, map or big number (which keeps its
// digits as text).
struct Value::Node {
  std::atomic<std::size_t> references{1};
  std::variant<std::string, List, Map> payload;

  explicit Node(std::string text) : payload(std::move(text)) {}
  explicit Node(List list) : payload(std::move(list)) {}
  explicit Node(Map map) : payload(std::move(map)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
};

namespace {

// Drops one reference; true when it was the last. The decrement is
// acquire-release so that the thread that frees the node sees every write
// that other holders made before letting go.
bool DropReference(std::atomic<std::size_t>& references) noexcept {
  return references.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace

void Value::AddReference(Node* node) noexcept {
  node->references.fetch_add(1, std::memory_order_relaxed);
}

void Value::Release(Node* node) noexcept {
  if (DropReference(node->references)) TearDown(node);
}

// Tears nested lists and maps down depth first with an explicit stack of
// the ones still open, so that a value nested thousands deep does not
// exhaust the thread's stack and a wide one needs no room for its breadth:
// the stack is as deep as the nesting. A child that someone else still holds
// is only released; its last holder tears it down. If the stack cannot grow,
// that one child is torn down by recursion.
void Value::TearDown(Node* root) noexcept {
  struct Frame {
    Node* node;
    std::size_t next;
  };
  std::vector<Frame> open;
  Node* current = root;
  std::size_t next = 0;
  for (;;) {
    Value* child = nullptr;
    if (List* list = std::get_if<List>(&current->payload)) {
      if (next < list->items_.size()) child = &list->items_[next];
    } else if (Map* map = std::get_if<Map>(&current->payload)) {
      if (next < map->entries_.size()) child = &map->entries_[next].value;
    }
    if (child == nullptr) {
      delete current;
      if (open.empty()) return;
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
    if (!DropReference(child_node->references)) continue;
    const List* child_list = std::get_if<List>(&child_node->payload);
    const Map* child_map = std::get_if<Map>(&child_node->payload);
    if ((child_list == nullptr || child_list->empty()) && (child_map == nullptr || child_map->empty())) {
      delete child_node;  // nothing inside to release
      continue;
    }
    try {
      open.push_back(Frame{current, next});
    } catch (...) {
      child_node->references.store(1, std::memory_order_relaxed);
      Value adopted(child_kind, child_node);  // out of memory: recurse for this one
      continue;
    }
    current = child_node;
    next = 0;
  }
}

List List::WithRoom(std::size_t room) {
  List list;
  list.items_.reserve(room);
  list.room_ = room;
  return list;
}

List List::FromValues(std::vector<Value> values) noexcept {
  List list;
  list.room_ = values.size();
  list.items_ = std::move(values);
  return list;
}

List::List(const List& other) : room_(other.room_) {
  items_.reserve(room_);
  items_.assign(other.items_.begin(), other.items_.end());
}

List& List::operator=(const List& other) {
  if (this != &other) {
    List copy(other);
    *this = std::move(copy);
  }
  return *this;
}

List::List(List&& other) noexcept : items_(std::move(other.items_)), room_(std::exchange(other.room_, 0)) {}

List& List::operator=(List&& other) noexcept {
  items_ = std::move(other.items_);
  other.items_.clear();
  room_ = std::exchange(other.room_, 0);
  return *this;
}

void List::Append(Value value) {
  if (items_.size() == room_) {
    room_ = room_ == 0 ? 1 : room_ * 2;
    items_.reserve(room_);
  }
  items_.push_back(std::move(value));
}

Map Map::FromEntries(std::vector<Entry> entries) noexcept {
  Map map;
  map.entries_ = std::move(entries);
  return map;
}

void Map::Append(std::string key, Value value) {
  entries_.push_back(Entry{std::move(key), std::move(value)});
}

const Value* Map::Find(std::string_view key) const noexcept {
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->key == key) return &entry->value;
  }
  return nullptr;
}

Value Value::Text(std::string text) {
  return Value(Kind::kText, new Node(std::move(text)));
}

Value Value::FromList(List list) {
  return Value(Kind::kList, new Node(std::move(list)));
}

Value Value::FromMap(Map map) {
  return Value(Kind::kMap, new Node(std::move(map)));
}

Value Value::BigNumber(std::string digits) {
  const std::size_t first = !digits.empty() && digits[0] == '-' ? 1 : 0;
  const bool digits_only =
      digits.size() > first && std::all_of(digits.begin() + static_cast<std::ptrdiff_t>(first), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
  if (!digits_only || (digits[first] == '0' && digits.size() > first + 1)) {
    throw std::invalid_argument("a big number is an optional '-' and decimal digits without leading zeros");
  }
  return Value(Kind::kBigNumber, new Node(std::move(digits)));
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

const std::string* Value::text() const noexcept {
  return kind_ == Kind::kText ? std::get_if<std::string>(&node()->payload) : nullptr;
}

const std::string* Value::big_number() const noexcept {
  return kind_ == Kind::kBigNumber ? std::get_if<std::string>(&node()->payload) : nullptr;
}

const List* Value::list() const noexcept {
  return kind_ == Kind::kList ? std::get_if<List>(&node()->payload) : nullptr;
}

const Map* Value::map() const noexcept {
  return kind_ == Kind::kMap ? std::get_if<Map>(&node()->payload) : nullptr;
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
