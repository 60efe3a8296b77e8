/*
 * Checks a token against the JSON number grammar by hand, then converts it with std::from_chars. A
 * token with neither fraction nor exponent is tried as int64, then as uint64, and otherwise keeps
 * its digits as a big number in the tree; one with either becomes a double. The scan also notes
 * the integer digits, the zeros that open the fraction and the exponent, which serve to tell
 * overflow from underflow when the double conversion reports a value out of range.
 */
#include "number.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace fanout::json::detail {
namespace {

bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

}  // namespace

NumberResult ParseNumber(std::string_view token, TreeBuilder& tree) {
  const char* const begin = token.data();
  const char* const end = begin + token.size();
  const char* p = begin;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end || !IsDigit(*p)) return {TreeBuilder::Part(), "invalid number"};
  const char* const integer_begin = p;
  if (*p == '0') {
    ++p;
    if (p != end && IsDigit(*p)) return {TreeBuilder::Part(), "leading zero in a number"};
  } else {
    while (p != end && IsDigit(*p)) ++p;
  }
  const std::ptrdiff_t integer_digits = p - integer_begin;
  bool integral = true;
  std::ptrdiff_t leading_fraction_zeros = 0;
  if (p != end && *p == '.') {
    integral = false;
    ++p;
    if (p == end || !IsDigit(*p)) return {TreeBuilder::Part(), "a number's fraction has no digits"};
    const bool zero_integer = *integer_begin == '0';
    const char* const fraction_begin = p;
    while (p != end && IsDigit(*p)) ++p;
    if (zero_integer) {
      // Only behind a zero integer part do these zeros place the first significant digit: 0.001
      // counts 2.
      for (const char* z = fraction_begin; z != p && *z == '0'; ++z) ++leading_fraction_zeros;
    }
  }
  long exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    bool exponent_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
    if (p == end || !IsDigit(*p)) return {TreeBuilder::Part(), "a number's exponent has no digits"};
    for (; p != end && IsDigit(*p); ++p) {
      // The digits past the cap are still consumed, but the value stays at 9,999,999 or less, so
      // that a long exponent cannot overflow.
      if (exponent < 1'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (p != end) return {TreeBuilder::Part(), "invalid number"};

  if (integral) {
    std::int64_t signed_number = 0;
    if (std::from_chars(begin, end, signed_number).ec == std::errc())
      return {TreeBuilder::Int64(signed_number), nullptr};
    std::uint64_t unsigned_number = 0;
    // Reached by integers outside int64, such as 9223372036854775808.
    if (!negative && std::from_chars(begin, end, unsigned_number).ec == std::errc()) {
      return {TreeBuilder::Uint64(unsigned_number), nullptr};
    }
    return {tree.BigNumber(token), nullptr};
  }
  double number = 0;
  const auto parsed = std::from_chars(begin, end, number);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Too large, or so small that it is zero: which one, the position of its
    // first significant digit tells.
    const bool zero_integer = *integer_begin == '0';
    // 1e400 gives 400 + 1 = 401, too large; 0.001e-400 gives -400 - 2 = -402, which underflows to
    // zero.
    const long magnitude = zero_integer ? exponent - static_cast<long>(leading_fraction_zeros)
                                        : exponent + static_cast<long>(integer_digits);
    if (magnitude > 0) return {TreeBuilder::Part(), "number outside the double range"};
    return {TreeBuilder::Float64(negative ? -0.0 : 0.0), nullptr};
  }
  if (parsed.ec != std::errc() || parsed.ptr != end) return {TreeBuilder::Part(), "invalid number"};
  return {TreeBuilder::Float64(number), nullptr};
}

}  // namespace fanout::json::detail
