#pragma once

// Outcomes in a form that does not depend on the order they were taken in.

#include <algorithm>
#include <string>
#include <vector>

#include "fanout/gather/divide_and_conquer.hpp"

namespace fanout::testing {

// The texts of `list`, sorted; an absent entry reads "<absent>".
inline std::vector<std::string> Texts(const List& list) {
  std::vector<std::string> texts;
  for (const Value& v : list) texts.emplace_back(v.text() ? *v.text() : std::string_view("<absent>"));
  std::sort(texts.begin(), texts.end());
  return texts;
}

inline std::vector<std::string> Messages(const std::vector<Failure>& failures) {
  std::vector<std::string> messages;
  for (const Failure& f : failures) messages.push_back(f.message());
  std::sort(messages.begin(), messages.end());
  return messages;
}

}  // namespace fanout::testing
