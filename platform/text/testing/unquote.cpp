/*
 * Reads quoted literals back into bytes and, separately, checks bytes for well-formed UTF-8.
 * Unquote strips the outer quotes and walks the body, using ParseHex for numeric escapes and
 * AppendUtf8 for code points; the first error drops what was built and returns nothing.
 * IsValidUtf8 shares no code or state with that path.
 */
#include "fanout/text/unquote.hpp"

#include <cstdint>

namespace fanout::text::testing {
namespace {

// Does not check `cp`; Unquote rejects surrogates and values above U+10FFFF first. U+00E9 takes
// the two-byte branch and becomes 0xc3 0xa9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The value holds eight digits at most, the longest escape Unquote passes. "1f" gives 1, then 16 +
// 15 = 31.
std::optional<std::uint32_t> ParseHex(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // quoting writes lower case only
    }
  }
  return value;
}

}  // namespace

std::optional<std::string> Unquote(std::string_view quoted) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash ending the body means that the final quote was itself escaped, so the literal is
    // not closed.
    if (i + 1 >= body.size()) return std::nullopt;
    const char kind = body[i + 1];
    // Steps past the backslash and the letter now, so that each `continue` below resumes the loop
    // at the next item.
    i += 2;
    std::size_t digits = 0;
    switch (kind) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 't': out.push_back('\t'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'v': out.push_back('\v'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'r': out.push_back('\r'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    // substr would silently shorten the range, and `\x4` at the end would pass as a one-digit
    // escape.
    if (i + digits > body.size()) return std::nullopt;
    const auto value = ParseHex(body.substr(i, digits));
    if (!value) return std::nullopt;
    i += digits;
    if (kind == 'x') {
      // One raw byte, not a code point: `\xff` gives the single byte 0xff, so the result need not
      // be valid UTF-8.
      out.push_back(static_cast<char>(*value));
    } else {
      if (*value > 0x10ffff || (*value >= 0xd800 && *value <= 0xdfff)) return std::nullopt;
      AppendUtf8(out, *value);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  auto cont = [](unsigned char b) { return (b & 0xc0) == 0x80; };
  while (p < end) {
    const unsigned char lead = *p;
    int length = 0;
    // Bounds for the second byte only. Narrowing them after certain leads excludes overlong forms
    // (0xe0, 0xf0), surrogates (0xed) and values above U+10FFFF (0xf4): 0xe0 0x80 0x80 fails
    // because 0x80 is below 0xa0.
    unsigned char low = 0x80, high = 0xbf;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    // Must come before the reads of p[1] and beyond, which a truncated sequence would take past
    // the end.
    if (end - p < length) return false;
    if (length > 1 && (p[1] < low || p[1] > high)) return false;
    for (int k = 2; k < length; ++k) {
      if (!cont(p[k])) return false;
    }
    p += length;
  }
  // Empty input also ends here and counts as valid.
  return true;
}

}  // namespace fanout::text::testing
