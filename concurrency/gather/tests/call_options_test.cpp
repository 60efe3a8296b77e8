// What only the thread-pool path does with options: late outcomes of
// evaluators that ignore the stop, refusing starters, and many calls at once.
// What both paths do is in options_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fanout/gather/divide_and_conquer.hpp"
#include "fanout/tasks/thread_pool.hpp"
#include "report_checks.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers with its own position, as text, or fails with it.
Evaluator Answer(std::size_t index) {
  return [index](const Value&) { return Outcome{Value::Text(std::to_string(index)), Failure()}; };
}
Evaluator Refuse(std::size_t index) {
  return [index](const Value&) { return Outcome{Value(), Failure(std::to_string(index))}; };
}

using testing::ExpectEveryIndexOnce;

TEST(CallOptionsTest, TheLateOutcomeOfAnEvaluatorThatIgnoresTheStopIsDropped) {
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::latch>(1);
  const Evaluator stubborn = [release, finished](const Value&) {
    release->wait();
    finished->count_down();
    return Outcome{Value::Text("too late"), Failure()};
  };
  const Report report = DivideAndConquer(Value(), {stubborn, Answer(1)}, CallOptions{.deadline = Clock::now() + 50ms});
  ASSERT_EQ(report.errs.size(), 1u);
  EXPECT_EQ(report.errs[0].kind(), FailureKind::kDeadlineExceeded);
  EXPECT_EQ(report.out.size(), 1u);
  release->count_down();  // the outcome now arrives after the call ended
  finished->wait();
}

TEST(FailureKindTest, EachCauseHasItsKindAndAThrownExceptionIsKept) {
  const Evaluator throws = [](const Value&) -> Outcome { throw std::out_of_range("no such page"); };
  struct RefuseAll : tasks::TaskStarter {
    std::error_code Start(tasks::Task) override {
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
  } refuse_all;
  const auto [out, errs] = DivideAndConquer(Value(), {Refuse(0), throws});
  ASSERT_EQ(errs.size(), 2u);
  for (const Failure& failure : errs) {
    if (failure.kind() == FailureKind::kThrew) {
      EXPECT_EQ(failure.message(), "no such page");
      EXPECT_THROW(std::rethrow_exception(failure.exception()), std::out_of_range);
    } else {
      EXPECT_EQ(failure.kind(), FailureKind::kEvaluator);
      EXPECT_FALSE(failure.exception());
    }
  }
  const auto [none, refused] = DivideAndConquer(Value(), {Answer(0)}, refuse_all);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].kind(), FailureKind::kNotStarted);
}

TEST(CallOptionsTest, ALimitWithNoTaskStartedRefusesEveryEvaluator) {
  struct RefuseAll : tasks::TaskStarter {
    std::error_code Start(tasks::Task) override {
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
  } refuse_all;
  const Report report =
      DivideAndConquer(Value(), std::vector<Evaluator>(7, Answer(0)), CallOptions{.max_concurrent = 2}, refuse_all);
  ASSERT_EQ(report.errs.size(), 7u);
  for (const Failure& failure : report.errs) EXPECT_EQ(failure.kind(), FailureKind::kNotStarted);
  ExpectEveryIndexOnce(report, 7);
}

// Many calls at once, each with a deadline that cuts some evaluators short.
TEST(CallOptionsTest, ConcurrentCallsWithDeadlinesEachAccountForEveryEvaluator) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t] {
      std::mt19937 random(static_cast<unsigned>(t) + 11u);
      for (int call = 0; call < 30; ++call) {
        const std::size_t n = 1 + random() % 12;
        std::vector<Evaluator> evaluators;
        for (std::size_t i = 0; i < n; ++i) {
          const auto pause = std::chrono::milliseconds(random() % 8);
          evaluators.push_back([pause, i](const Value&) {
            std::this_thread::sleep_for(pause);
            return Outcome{Value::Text(std::to_string(i)), Failure()};
          });
        }
        const CallOptions options{.deadline = Clock::now() + 4ms, .max_concurrent = call % 3 == 0 ? 2u : 0u};
        const Report report = DivideAndConquer(Value(), evaluators, options);
        ExpectEveryIndexOnce(report, n);
        for (const Failure& failure : report.errs) ASSERT_EQ(failure.kind(), FailureKind::kDeadlineExceeded);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
}

// Starting threads can take longer than the deadline: the call looks at it
// between starts, and the evaluators not started by then count as out of
// time and are never started. Once with a starter that takes 2 ms a start
// (a second for all of them), once with thousands of real threads.
Evaluator WaitsForTheStop(const std::shared_ptr<std::atomic<int>>& began) {
  return [began](const Value&) {
    ++*began;
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, CurrentStopToken(), [] { return false; });
    return Outcome{Value::Text("late"), Failure()};
  };
}

TEST(CallOptionsTest, ADeadlineHoldsWhileThreadsAreStillStarting) {
  struct SlowStarter : tasks::TaskStarter {
    std::error_code Start(tasks::Task task) override {
      std::this_thread::sleep_for(2ms);
      return tasks::CachedThreadPool::Shared().Start(std::move(task));
    }
  } slow;
  for (const std::size_t count : {std::size_t{500}, std::size_t{2000}}) {
    const auto began = std::make_shared<std::atomic<int>>(0);
    const std::vector<Evaluator> evaluators(count, WaitsForTheStop(began));
    const auto start = Clock::now();
    const CallOptions options{.deadline = start + 100ms};
    const Report report = count == 500 ? DivideAndConquer(Value(), evaluators, options, slow)
                                       : DivideAndConquer(Value(), evaluators, options);
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, 600ms) << count << ": the call waited for its threads to start";
    EXPECT_EQ(report.errs.size(), count);
    for (const Failure& failure : report.errs) ASSERT_EQ(failure.kind(), FailureKind::kDeadlineExceeded);
    ExpectEveryIndexOnce(report, count);
    const int began_at_return = began->load();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(began->load(), began_at_return + 64) << count << ": evaluators began long after the call returned";
  }
}

}  // namespace
}  // namespace fanout
