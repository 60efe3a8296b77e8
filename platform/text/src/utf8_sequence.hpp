#pragma once

// Decoding one UTF-8 sequence as quoting reads them, for the quoting loop
// and the kernels. Internal to the text library.

#include <cstddef>

namespace fanout::text::detail {

constexpr bool IsContinuation(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

// Decodes the UTF-8 sequence at `p`, whose lead byte is >= 0x80. Returns its
// length and sets `code_point`, or returns 0 when the bytes do not form a
// valid, shortest-form sequence of a scalar value.
inline int DecodeMultiByte(const unsigned char* p, const unsigned char* end, char32_t& code_point) {
  const unsigned char lead = p[0];
  const std::ptrdiff_t available = end - p;
  if (lead >= 0xc2 && lead <= 0xdf) {
    if (available < 2 || !IsContinuation(p[1])) return 0;
    code_point = (char32_t{lead} & 0x1f) << 6 | (p[1] & 0x3f);
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    if (available < 3) return 0;
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    if (p[1] < low || p[1] > high || !IsContinuation(p[2])) return 0;
    code_point = (char32_t{lead} & 0x0f) << 12 | char32_t{p[1] & 0x3fu} << 6 | (p[2] & 0x3f);
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (available < 4) return 0;
    const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
    if (p[1] < low || p[1] > high || !IsContinuation(p[2]) || !IsContinuation(p[3])) return 0;
    code_point =
        (char32_t{lead} & 0x07) << 18 | char32_t{p[1] & 0x3fu} << 12 | char32_t{p[2] & 0x3fu} << 6 | (p[3] & 0x3f);
    return 4;
  }
  return 0;
}

}  // namespace fanout::text::detail
