#pragma once

// How quoting writes a valid multibyte UTF-8 sequence: as it is when its
// code point is printable, else as its escape (\uHHHH below U+10000, else
// \UHHHHHHHH). Internal to the text library: the quoting loop and the
// kernels write sequences the same way.

#include <cstddef>
#include <cstring>

#include "byte_escape.hpp"
#include "printable.hpp"

namespace fanout::text::detail {

// How many bytes WriteSequence writes for a sequence of `length` bytes.
inline std::size_t QuotedSequenceLength(char32_t code_point, int length) noexcept {
  if (InPrintableTable(code_point)) return static_cast<std::size_t>(length);
  return code_point < 0x10000 ? 6 : 10;
}

// Writes the sequence of `length` bytes at `from`, which decodes to
// `code_point`, and returns the end of what it wrote. With `four_readable`
// (four bytes at `from` may be read) a printable one is copied four bytes
// at once, writing up to four bytes in all.
inline char* WriteSequence(char* out, const unsigned char* from, int length, char32_t code_point,
                           bool four_readable) noexcept {
  if (InPrintableTable(code_point)) {
    std::memcpy(out, from, four_readable ? 4 : static_cast<std::size_t>(length));
    return out + length;
  }
  if (code_point < 0x10000) return out + WriteHexEscape(out, 'u', code_point, 4);
  return out + WriteHexEscape(out, 'U', code_point, 8);
}

}  // namespace fanout::text::detail
