#pragma once

// The dynamic value: one value of any kind, with the name of its kind, as
// evaluators take and return it and as the dump prints it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fanout/value/export.hpp"

namespace fanout {

class Value;
class Map;

namespace detail {
struct ValueNode;  // the shared contents behind a handle
}

// An ordered sequence of dynamic values with a reserved room (capacity)
// chosen at creation. The room is part of what a dump shows, so it is kept
// exactly: it changes only when appending outgrows it (then it doubles), and
// a copy keeps the room of the original. A list inside a value built by a
// TreeBuilder keeps its entries in the tree's blocks; a copy of it, like
// any copy, has entries of its own.
class FANOUT_VALUE_EXPORT List {
 public:
  List() = default;
  // An empty list with room for `room` entries.
  static List WithRoom(std::size_t room);
  // A list of `values`, with room for just them.
  static List FromValues(std::vector<Value> values);

  List(const List& other);
  List& operator=(const List& other);
  List(List&& other) noexcept;
  List& operator=(List&& other) noexcept;
  ~List();

  void Append(Value value);

  std::size_t size() const noexcept { return size_; }
  std::size_t room() const noexcept { return room_; }
  bool empty() const noexcept { return size_ == 0; }
  const Value& operator[](std::size_t index) const noexcept;
  const Value* begin() const noexcept { return data_; }
  const Value* end() const noexcept;

 private:
  friend class Value;
  friend class TreeBuilder;
  // Room for `room` entries, into which the first `size_` are moved.
  void Regrow(std::size_t room);
  // `room_` slots, of which the first `size_` hold entries; a list in a
  // tree points into the tree's block and is never destroyed.
  Value* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
};

// One value of any kind the library knows, held with the name of its kind,
// or absent: text, a list, a map, a 64-bit signed or unsigned integer, a
// double, a boolean, or an exact big number (an integer too large for 64
// bits, kept as its decimal digits).
//
// A Value is an immutable, shared handle: copying it is cheap, copies refer to
// the same contents, and the contents live until the last copy is gone. A
// value inside a tree made by a TreeBuilder (such as a decoded JSON
// document) shares the tree's blocks: a copy of any part of it keeps the
// whole tree alive. Any number of threads may read, copy and drop copies of
// the same Value at once: the reference count is atomic, and its last
// decrement is acquire-release, so whichever thread drops the last copy sees
// every write made before and alone tears the contents down. Destroying a
// deeply nested value does not recurse.
// Creating a text, list, map or big number allocates and may throw
// std::bad_alloc; BigNumber also throws std::invalid_argument for anything
// but an integer's digits. Numbers and booleans are held in the handle
// itself and allocate nothing. Nothing else throws.
class FANOUT_VALUE_EXPORT Value {
 public:
  enum class Kind : unsigned char { kAbsent, kText, kList, kMap, kInt64, kUint64, kFloat64, kBool, kBigNumber };

  // An absent value.
  Value() noexcept = default;
  Value(const Value& other) noexcept : kind_(other.kind_), bits_(other.bits_) {
    if (HoldsNode()) AddReference(node());
  }
  Value& operator=(const Value& other) noexcept {
    Value copy(other);
    Swap(copy);
    return *this;
  }
  Value(Value&& other) noexcept
      : kind_(std::exchange(other.kind_, Kind::kAbsent)), bits_(std::exchange(other.bits_, 0)) {}
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Value taken(std::move(other));
      Swap(taken);
    }
    return *this;
  }
  // Inline for the common handles that own nothing.
  ~Value() {
    if (HoldsNode()) Release(kind_, node());
  }
  static Value Text(std::string text);
  static Value FromList(List list);
  static Value FromMap(Map map);
  static Value Int64(std::int64_t number) noexcept { return Value(Kind::kInt64, number); }
  static Value Uint64(std::uint64_t number) noexcept { return Value(Kind::kUint64, number); }
  static Value Float64(double number) noexcept { return Value(Kind::kFloat64, number); }
  static Value Bool(bool truth) noexcept { return Value(Kind::kBool, truth); }
  // An integer of any size, as an optional "-" and decimal digits without
  // leading zeros (a lone "0" is fine); std::invalid_argument otherwise.
  static Value BigNumber(std::string digits);

  Kind kind() const noexcept { return kind_; }
  bool is_absent() const noexcept { return kind_ == Kind::kAbsent; }
  // The kind name shown by a dump: "interface {}", "string",
  // "[]interface {}", "map[string]interface {}", "int64", "uint64",
  // "float64", "bool" or "number".
  std::string_view kind_name() const noexcept;

  // The contents, or nullptr (or none) when the value is of another kind.
  // A text is a view of bytes the value holds; it stays valid as long as
  // this value (or a copy of it) does.
  const std::string_view* text() const noexcept;
  const List* list() const noexcept;
  const Map* map() const noexcept;
  std::optional<std::int64_t> int64() const noexcept {
    return kind_ == Kind::kInt64 ? std::optional<std::int64_t>(static_cast<std::int64_t>(bits_)) : std::nullopt;
  }
  std::optional<std::uint64_t> uint64() const noexcept {
    return kind_ == Kind::kUint64 ? std::optional<std::uint64_t>(bits_) : std::nullopt;
  }
  std::optional<double> float64() const noexcept {
    return kind_ == Kind::kFloat64 ? std::optional<double>(std::bit_cast<double>(bits_)) : std::nullopt;
  }
  std::optional<bool> boolean() const noexcept {
    return kind_ == Kind::kBool ? std::optional<bool>(bits_ != 0) : std::nullopt;
  }
  // A big number's digits, with its sign; valid as text() is.
  const std::string_view* big_number() const noexcept;

  // True when both refer to the same contents (or both are absent); numbers
  // and booleans, which have no shared contents, when they hold the same
  // bits.
  bool SameAs(const Value& other) const noexcept { return kind_ == other.kind_ && bits_ == other.bits_; }

 private:
  using Node = detail::ValueNode;
  Value(Kind kind, Node* node) noexcept : kind_(kind), bits_(reinterpret_cast<std::uintptr_t>(node)) {}
  Value(Kind kind, std::int64_t number) noexcept : kind_(kind), bits_(static_cast<std::uint64_t>(number)) {}
  Value(Kind kind, std::uint64_t number) noexcept : kind_(kind), bits_(number) {}
  Value(Kind kind, double number) noexcept : kind_(kind), bits_(std::bit_cast<std::uint64_t>(number)) {}
  Value(Kind kind, bool truth) noexcept : kind_(kind), bits_(truth ? 1u : 0u) {}
  Node* node() const noexcept { return reinterpret_cast<Node*>(static_cast<std::uintptr_t>(bits_)); }
  bool HoldsNode() const noexcept {
    return kind_ == Kind::kText || kind_ == Kind::kList || kind_ == Kind::kMap || kind_ == Kind::kBigNumber;
  }
  void Swap(Value& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(bits_, other.bits_);
  }
  static void AddReference(Node* node) noexcept;
  // Releases a reference to `node` (not null) of kind `kind`; the last one
  // tears the contents down.
  static void Release(Kind kind, Node* node) noexcept;
  // Frees `node`, whose last reference is gone, and releases its entries.
  static void TearDown(Kind kind, Node* node) noexcept;
  friend class List;
  friend class Map;
  friend class TreeBuilder;

  Kind kind_ = Kind::kAbsent;
  // The number or boolean itself, or for text, a list, a map or a big
  // number the address of its shared contents.
  std::uint64_t bits_ = 0;
};

// Text keys and values in insertion order (for a decoded JSON object, the
// document's). Duplicate keys are kept; Find returns the last. A map has a
// length and no reserved room. As with a list, a map inside a tree keeps its
// entries in the tree's blocks, and a copy has entries of its own.
class FANOUT_VALUE_EXPORT Map {
 public:
  struct Entry {
    std::string_view key;  // bytes the map holds, valid as long as it lives
    Value value;
  };

  Map() = default;
  // A map of `entries`, in their order, with copies of their keys.
  static Map FromEntries(std::vector<Entry> entries);

  Map(const Map& other);
  Map& operator=(const Map& other);
  Map(Map&& other) noexcept;
  Map& operator=(Map&& other) noexcept;
  ~Map();

  // Makes room for `entries` more without changing what a dump shows.
  void Reserve(std::size_t entries);
  // Appends `value` under a copy of `key`.
  void Append(std::string_view key, Value value);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Entry& operator[](std::size_t index) const noexcept { return data_[index]; }
  const Entry* begin() const noexcept { return data_; }
  const Entry* end() const noexcept { return data_ + size_; }
  // The value of the last entry with `key`, or nullptr.
  const Value* Find(std::string_view key) const noexcept;

 private:
  friend class Value;
  friend class TreeBuilder;
  void Regrow(std::size_t capacity);
  // `capacity_` slots, of which the first `size_` hold entries. A map made
  // alone owns each key's bytes; a map in a tree points into the tree's
  // blocks and is never destroyed.
  Entry* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Deep equality of kind and contents; the room of lists is not compared.
// Doubles compare as doubles (NaN equals nothing, -0 equals 0).
FANOUT_VALUE_EXPORT bool operator==(const Value& a, const Value& b);

inline const Value& List::operator[](std::size_t index) const noexcept {
  return data_[index];
}
inline const Value* List::end() const noexcept {
  return data_ + size_;
}

}  // namespace fanout
