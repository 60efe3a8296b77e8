#pragma once

// A JSON number's text, checked against RFC 8259's grammar and made into a
// value of the kind that holds it exactly.

#include <optional>
#include <string>
#include <string_view>

#include "fanout/value/value.hpp"

namespace fanout::json::detail {

// The value of `token` (one number, nothing around it), or the reason it is
// not one.
struct NumberResult {
  Value value;
  const char* fault = nullptr;  // null when `value` holds the number
};

NumberResult ParseNumber(std::string_view token);

}  // namespace fanout::json::detail
