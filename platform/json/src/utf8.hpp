#pragma once

// Where text stops being valid UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <string_view>

namespace fanout::json::detail {

// The offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t FirstInvalidUtf8(std::string_view text) noexcept;

}  // namespace fanout::json::detail
