#pragma once

// A JSON number's text, checked against RFC 8259's grammar and made into a
// value of the kind that holds it exactly.

#include <optional>
#include <string>
#include <string_view>

#include "fanout/value/tree_builder.hpp"

namespace fanout::json::detail {

// The value of `token` (one number, nothing around it), or the reason it is
// not one.
struct NumberResult {
  TreeBuilder::Part value;
  const char* fault = nullptr;  // null when `value` holds the number
};

// A big number's digits are kept in `tree`.
NumberResult ParseNumber(std::string_view token, TreeBuilder& tree);

}  // namespace fanout::json::detail
