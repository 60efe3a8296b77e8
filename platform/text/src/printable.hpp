#pragma once

// Which code points quoting writes as they are (see IsPrintable in
// fanout/text/quote.hpp): the generated table and its lookup, for the
// quoting loop and the kernels. Internal to the text library.

#include <cstdint>

namespace fanout::text::detail {

#include "printable_table.inc"

// IsPrintable for a code point known to be at most U+10FFFF, for the
// quoting loop to inline.
constexpr bool InPrintableTable(char32_t code_point) noexcept {
  const std::uint64_t* page = kPrintableBits[kPrintablePage[code_point >> 8]];
  const unsigned offset = code_point & 0xff;
  return (page[offset >> 6] >> (offset & 63)) & 1;
}

}  // namespace fanout::text::detail
