#pragma once

// Builds values from the tape of a document that simdjson's DOM parser has
// parsed and checked whole: decoding's fast path. Whatever the parser
// rejects (and so every fault, with its place) goes to the careful walk.

#include <simdjson.h>

#include <cstddef>

#include "fanout/value/tree_builder.hpp"
#include "open_levels.hpp"

namespace fanout::json::detail {

// An array or object of the tape whose entries are being built.
struct TapeLevel : LevelBase {
  simdjson::dom::array::iterator next_item;
  simdjson::dom::array::iterator items_end;
  simdjson::dom::object::iterator next_field;
  simdjson::dom::object::iterator fields_end;
  // The walk moves past an entry before it builds it.
  void Added() noexcept {}
};

using TapeLevels = OpenLevels<TapeLevel>;

// The document under `root` as parts of `tree`, into `out`; false when it
// nests deeper than `max_depth` (the root is level 0), which the careful
// walk then reports. The keys and texts are copied into the tree.
bool BuildFromTape(simdjson::dom::element root, std::size_t max_depth, TapeLevels& levels, TreeBuilder& tree,
                   TreeBuilder::Part& out);

}  // namespace fanout::json::detail
