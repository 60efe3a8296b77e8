#include "fanout/health/retry_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace fanout::health {
namespace {

using namespace std::chrono_literals;

int ExtrasAllowed(RetryBudget& budget, int tries) {
  int allowed = 0;
  for (int i = 0; i < tries; ++i) allowed += budget.TryExtraAttempt() ? 1 : 0;
  return allowed;
}

TEST(RetryBudgetTest, ExtrasAreARatioOfFirstAttemptsPlusTheFloor) {
  ManualClock clock;
  RetryBudget budget({.ratio = 0.2, .floor_per_second = 10, .most_saved = 100}, clock);
  // The floor alone: ten a second, however many are wanted.
  EXPECT_EQ(ExtrasAllowed(budget, 50), 10);
  EXPECT_EQ(ExtrasAllowed(budget, 50), 0);
  // 1,000 first attempts earn 200 extras, but at most 100 are saved up.
  for (int i = 0; i < 1000; ++i) budget.RecordFirstAttempt();
  EXPECT_EQ(ExtrasAllowed(budget, 500), 100);
  // Under steady load, a fifth of the first attempts, plus the floor's ten.
  clock.Advance(1s);
  int allowed = 0;
  for (int i = 0; i < 400; ++i) {
    budget.RecordFirstAttempt();
    allowed += budget.TryExtraAttempt() ? 1 : 0;  // every call wants one
  }
  EXPECT_EQ(allowed, 80 + 10);
}

TEST(RetryBudgetTest, TheFloorRefillsWithTimeUpToOneSecondsWorth) {
  ManualClock clock;
  RetryBudget budget({.ratio = 0, .floor_per_second = 4, .most_saved = 0}, clock);
  EXPECT_EQ(ExtrasAllowed(budget, 10), 4);
  clock.Advance(500ms);
  EXPECT_EQ(ExtrasAllowed(budget, 10), 2);
  clock.Advance(10s);  // a long quiet while saves one second's worth only
  EXPECT_EQ(ExtrasAllowed(budget, 10), 4);
}

}  // namespace
}  // namespace fanout::health
