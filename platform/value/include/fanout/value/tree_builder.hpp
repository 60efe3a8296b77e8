#pragma once

// Builds one immutable value tree (texts, lists, maps and big numbers, with
// numbers and booleans among them) in a few large blocks that the whole tree
// shares, instead of one allocation per text, list or map: what a decoder of
// large documents uses.
//
// Lifecycle: parts are made bottom up, each list or map from parts made
// before it, and Finish turns the root into a Value and leaves the builder
// empty, ready for another tree. The finished tree is freed, all at once,
// when the last Value referring to any part of it is gone: a copy of one
// small text keeps the whole tree alive. Parts are not values: they hold no
// reference, are valid only with the builder that made them and only until
// its Finish, Clear or destruction, and a part of one builder must not be
// given to another (checked builds assert it). A builder destroyed or
// cleared before Finish frees everything made so far.
// Threading: a builder is used by one thread at a time; the finished value
// is as shareable as any other.
// Failures: making a part allocates and may throw std::bad_alloc, after which
// the builder is as it was before that call; BigNumber also throws
// std::invalid_argument for anything but an integer's digits. Nothing else
// throws.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fanout/value/export.hpp"
#include "fanout/value/value.hpp"

namespace fanout {

namespace detail {
struct ValueTree;
}

class FANOUT_VALUE_EXPORT TreeBuilder {
 public:
  // One value of the tree being built, as a handle without a reference.
  class Part {
   public:
    // An absent value.
    constexpr Part() noexcept = default;

   private:
    friend class TreeBuilder;
    constexpr Part(Value::Kind kind, std::uint64_t bits) noexcept : kind_(kind), bits_(bits) {}
    Value::Kind kind_ = Value::Kind::kAbsent;
    std::uint64_t bits_ = 0;
  };

  // A map entry to be: its key is copied into the tree.
  struct Field {
    std::string_view key;
    Part value;
  };

  // `first_block_bytes` sizes the first block (a guess of what the tree
  // needs; blocks after it grow geometrically). Allocates nothing until the
  // first part that needs memory.
  explicit TreeBuilder(std::size_t first_block_bytes = 0) noexcept;
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  TreeBuilder(TreeBuilder&& other) noexcept;
  TreeBuilder& operator=(TreeBuilder&& other) noexcept;
  ~TreeBuilder();

  static Part Int64(std::int64_t number) noexcept { return FromValue(Value::Int64(number)); }
  static Part Uint64(std::uint64_t number) noexcept { return FromValue(Value::Uint64(number)); }
  static Part Float64(double number) noexcept { return FromValue(Value::Float64(number)); }
  static Part Bool(bool truth) noexcept { return FromValue(Value::Bool(truth)); }

  Part Text(std::string_view text);
  // An optional "-" and decimal digits without leading zeros (a lone "0" is
  // fine); std::invalid_argument otherwise.
  Part BigNumber(std::string_view digits);
  // A list of `items` with room for just them.
  Part List(std::span<const Part> items);
  // A map of `fields`, in their order.
  Part Map(std::span<const Field> fields);

  // The value of `root`, which holds the tree; the builder is then empty. A
  // root that is a number, a boolean or absent holds nothing, and the tree
  // is freed at once.
  Value Finish(Part root) noexcept;
  // Frees everything made since the last Finish.
  void Clear() noexcept;

 private:
  static Part FromValue(const Value& value) noexcept { return Part(value.kind_, value.bits_); }
  // `bytes` (a multiple of 8) from the current block, or from a new one.
  void* Allocate(std::size_t bytes);
  void* Grow(std::size_t bytes);

  std::size_t first_block_bytes_;
  detail::ValueTree* tree_ = nullptr;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  std::size_t allocated_ = 0;  // bytes in the tree's blocks so far
};

}  // namespace fanout
