#pragma once

// How quoting writes a byte that stands for itself: plain ASCII as it is,
// and the other ASCII characters and any byte that does not start a valid
// UTF-8 sequence as their escape. Internal to the text library: the quoting
// loop and the escaping kernels write the same escapes.

#include <array>
#include <cstdint>

namespace fanout::text::detail {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Writes a backslash, `marker` and `digits` lower-case hex digits of `value`
// to `out`; returns how many bytes that is.
constexpr int WriteHexEscape(char* out, char marker, std::uint32_t value, int digits) {
  out[0] = '\\';
  out[1] = marker;
  for (int i = digits + 1; i >= 2; --i, value >>= 4) out[i] = kHexDigits[value & 0xf];
  return 2 + digits;
}

// How one byte is written when it stands for itself: plain ASCII as it is,
// the other ASCII characters and any byte that does not start a valid UTF-8
// sequence as their escape.
struct ByteEscape {
  char text[8];
  std::uint8_t length;
};

constexpr ByteEscape MakeByteEscape(unsigned c) {
  ByteEscape e{};
  auto hex = [&e](char marker, unsigned value, int digits) {
    e.length = static_cast<std::uint8_t>(WriteHexEscape(e.text, marker, value, digits));
  };
  auto named = [&e](char letter) {
    e.text[0] = '\\';
    e.text[1] = letter;
    e.length = 2;
  };
  switch (c) {
    case '"': named('"'); break;
    case '\\': named('\\'); break;
    case '\a': named('a'); break;
    case '\b': named('b'); break;
    case '\t': named('t'); break;
    case '\n': named('n'); break;
    case '\v': named('v'); break;
    case '\f': named('f'); break;
    case '\r': named('r'); break;
    case 0x7f: hex('u', c, 4); break;
    default:
      if (c < 0x20 || c >= 0x80) {
        hex('x', c, 2);
      } else {
        e.text[0] = static_cast<char>(c);
        e.length = 1;
      }
  }
  return e;
}

inline constexpr auto kByteEscapes = [] {
  std::array<ByteEscape, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = MakeByteEscape(c);
  return table;
}();

}  // namespace fanout::text::detail
