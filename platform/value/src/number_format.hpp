#pragma once

// How the dump writes a double: the shortest decimal that reads back as the
// same double, laid out as ECMAScript's Number-to-string does (plain digits
// for magnitudes from 1e-6 up to 1e21, the exponent form "1e+21" beyond),
// with "-0", "NaN", "+Inf" and "-Inf" for the values that rule leaves out.

#include <string>

namespace fanout::detail {

void AppendFloat64(std::string& out, double number);

}  // namespace fanout::detail
