// Deadlines, stop requests, the first-failure policy, failure kinds and the
// origin of every entry.

#include <gtest/gtest.h>

#include <algorithm>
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
#include <vector>

#include "fanout/subtasks/divide_and_conquer.hpp"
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

// Waits until the call it runs in ends early, as a well-behaved slow
// back-end does; counts itself in `stopped` once it has seen that (after the
// call has returned, so the count is shared, not on the test's stack).
using StopCount = std::shared_ptr<std::atomic<int>>;

Evaluator WaitForStop(const StopCount& stopped) {
  return [stopped](const Value&) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a stop request alone ends this wait; a spurious wake-up
    // goes back to sleep. Nothing notifies woken, and in a call with no reason to end early this
    // evaluator would block for good.
    woken.wait(lock, CurrentStopToken(), [] { return false; });
    ++*stopped;
    return Outcome{Value::Text("late"), Failure()};
  };
}

using testing::ExpectEndedAtTheMiddleFailure;
using testing::ExpectEveryIndexOnce;

TEST(CallOptionsTest, ADeadlineEndsTheCallAndNamesWhoDidNotAnswer) {
  const auto stopped = std::make_shared<std::atomic<int>>(0);
  const std::vector<Evaluator> evaluators{Answer(0), WaitForStop(stopped), Answer(2)};
  const auto start = Clock::now();
  // Evaluators 0 and 2 answer at once, so evaluator 1 alone keeps the call open for the full 200
  // ms; the upper bound leaves slack for a busy machine.
  const Report report = DivideAndConquer(Value(), evaluators, CallOptions{.deadline = start + 200ms});
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
  ASSERT_EQ(report.errs.size(), 1u);
  EXPECT_EQ(report.errs[0].kind(), FailureKind::kDeadlineExceeded);
  EXPECT_EQ(report.errs[0].message(), "deadline exceeded");
  EXPECT_EQ(report.errs_from, (std::vector<std::size_t>{1}));
  ExpectEveryIndexOnce(report, 3);
  // The evaluator may see the stop only after the call has returned, so its count is polled. The
  // 30 s limit turns a missing stop into a failed check instead of a hang.
  const auto wait_until = Clock::now() + 30s;
  while (stopped->load() == 0 && Clock::now() < wait_until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(stopped->load(), 1) << "the evaluator was told that the call ended";
}

TEST(CallOptionsTest, TheLateOutcomeOfAnEvaluatorThatIgnoresTheStopIsDropped) {
  // Shared ownership keeps both latches alive for the evaluator, which may still be inside
  // count_down when the test's wait returns.
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::latch>(1);
  const Evaluator stubborn = [release, finished](const Value&) {
    release->wait();
    finished->count_down();
    return Outcome{Value::Text("too late"), Failure()};
  };
  // The evaluator blocks until the test opens release, which happens only after this call returns,
  // so a call that waited for every evaluator would hang here.
  const Report report = DivideAndConquer(Value(), {stubborn, Answer(1)}, CallOptions{.deadline = Clock::now() + 50ms});
  ASSERT_EQ(report.errs.size(), 1u);
  EXPECT_EQ(report.errs[0].kind(), FailureKind::kDeadlineExceeded);
  EXPECT_EQ(report.out.size(), 1u);
  release->count_down();  // the outcome now arrives after the call ended
  finished->wait();
}

TEST(CallOptionsTest, AStopRequestEndsTheCall) {
  const auto stopped = std::make_shared<std::atomic<int>>(0);
  std::stop_source stop;
  std::thread requester([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const std::vector<Evaluator> evaluators{WaitForStop(stopped), Answer(1), WaitForStop(stopped)};
  const Report report = DivideAndConquer(Value(), evaluators, CallOptions{.stop = stop.get_token()});
  // The join comes before the first ASSERT, which returns from the test when it fails: destroying
  // a thread that is still joinable would end the program.
  requester.join();
  ASSERT_EQ(report.errs.size(), 2u);
  for (const Failure& failure : report.errs) EXPECT_EQ(failure.kind(), FailureKind::kCancelled);
  EXPECT_EQ(report.out_from, (std::vector<std::size_t>{1}));
  ExpectEveryIndexOnce(report, 3);
}

TEST(CallOptionsTest, TheFirstFailureEndsTheCallWhenAskedTo) {
  const auto stopped = std::make_shared<std::atomic<int>>(0);
  const std::vector<Evaluator> evaluators{WaitForStop(stopped), Refuse(1), WaitForStop(stopped)};
  const auto start = Clock::now();
  // Neither a deadline nor a stop token is given, and evaluators 0 and 2 wait for a stop, so only
  // the failure of evaluator 1 can end this call.
  const Report report = DivideAndConquer(Value(), evaluators, CallOptions{.stop_at_first_failure = true});
  EXPECT_LT(Clock::now() - start, 5s);
  ExpectEndedAtTheMiddleFailure(report);
}

TEST(CallOptionsTest, WithoutAReasonToEndEarlyEveryOutcomeComesWithItsOrigin) {
  // The fixed seed repeats the same rounds on every run. n lies between 0 and 15, so an empty list
  // is allowed for too, and the deadline is a minute off, too far to cut such quick evaluators
  // short.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    const std::size_t n = random() % 16;
    std::vector<Evaluator> evaluators;
    for (std::size_t i = 0; i < n; ++i) evaluators.push_back(random() % 2 ? Answer(i) : Refuse(i));
    const Report report = DivideAndConquer(Value(), evaluators, CallOptions{.deadline = Clock::now() + 60s});
    ExpectEveryIndexOnce(report, n);
    for (std::size_t i = 0; i < report.out.size(); ++i) {
      // Each text names the evaluator that made it, so comparing it with out_from checks that the
      // two vectors stay aligned, whatever order the outcomes came in.
      EXPECT_EQ(*report.out[i].text(), std::to_string(report.out_from[i]));
    }
    for (std::size_t i = 0; i < report.errs.size(); ++i) {
      EXPECT_EQ(report.errs[i].message(), std::to_string(report.errs_from[i]));
      EXPECT_EQ(report.errs[i].kind(), FailureKind::kEvaluator);
    }
  }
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
    // The two failures may arrive in either order, so they are told apart by kind, not by
    // position.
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

TEST(CallOptionsTest, ALimitKeepsAtMostThatManyEvaluatorsRunning) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  const Evaluator counted = [&](const Value&) {
    const int now = ++running;
    int seen = most.load();
    // Raises most to now. A failed exchange reloads seen, so the loop ends once now is stored or
    // another thread has stored at least as much; with now 2 and seen 3 it does not run.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(10ms);
    --running;
    return Outcome{Value::Text("done"), Failure()};
  };
  const Report report =
      DivideAndConquer(Value(), std::vector<Evaluator>(12, counted), CallOptions{.max_concurrent = 3});
  EXPECT_EQ(report.out.size(), 12u);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  ExpectEveryIndexOnce(report, 12);
}

TEST(CallOptionsTest, ALimitWithNoTaskStartedRefusesEveryEvaluator) {
  struct RefuseAll : tasks::TaskStarter {
    std::error_code Start(tasks::Task) override {
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
  } refuse_all;
  const Report report =
      DivideAndConquer(Value(), std::vector<Evaluator>(7, Answer(0)), CallOptions{.max_concurrent = 2}, refuse_all);
  // All 7 evaluators must be reported, not just the 2 that the limit would let run at once.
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
          // Pauses of 0 to 7 ms lie on both sides of the 4 ms deadline.
          const auto pause = std::chrono::milliseconds(random() % 8);
          // pause and i are copied because an evaluator may still be asleep when its call has
          // returned and the loop has moved on.
          evaluators.push_back([pause, i](const Value&) {
            std::this_thread::sleep_for(pause);
            return Outcome{Value::Text(std::to_string(i)), Failure()};
          });
        }
        // Every third call, 10 of the 30, runs at most 2 evaluators at once, so some may not have
        // begun when the deadline comes; they must be accounted for as well.
        const CallOptions options{.deadline = Clock::now() + 4ms, .max_concurrent = call % 3 == 0 ? 2u : 0u};
        const Report report = DivideAndConquer(Value(), evaluators, options);
        ExpectEveryIndexOnce(report, n);
        // These evaluators never fail by themselves, so the deadline is the one cause allowed. A
        // failed ASSERT leaves only this thread's lambda; the other callers go on.
        for (const Failure& failure : report.errs) ASSERT_EQ(failure.kind(), FailureKind::kDeadlineExceeded);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
}

}  // namespace
}  // namespace fanout
