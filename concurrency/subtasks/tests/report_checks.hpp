#pragma once

// Checks on a Report that both fan-out paths must pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "fanout/subtasks/divide_and_conquer.hpp"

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

// A call of three evaluators, of which only the middle one answers (with a
// failure), that ended at that failure: the other two are cancelled.
inline void ExpectEndedAtTheMiddleFailure(const Report& report) {
  ASSERT_EQ(report.errs.size(), 3u);
  EXPECT_EQ(report.errs[0].kind(), FailureKind::kEvaluator);
  EXPECT_EQ(report.errs_from[0], 1u);
  EXPECT_EQ(report.errs[1].kind(), FailureKind::kCancelled);
  EXPECT_EQ(report.errs[2].kind(), FailureKind::kCancelled);
  ExpectEveryIndexOnce(report, 3);
}

}  // namespace fanout::testing
