/*
 * Walks the parsed document depth first in one loop and builds the same value in a TreeBuilder.
 * Each pass takes the next entry of the innermost open level and either adds it as a scalar or
 * opens it as a new level. A level with no entries left is closed, which adds the finished list or
 * map to the level around it, and the walk ends when the outermost one closes.
 */
#include "tape_builder.hpp"

namespace fanout::json::detail {
namespace {

namespace dom = simdjson::dom;
using Part = TreeBuilder::Part;

// A scalar of type `type` as a part; the parser has already checked and
// converted it.
Part Scalar(dom::element element, dom::element_type type, TreeBuilder& tree) {
  // value_unsafe() skips the error check, so `type` must be the element's own type.
  switch (type) {
    case dom::element_type::STRING: return tree.Text(element.get_string().value_unsafe());
    case dom::element_type::INT64: return TreeBuilder::Int64(element.get_int64().value_unsafe());
    case dom::element_type::UINT64: return TreeBuilder::Uint64(element.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return TreeBuilder::Float64(element.get_double().value_unsafe());
    case dom::element_type::BOOL: return TreeBuilder::Bool(element.get_bool().value_unsafe());
    default: return Part();  // null
  }
}

bool IsContainer(dom::element_type type) noexcept {
  return type == dom::element_type::ARRAY || type == dom::element_type::OBJECT;
}

// Opens `element`, an array or object (as `type` says) at `depth`, on
// `levels`; false when that is deeper than `max_depth` allows.
bool Open(dom::element element, dom::element_type type, std::size_t depth, std::size_t max_depth, TapeLevels& levels) {
  // The root has depth 0, so a `max_depth` of 3 lets depths 0 to 2 open.
  if (depth + 1 > max_depth) return false;
  if (type == dom::element_type::ARRAY) {
    TapeLevel& level = levels.Open(depth, true);
    const dom::array array = element.get_array().value_unsafe();
    level.next_item = array.begin();
    level.items_end = array.end();
  } else {
    TapeLevel& level = levels.Open(depth, false);
    const dom::object object = element.get_object().value_unsafe();
    level.next_field = object.begin();
    level.fields_end = object.end();
  }
  return true;
}

}  // namespace

bool BuildFromTape(dom::element root, std::size_t max_depth, TapeLevels& levels, TreeBuilder& tree, Part& out) {
  levels.Reset();
  const dom::element_type root_type = root.type();
  if (!IsContainer(root_type)) {
    out = Scalar(root, root_type, tree);
    return true;
  }
  if (!Open(root, root_type, 0, max_depth, levels)) return false;
  for (;;) {
    // Fetched anew on each pass, since opening or closing a level changes which is innermost and
    // may move them all.
    TapeLevel& level = levels.top();
    dom::element next;
    if (level.is_array) {
      if (level.next_item == level.items_end) {
        if (levels.Close(tree, out)) return true;
        continue;
      }
      next = *level.next_item;
      ++level.next_item;
    } else {
      if (level.next_field == level.fields_end) {
        if (levels.Close(tree, out)) return true;
        continue;
      }
      // Kept in the level because a container's value is added under it only when that container
      // closes.
      level.key = level.next_field.key();
      next = level.next_field.value();
      // Advanced before the value is opened, as Open may move the levels and leave `level`
      // dangling.
      ++level.next_field;
    }
    const dom::element_type type = next.type();
    if (IsContainer(type)) {
      if (!Open(next, type, level.depth + 1, max_depth, levels)) return false;
    } else {
      levels.Add(Scalar(next, type, tree));
    }
  }
}

}  // namespace fanout::json::detail
