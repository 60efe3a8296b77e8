#include "fanout/value/value.hpp"

#include <utility>
#include <variant>

namespace fanout {

struct Value::Node {
  std::variant<std::string, List> payload;

  explicit Node(std::string text) : payload(std::move(text)) {}
  explicit Node(List list) : payload(std::move(list)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Tears nested lists down with an explicit stack, so that a list nested
  // thousands deep does not exhaust the thread's stack. A child that someone
  // else still holds is only released; its last holder tears it down.
  ~Node() {
    List* list = std::get_if<List>(&payload);
    if (list == nullptr || list->items_.empty()) return;
    std::vector<std::shared_ptr<Node>> pending;
    auto adopt_children = [&pending](List& from) {
      for (Value& child : from.items_) {
        if (child.node_ != nullptr) pending.push_back(std::move(child.node_));
      }
      from.items_.clear();
    };
    adopt_children(*list);
    while (!pending.empty()) {
      std::shared_ptr<Node> node = std::move(pending.back());
      pending.pop_back();
      if (node.use_count() == 1) {
        if (List* child_list = std::get_if<List>(&node->payload)) adopt_children(*child_list);
      }
    }
  }
};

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
  return Value(std::make_shared<Node>(std::move(text)));
}

Value Value::FromList(List list) {
  return Value(std::make_shared<Node>(std::move(list)));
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
