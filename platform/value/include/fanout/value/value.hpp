#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fanout/value/export.hpp"

namespace fanout {

class Value;

// An ordered sequence of dynamic values with a reserved room (capacity)
// chosen at creation. The room is part of what a dump shows, so it is kept
// exactly: it changes only when appending outgrows it (then it doubles), and
// a copy keeps the room of the original.
class FANOUT_VALUE_EXPORT List {
 public:
  List() = default;
  // An empty list with room for `room` entries.
  static List WithRoom(std::size_t room);

  List(const List& other);
  List& operator=(const List& other);
  List(List&& other) noexcept;
  List& operator=(List&& other) noexcept;
  ~List() = default;

  void Append(Value value);

  std::size_t size() const noexcept;
  std::size_t room() const noexcept { return room_; }
  bool empty() const noexcept;
  const Value& operator[](std::size_t index) const noexcept;
  std::vector<Value>::const_iterator begin() const noexcept;
  std::vector<Value>::const_iterator end() const noexcept;

 private:
  friend class Value;
  std::vector<Value> items_;
  std::size_t room_ = 0;
};

// One value of any kind the library knows, held with the name of its kind,
// or absent.
//
// A Value is an immutable, shared handle: copying it is cheap, copies refer to
// the same contents, and the contents live until the last copy is gone. Any
// number of threads may read, copy and drop copies of the same Value at once:
// the reference count is atomic, and its last decrement is acquire-release,
// so whichever thread drops the last copy sees every write made before and
// alone tears the contents down. Destroying a deeply nested list does not
// recurse.
// Creating a value allocates and may throw std::bad_alloc; nothing else
// throws.
class FANOUT_VALUE_EXPORT Value {
 public:
  enum class Kind { kAbsent, kText, kList };

  // An absent value.
  Value() noexcept = default;
  Value(const Value& other) noexcept;
  Value& operator=(const Value& other) noexcept;
  Value(Value&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Node* old = std::exchange(node_, std::exchange(other.node_, nullptr));
      if (old != nullptr) Release(old);
    }
    return *this;
  }
  // Inline for the common absent and moved-from handles, which own nothing.
  ~Value() {
    if (node_ != nullptr) Release(node_);
  }
  static Value Text(std::string text);
  static Value FromList(List list);

  Kind kind() const noexcept;
  bool is_absent() const noexcept { return node_ == nullptr; }
  // The kind name shown by a dump: "interface {}", "string" or "[]interface {}".
  std::string_view kind_name() const noexcept;

  // The contents, or nullptr when the value is of another kind.
  const std::string* text() const noexcept;
  const List* list() const noexcept;

  // True when both refer to the same contents (or both are absent).
  bool SameAs(const Value& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node;
  explicit Value(Node* node) noexcept : node_(node) {}
  // Releases a reference to `node` (not null); the last one tears the
  // contents down.
  static void Release(Node* node) noexcept;
  // Frees `node`, whose last reference is gone, and releases its entries.
  static void TearDown(Node* node) noexcept;
  Node* node_ = nullptr;
};

// Deep equality of kind and contents; the room of lists is not compared.
FANOUT_VALUE_EXPORT bool operator==(const Value& a, const Value& b);

inline std::size_t List::size() const noexcept {
  return items_.size();
}
inline bool List::empty() const noexcept {
  return items_.empty();
}
inline const Value& List::operator[](std::size_t index) const noexcept {
  return items_[index];
}
inline std::vector<Value>::const_iterator List::begin() const noexcept {
  return items_.begin();
}
inline std::vector<Value>::const_iterator List::end() const noexcept {
  return items_.end();
}

}  // namespace fanout
