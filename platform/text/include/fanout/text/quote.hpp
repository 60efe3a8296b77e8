#pragma once

#include <string>
#include <string_view>

#include "fanout/text/export.hpp"

namespace fanout::text {

// True for the code points that quoting writes as they are: the ASCII space
// and every code point in the Unicode 9.0.0 general categories L, M, N, P and
// S. Code points assigned by later Unicode versions are not printable here.
FANOUT_TEXT_EXPORT bool IsPrintable(char32_t code_point) noexcept;

// Appends `text` to `out` as a double-quoted literal.
//
// `text` is any byte sequence (embedded NULs included) and is read one UTF-8
// sequence at a time:
//   - '"' and '\' are preceded by a backslash;
//   - printable code points are copied as they are, in UTF-8;
//   - 7..13 become \a \b \t \n \v \f \r, any other code point below 32 \xHH;
//   - any other non-printable code point becomes \uHHHH below 65536, else
//     \UHHHHHHHH;
//   - a byte that does not start a valid sequence (stray continuation byte,
//     overlong form, surrogate, above U+10FFFF, truncated sequence) becomes
//     \xHH, and reading resumes at the very next byte.
// Hex digits are lower case. The output is always valid UTF-8 and holds no
// raw control characters. Thread-safe; `out` must not alias `text`.
FANOUT_TEXT_EXPORT void AppendQuoted(std::string& out, std::string_view text);

// Returns `text` as AppendQuoted writes it.
FANOUT_TEXT_EXPORT std::string Quoted(std::string_view text);

}  // namespace fanout::text
