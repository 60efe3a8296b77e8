// The timer set on its own, with no thread and no runtime: what is due
// comes out in deadline order whichever structure holds it.

#include "timer_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace fanout::coro::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t At(const TimerNode& timer) {
  return timer.deadline.time_since_epoch().count();
}

class TimerSetTest : public ::testing::Test {
 protected:
  TimerNode& Timer(std::int64_t at) {
    TimerNode& timer = nodes_.emplace_back();
    timer.deadline = Clock::time_point(Clock::duration(at));
    return timer;
  }
  // Takes out everything due by `now`, in the order it comes.
  std::vector<std::int64_t> Due(std::int64_t now) {
    std::vector<std::int64_t> due;
    while (TimerNode* timer = set_.PopDue(now)) due.push_back(At(*timer));
    return due;
  }

  std::deque<TimerNode> nodes_;  // stay where they are
  TimerSet set_;
};

TEST_F(TimerSetTest, TimersInDeadlineOrderGoToTheSortedRun) {
  for (std::int64_t at : {10, 20, 20, 30}) EXPECT_EQ(set_.Add(Timer(at)), at == 10);
  for (const TimerNode& timer : nodes_) EXPECT_TRUE(timer.in_run);
  EXPECT_EQ(set_.NextDeadline(), 10);
  EXPECT_EQ(Due(25), (std::vector<std::int64_t>{10, 20, 20}));
  EXPECT_EQ(set_.NextDeadline(), 30);
}

TEST_F(TimerSetTest, AnEarlierTimerGoesToTheHeapAndComesOutFirst) {
  set_.Add(Timer(50));
  EXPECT_TRUE(set_.Add(Timer(5)));
  EXPECT_FALSE(nodes_.back().in_run);
  EXPECT_FALSE(set_.Add(Timer(7)));
  EXPECT_EQ(Due(100), (std::vector<std::int64_t>{5, 7, 50}));
  EXPECT_TRUE(set_.empty());
  EXPECT_EQ(set_.NextDeadline(), kNoDeadline);
}

TEST_F(TimerSetTest, CancellingTheRootOrAMiddleChildKeepsTheRestInOrder) {
  set_.Add(Timer(100));                                                  // the run
  for (std::int64_t at : {40, 10, 30, 20, 50, 60}) set_.Add(Timer(at));  // the heap
  TimerNode& root = nodes_[2];                                           // 10
  ASSERT_EQ(set_.Earliest(), &root);
  set_.Remove(root);
  EXPECT_EQ(set_.NextDeadline(), 20);
  set_.Remove(nodes_[3]);  // 30, somewhere below the root
  set_.Remove(nodes_[0]);  // 100, the whole run
  EXPECT_EQ(Due(1000), (std::vector<std::int64_t>{20, 40, 50, 60}));
}

TEST_F(TimerSetTest, NothingIsDueBeforeItsDeadline) {
  set_.Add(Timer(10));
  EXPECT_TRUE(Due(9).empty());
  EXPECT_EQ(Due(10), (std::vector<std::int64_t>{10}));
}

// Adds, cancels and takes what is due in random order, against a sorted
// list of what should be there.
TEST_F(TimerSetTest, RandomAddsAndCancelsComeOutSorted) {
  std::mt19937 random(7);
  std::vector<TimerNode*> waiting;
  std::int64_t now = 0;
  for (int step = 0; step < 20000; ++step) {
    const unsigned what = random() % 4;
    if (what < 2 || waiting.empty()) {
      TimerNode& timer = Timer(now + static_cast<std::int64_t>(random() % 1000));
      set_.Add(timer);
      waiting.push_back(&timer);
    } else if (what == 2) {
      const std::size_t pick = random() % waiting.size();
      set_.Remove(*waiting[pick]);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(pick));
    } else {
      now += static_cast<std::int64_t>(random() % 300);
      const std::vector<std::int64_t> due = Due(now);
      std::vector<std::int64_t> expected;
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (At(**it) <= now) {
          expected.push_back(At(**it));
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(due, expected) << "step " << step;
    }
    std::int64_t next = kNoDeadline;
    for (const TimerNode* timer : waiting) next = std::min(next, At(*timer));
    ASSERT_EQ(set_.NextDeadline(), next) << "step " << step;
  }
}

// In builds that check, a timer that breaks its state machine stops the
// process where it happened.
TEST(TimerNodeDeathTest, AnIllegalTransitionStopsTheProcess) {
#if FANOUT_CHECKS_ON
  TimerNode timer;
  EXPECT_DEATH(timer.MoveTo(TimerNode::State::kFired), "broken invariant");
  timer.MoveTo(TimerNode::State::kWaiting);
  timer.MoveTo(TimerNode::State::kFired);
  EXPECT_DEATH(timer.MoveTo(TimerNode::State::kCancelled), "broken invariant");
#else
  GTEST_SKIP() << "this build does not check (FANOUT_CHECKS is off and NDEBUG is set)";
#endif
}

}  // namespace
}  // namespace fanout::coro::detail
