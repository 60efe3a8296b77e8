#pragma once

// The arrays and objects a walk of a document has open, innermost last,
// with the entries each has so far: the stack both decoding walks build
// with, instead of recursing, so that the nesting limit and not the thread's
// stack bounds how deep a document goes.

#include <cstddef>
#include <string_view>
#include <vector>

#include "fanout/value/tree_builder.hpp"

namespace fanout::json::detail {

// What a Level has besides the walk's own iterators.
struct LevelBase {
  bool is_array = false;
  std::size_t depth = 0;
  // The key of the object's entry being built, in the parser's buffers,
  // which last as long as the document.
  std::string_view key;
};

// Kept from document to document, so that a stream of documents reuses the
// vectors. `Level` derives from LevelBase and has `void Added()`, called
// when an entry has been added to it.
template <typename Level>
class OpenLevels {
 public:
  using Part = TreeBuilder::Part;

  // Forgets what an earlier walk left, finished or not.
  void Reset() noexcept {
    levels_.clear();
    for (auto& items : items_) items.clear();
    for (auto& fields : fields_) fields.clear();
  }

  bool empty() const noexcept { return levels_.empty(); }
  Level& top() noexcept { return levels_.back(); }

  // A new innermost level at `depth`, made in place (a level is large, and
  // copying one just made stalls on its stores), for the walk to fill in.
  Level& Open(std::size_t depth, bool is_array) {
    if (items_.size() <= depth) {
      items_.resize(depth + 1);
      fields_.resize(depth + 1);
    }
    Level& level = levels_.emplace_back();
    level.is_array = is_array;
    level.depth = depth;
    if (is_array) {
      items_[depth].clear();
    } else {
      fields_[depth].clear();
    }
    return level;
  }

  // Adds `part` to the innermost level, under its key in an object.
  void Add(Part part) {
    Level& level = levels_.back();
    if (level.is_array) {
      items_[level.depth].push_back(part);
    } else {
      fields_[level.depth].push_back(TreeBuilder::Field{level.key, part});
    }
    level.Added();
  }

  // Makes the finished innermost level a list or map in `tree` of its exact
  // size and adds it to the level around it; true, with the part in `out`,
  // when it was the outermost.
  bool Close(TreeBuilder& tree, Part& out) {
    const Level& level = levels_.back();
    Part made;
    if (level.is_array) {
      made = tree.List(items_[level.depth]);
      items_[level.depth].clear();
    } else {
      made = tree.Map(fields_[level.depth]);
      fields_[level.depth].clear();
    }
    levels_.pop_back();
    if (levels_.empty()) {
      out = made;
      return true;
    }
    Add(made);
    return false;
  }

 private:
  std::vector<Level> levels_;
  std::vector<std::vector<Part>> items_;
  std::vector<std::vector<TreeBuilder::Field>> fields_;
};

}  // namespace fanout::json::detail
