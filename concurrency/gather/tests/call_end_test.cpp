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
