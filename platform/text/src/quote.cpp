#include "fanout/text/quote.hpp"

#include <cstdint>
#include <cstring>

namespace fanout::text {
namespace {

#include "printable_table.inc"

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

constexpr std::uint64_t HasZeroByte(std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; }

// True when all eight bytes are ASCII that is copied as it is: 0x20..0x7e
// except '"' and '\'.
constexpr bool AllPlainAscii(std::uint64_t v) {
  const std::uint64_t non_ascii = v & kHighBits;
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighBits;
  const std::uint64_t special = HasZeroByte(v ^ (kOnes * 0x7f)) | HasZeroByte(v ^ (kOnes * '"')) |
                                HasZeroByte(v ^ (kOnes * '\\'));
  return (non_ascii | below_space | special) == 0;
}

constexpr bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

void AppendHex(std::string& out, char marker, std::uint32_t value, int digits) {
  char buffer[10];
  buffer[0] = '\\';
  buffer[1] = marker;
  for (int i = digits - 1; i >= 0; --i) {
    buffer[2 + i] = kHexDigits[value & 0xf];
    value >>= 4;
  }
  out.append(buffer, static_cast<std::size_t>(2 + digits));
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\v': out.append("\\v"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default:
      if (c < 0x20) {
        AppendHex(out, 'x', c, 2);
      } else {
        AppendHex(out, 'u', c, 4);  // DEL
      }
  }
}

constexpr bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Decodes the UTF-8 sequence at `p`, whose lead byte is >= 0x80. Returns its
// length and sets `code_point`, or returns 0 when the bytes do not form a
// valid, shortest-form sequence of a scalar value.
int DecodeMultiByte(const unsigned char* p, const unsigned char* end, char32_t& code_point) {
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
    code_point = (char32_t{lead} & 0x07) << 18 | char32_t{p[1] & 0x3fu} << 12 |
                 char32_t{p[2] & 0x3fu} << 6 | (p[3] & 0x3f);
    return 4;
  }
  return 0;
}

}  // namespace

bool IsPrintable(char32_t code_point) noexcept {
  if (code_point > 0x10ffff) return false;
  const std::uint64_t* page = kPrintableBits[kPrintablePage[code_point >> 8]];
  const unsigned offset = code_point & 0xff;
  return (page[offset >> 6] >> (offset & 63)) & 1;
}

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Bytes from `run` to `p` are copied unchanged; they are flushed in one
  // append whenever an escape is due.
  const unsigned char* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (!AllPlainAscii(word)) break;
      p += 8;
    }
    while (p < end && IsPlainAscii(*p)) ++p;
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      flush();
      AppendAsciiEscape(out, c);
      run = ++p;
      continue;
    }
    char32_t code_point = 0;
    const int length = DecodeMultiByte(p, end, code_point);
    if (length == 0) {
      flush();
      AppendHex(out, 'x', c, 2);
      run = ++p;
    } else if (IsPrintable(code_point)) {
      p += length;
    } else {
      flush();
      if (code_point < 0x10000) {
        AppendHex(out, 'u', code_point, 4);
      } else {
        AppendHex(out, 'U', code_point, 8);
      }
      run = (p += length);
    }
  }
  flush();
  out.push_back('"');
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace fanout::text
