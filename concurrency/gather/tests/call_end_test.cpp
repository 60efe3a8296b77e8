// Why a call ended, as its report says, on both paths.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/coro/sleep.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What each evaluator of a case does: answers, fails, or waits (a second,
// ended early by the call's end).
enum class Does { kAnswers, kFails, kWaits };

struct Case {
  const char* name;
  std::vector<Does> evaluators;
  CallOptions options;
  bool stop_soon = false;  // a stop request after 50 ms
  CallEnd expected;
};

Report RunCase(const Case& c, bool coroutine) {
  std::stop_source stop;
  CallOptions options = c.options;
  if (c.stop_soon) options.stop = stop.get_token();
  std::thread stopper;
  if (c.stop_soon)
    stopper = std::thread([&stop] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
  Report report;
  if (coroutine) {
    std::vector<CoEvaluator> evaluators;
    for (const Does does : c.evaluators) {
      evaluators.push_back([does](const Value&) -> coro::Task<Outcome> {
        if (does == Does::kWaits) co_await coro::Sleep(1s);
        if (does == Does::kFails) co_return Outcome{Value(), Failure("no")};
        co_return Outcome{Value::Text("yes"), Failure()};
      });
    }
    report = DivideAndConquer(Value(), evaluators, options);
  } else {
    std::vector<Evaluator> evaluators;
    for (const Does does : c.evaluators) {
      evaluators.push_back([does](const Value&) {
        if (does == Does::kWaits) {
          std::mutex mutex;
          std::condition_variable_any woken;
          std::unique_lock lock(mutex);
          woken.wait_for(lock, CurrentStopToken(), 1s, [] { return false; });
        }
        if (does == Does::kFails) return Outcome{Value(), Failure("no")};
        return Outcome{Value::Text("yes"), Failure()};
      });
    }
    report = DivideAndConquer(Value(), evaluators, options);
  }
  if (stopper.joinable()) stopper.join();
  return report;
}

class CallEndTest : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(CallEndTest, TheReportSaysWhyTheCallEnded) {
  const auto& [test, coroutine] = GetParam();
  EXPECT_EQ(RunCase(test, coroutine).ended, test.expected);
}

const Case kCases[] = {
    {"Everything", {Does::kAnswers, Does::kFails}, {}, false, CallEnd::kEveryOutcome},
    {"EverythingWithAPolicyThatNeverHadEnough",
     {Does::kFails, Does::kFails},
     {.policy = GatherPolicy::FirstSuccess()},
     false,
     CallEnd::kEveryOutcome},
    {"ADeadlineThatDoesNotPass",
     {Does::kWaits, Does::kAnswers},
     {.deadline = Clock::now() + 24h},
     false,
     CallEnd::kEveryOutcome},
    {"ThePolicy", {Does::kAnswers, Does::kWaits}, {.policy = GatherPolicy::FirstSuccess()}, false, CallEnd::kPolicy},
    {"TheFirstFailure", {Does::kFails, Does::kWaits}, {.stop_at_first_failure = true}, false, CallEnd::kFirstFailure},
    {"AStop", {Does::kWaits, Does::kAnswers}, {}, true, CallEnd::kStopped},
};

INSTANTIATE_TEST_SUITE_P(Cases, CallEndTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Coroutines" : "_ThreadPool");
                         });

// A deadline is set as the call starts, so it is not in the table.
TEST(CallEndDeadlineTest, APassedDeadlineIsSaidSoOnBothPaths) {
  for (const bool coroutine : {false, true}) {
    Case c{"", {Does::kWaits, Does::kAnswers}, {.deadline = Clock::now() + 50ms}, false, CallEnd::kDeadline};
    EXPECT_EQ(RunCase(c, coroutine).ended, CallEnd::kDeadline) << coroutine;
  }
}

}  // namespace
}  // namespace fanout

namespace fanout {
namespace {

// Evaluators that sleep `sleeps[i]` (on the path's own waits), each.
Report Sleepers(bool coroutine, const std::vector<std::chrono::milliseconds>& sleeps, const CallOptions& options) {
  if (coroutine) {
    std::vector<CoEvaluator> evaluators;
    for (const auto sleep : sleeps) {
      evaluators.push_back([sleep](const Value&) -> coro::Task<Outcome> {
        co_await coro::Sleep(sleep);
        co_return Outcome{Value::Text("done"), Failure()};
      });
    }
    return DivideAndConquer(Value(), evaluators, options);
  }
  std::vector<Evaluator> evaluators;
  for (const auto sleep : sleeps) {
    evaluators.push_back([sleep](const Value&) {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait_for(lock, CurrentStopToken(), sleep, [] { return false; });
      return Outcome{Value::Text("done"), Failure()};
    });
  }
  return DivideAndConquer(Value(), evaluators, options);
}

class TimingsTest : public ::testing::TestWithParam<bool> {};  // true: the coroutine path

TEST_P(TimingsTest, EachEvaluatorSaysWhenItBeganAndWhenItsOutcomeArrived) {
  const auto start = Clock::now();
  const Report report = Sleepers(GetParam(), {20ms, 60ms, 40ms}, {.timings = true});
  const auto end = Clock::now();
  ASSERT_EQ(report.timings.size(), 3u);
  const std::chrono::milliseconds slept[] = {20ms, 60ms, 40ms};
  for (std::size_t i = 0; i < 3; ++i) {
    const EvaluatorTiming& timing = report.timings[i];
    ASSERT_TRUE(timing.began && timing.arrived) << i;
    EXPECT_GE(*timing.began, start);
    EXPECT_GE(*timing.arrived - *timing.began, slept[i]) << i;
    EXPECT_LE(*timing.arrived, end);
  }
  EXPECT_TRUE(Sleepers(GetParam(), {1ms}, {}).timings.empty()) << "no timings unless asked";
}

TEST_P(TimingsTest, OnesCutShortArriveAtTheEndAndOnesNeverBegunHaveNone) {
  // One at a time: the first is cut short by the deadline, the others never begin.
  const Report report =
      Sleepers(GetParam(), {10s, 10s, 10s}, {.deadline = Clock::now() + 100ms, .max_concurrent = 1, .timings = true});
  EXPECT_EQ(report.ended, CallEnd::kDeadline);
  ASSERT_EQ(report.timings.size(), 3u);
  ASSERT_TRUE(report.timings[0].began && report.timings[0].arrived);
  EXPECT_GE(*report.timings[0].arrived - *report.timings[0].began, 80ms);
  EXPECT_LT(*report.timings[0].arrived - *report.timings[0].began, 5s);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(report.timings[i].began) << i;
    EXPECT_FALSE(report.timings[i].arrived) << i;
  }
}

// Timings are read from a cheaper clock where there is one and converted at
// the end: each must agree with the steady clock as the evaluator itself read
// it, on whichever processor it ran.
TEST_P(TimingsTest, TimingsAgreeWithTheSteadyClockOnEveryThread) {
  constexpr std::size_t kEvaluators = 32;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> seen(kEvaluators);
  const auto body = [&seen](std::size_t i) {
    seen[i].first = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 4));
    seen[i].second = Clock::now();
  };
  Report report;
  if (GetParam()) {
    std::vector<CoEvaluator> evaluators;
    for (std::size_t i = 0; i < kEvaluators; ++i) {
      evaluators.push_back([&body, i](const Value&) -> coro::Task<Outcome> {
        body(i);
        co_return Outcome{Value(), Failure()};
      });
    }
    report = DivideAndConquer(Value(), evaluators, {.timings = true});
  } else {
    std::vector<Evaluator> evaluators;
    for (std::size_t i = 0; i < kEvaluators; ++i) {
      evaluators.push_back([&body, i](const Value&) {
        body(i);
        return Outcome{Value(), Failure()};
      });
    }
    report = DivideAndConquer(Value(), evaluators, {.timings = true});
  }
  ASSERT_EQ(report.timings.size(), kEvaluators);
  // The conversion may be off by the time between two clock reads; the
  // bound is generous for a loaded machine, and still far below the sleeps.
  constexpr auto kSlack = 200us;
  for (std::size_t i = 0; i < kEvaluators; ++i) {
    const EvaluatorTiming& timing = report.timings[i];
    ASSERT_TRUE(timing.began && timing.arrived) << i;
    EXPECT_LE(*timing.began, seen[i].first + kSlack) << i;
    EXPECT_GE(*timing.arrived + kSlack, seen[i].second) << i;
    // Nor far off the other way: a conversion at a wrong rate would be.
    EXPECT_GE(*timing.began + 1s, seen[i].first) << i;
    EXPECT_LE(*timing.arrived, seen[i].second + 1s) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, TimingsTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("Coroutines") : std::string("ThreadPool");
});

}  // namespace
}  // namespace fanout
