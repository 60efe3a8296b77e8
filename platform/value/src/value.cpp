#include "fanout/value/value.hpp"

#include <atomic>
#include <utility>
#include <variant>

namespace fanout {

struct Value::Node {
  std::atomic<std::size_t> references{1};
  std::variant<std::string, List> payload;

  explicit Node(std::string text) : payload(std::move(text)) {}
  explicit Node(List list) : payload(std::move(list)) {}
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

Value::Value(const Value& other) noexcept : node_(other.node_) {
  if (node_ != nullptr) node_->references.fetch_add(1, std::memory_order_relaxed);
}

Value& Value::operator=(const Value& other) noexcept {
  Value copy(other);
  std::swap(node_, copy.node_);
  return *this;
}

void Value::Release(Node* node) noexcept {
  if (DropReference(node->references)) TearDown(node);
}

// Tears nested lists down with an explicit stack, so that a list nested
// thousands deep does not exhaust the thread's stack. A child that someone
// else still holds is only released; its last holder tears it down. The
// stack reuses the storage of the lists being torn down: a node's entries
// are moved to the pending list before the node is freed, so tearing down
// allocates nothing but the pending list's growth, and if that fails the
// rest is torn down by recursion.
void Value::TearDown(Node* node) noexcept {
  std::vector<Node*> pending;
  try {
    pending.push_back(node);
    while (!pending.empty()) {
      Node* dying = pending.back();
      pending.pop_back();
      if (List* list = std::get_if<List>(&dying->payload)) {
        for (Value& child : list->items_) {
          Node* child_node = std::exchange(child.node_, nullptr);
          if (child_node != nullptr && DropReference(child_node->references)) {
            try {
              pending.push_back(child_node);
            } catch (...) {
              child_node->references.store(1, std::memory_order_relaxed);
              Value adopted(child_node);  // out of memory: recurse for this one
            }
          }
        }
      }
      delete dying;
    }
  } catch (...) {
    // Only the first push can fail here, and then nothing is pending yet.
    if (pending.empty()) {
      if (List* list = std::get_if<List>(&node->payload)) list->items_.clear();
      delete node;
    }
  }
}

List List::WithRoom(std::size_t room) {
  List list;
  list.items_.reserve(room);
  list.room_ = room;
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

Value Value::Text(std::string text) {
  return Value(new Node(std::move(text)));
}

Value Value::FromList(List list) {
  return Value(new Node(std::move(list)));
}

Value::Kind Value::kind() const noexcept {
  if (node_ == nullptr) return Kind::kAbsent;
  return std::holds_alternative<std::string>(node_->payload) ? Kind::kText : Kind::kList;
}

std::string_view Value::kind_name() const noexcept {
  switch (kind()) {
    case Kind::kText: return "string";
    case Kind::kList: return "[]interface {}";
    case Kind::kAbsent: break;
  }
  return "interface {}";
}

const std::string* Value::text() const noexcept {
  return node_ == nullptr ? nullptr : std::get_if<std::string>(&node_->payload);
}

const List* Value::list() const noexcept {
  return node_ == nullptr ? nullptr : std::get_if<List>(&node_->payload);
}

bool operator==(const Value& a, const Value& b) {
  // Iterative, for the same reason as the destructor.
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->SameAs(*y)) continue;
    if (x->kind() != y->kind()) return false;
    if (const std::string* text = x->text()) {
      if (*text != *y->text()) return false;
      continue;
    }
    const List& xs = *x->list();
    const List& ys = *y->list();
    if (xs.size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
  }
  return true;
}

}  // namespace fanout
