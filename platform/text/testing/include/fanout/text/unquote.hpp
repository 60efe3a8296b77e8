#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fanout::text::testing {

// Reads a literal written by AppendQuoted back into the bytes it stands for:
// \xHH is one raw byte, \u and \U are code points written in UTF-8. Returns
// nothing when `quoted` is not such a literal. For tests only: it accepts
// exactly the escapes that quoting writes.
std::optional<std::string> Unquote(std::string_view quoted);

// True when `bytes` is well-formed UTF-8 (shortest forms, no surrogates, at
// most U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

}  // namespace fanout::text::testing
