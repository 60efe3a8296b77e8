#pragma once

// Decoding by the careful walk alone, which the fast path falls back to for
// every document it does not take: for tests and the fuzzer, which check
// that both paths give the same value or the same fault.

#include <string_view>

#include "fanout/json/decode.hpp"

namespace fanout::json::detail {

FANOUT_JSON_EXPORT Decoded DecodeCarefully(std::string_view json, const DecodeOptions& options = {});

}  // namespace fanout::json::detail
