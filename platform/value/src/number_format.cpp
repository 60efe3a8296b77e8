/*
 * Turns a double into text by peeling off NaN, infinities, the sign and zero, then taking the
 * shortest round-trip digits and placing the point by their count k and the exponent n.
 */
#include "number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace fanout::detail {

void AppendFloat64(std::string& out, double number) {
  if (std::isnan(number)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(number)) {
    out.append(number > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Testing the sign bit rather than comparing with zero keeps the minus of -0.0, which compares
  // equal to 0.
  if (std::signbit(number)) {
    out.push_back('-');
    number = -number;
  }
  if (number == 0) {
    out.push_back('0');
    return;
  }
  // The shortest round-trip digits, as "d.ddde±x": k digits and a decimal
  // exponent n such that the value is 0.digits × 10^n.
  char scientific[32];
  const auto written = std::to_chars(scientific, scientific + sizeof scientific, number, std::chars_format::scientific);
  const std::string_view text(scientific, static_cast<std::size_t>(written.ptr - scientific));
  const std::size_t e_at = text.find('e');
  char digits[24];
  int k = 0;
  for (std::size_t i = 0; i < e_at; ++i) {
    if (text[i] != '.') digits[k++] = text[i];
  }
  int exponent = 0;
  const char* exponent_begin = text.data() + e_at + 1;
  // std::from_chars accepts a leading minus but not a plus, so the plus has to be stepped over.
  if (*exponent_begin == '+') ++exponent_begin;
  std::from_chars(exponent_begin, text.data() + text.size(), exponent);
  const int n = exponent + 1;
  const std::string_view all(digits, static_cast<std::size_t>(k));
  // An integer, padded with zeros: 1200 gives digits "12", k = 2 and n = 4, so two zeros follow.
  if (k <= n && n <= 21) {
    out.append(all);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 1234.5 has n = 4, giving "1234" and "5".
    out.append(all.substr(0, static_cast<std::size_t>(n)));
    out.push_back('.');
    out.append(all.substr(static_cast<std::size_t>(n)));
  } else if (-6 < n && n <= 0) {
    // 0.000001 has n = -5, so five zeros follow the point; 1e-7 has n = -6 and takes the exponent
    // form.
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(all);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(all.substr(1));
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    char power[8];
    const auto power_end = std::to_chars(power, power + sizeof power, std::abs(n - 1));
    out.append(power, power_end.ptr);
  }
}

}  // namespace fanout::detail
