#pragma once

// Checks on a Report that both fan-out paths must pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "fanout/gather/divide_and_conquer.hpp"

namespace fanout::testing {

// Every evaluator, 0 to n - 1, is behind exactly one entry, and each list has
// an origin per entry.
inline void ExpectEveryIndexOnce(const Report& report, std::size_t n) {
  std::vector<std::size_t> all = report.out_from;
  all.insert(all.end(), report.errs_from.begin(), report.errs_from.end());
  std::sort(all.begin(), all.end());
  std::vector<std::size_t> expected(n);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(report.out_from.size(), report.out.size());
  EXPECT_EQ(report.errs_from.size(), report.errs.size());
}

}  // namespace fanout::testing
