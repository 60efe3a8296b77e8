/*
 * Runs the same retry and health-guard scenarios through the blocking and the coroutine gather,
 * since both must report alike. A scripted failing evaluator is wrapped with retries or a guard,
 * and CallOnce sends it through the path the test parameter picks as a list of one. The tests then
 * compare the report with the number of calls that really reached the evaluator. The wrappers
 * refer to locals of the test, which must outlive every call. The back-off arithmetic is tested by
 * itself, without running a call.
 */
#include "fanout/gather/resilience.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fanout/coro/runtime.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An evaluator of each path that fails its first `failures` calls, then
// succeeds, counting its calls.
struct Flaky {
  int failures = 0;
  std::atomic<int> calls{0};

  Outcome Call() {
    // Numbers calls from 1, atomically because they may run on different threads: with failures =
    // 2, calls 1 and 2 fail and call 3 succeeds.
    const int call = ++calls;
    if (call <= failures) return Outcome{Value(), Failure("no " + std::to_string(call))};
    return Outcome{Value::Text("yes"), Failure()};
  }
  Evaluator Blocking() {
    // Captures this, so the count is shared by every evaluator made from one Flaky, which must
    // stay in place while any of them can run.
    return [this](const Value&) { return Call(); };
  }
  CoEvaluator Coroutine() {
    return [this](const Value&) -> coro::Task<Outcome> { co_return Call(); };
  }
};

// The same call on both paths, from a plain thread.
template <typename Make>
Report CallOnce(bool coroutine, Make make, const CallOptions& options = {}) {
  // Both branches are compiled whatever the flag, so a Make needs co() and blocking() alike,
  // though only the chosen one is called.
  if (coroutine) return DivideAndConquer(Value::Text("q"), std::vector<CoEvaluator>{make.co()}, options);
  return DivideAndConquer(Value::Text("q"), std::vector<Evaluator>{make.blocking()}, options);
}

// `flaky` with retries, on either path.
struct Retried {
  Flaky& flaky;
  RetryOptions options;
  Evaluator blocking() const { return WithRetries(flaky.Blocking(), options); }
  CoEvaluator co() const { return WithRetries(flaky.Coroutine(), options); }
};

class ResilienceTest : public ::testing::TestWithParam<bool> {};  // true: the coroutine path

TEST_P(ResilienceTest, ABackEndThatKeepsFailingIsSetAsideAndNotCalled) {
  health::ManualClock clock;
  health::HealthGroup group({}, clock);
  health::LatencyHistogram latency;
  const std::size_t east = group.Add("east");
  (void)group.Add("west");  // of two, one may be set aside
  Flaky flaky{.failures = 100};
  const BackendGuard guard{.health = &group, .backend = east, .latency = &latency, .clock = &clock};
  // CallOnce copies this, but the reference and the guard's pointers still lead to the same
  // counter, group and histogram, so state builds up from call to call.
  struct {
    Flaky& flaky;
    BackendGuard guard;
    Evaluator blocking() const { return Guarded(flaky.Blocking(), guard); }
    CoEvaluator co() const { return Guarded(flaky.Coroutine(), guard); }
  } make{flaky, guard};
  // Five failures in a row are enough under the group's default options; the sixth call is
  // answered without reaching the evaluator.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CallOnce(GetParam(), make).errs.at(0).kind(), FailureKind::kEvaluator);
  const Report set_aside = CallOnce(GetParam(), make);
  ASSERT_EQ(set_aside.errs.size(), 1u);
  EXPECT_EQ(set_aside.errs[0].kind(), FailureKind::kSetAside);
  EXPECT_EQ(set_aside.errs[0].message(), "east: set aside after failing");
  EXPECT_EQ(flaky.calls.load(), 5) << "a back-end set aside was called";
  // The refused call adds no latency sample, so the count stays at the five that ran.
  EXPECT_EQ(latency.count(), 5u);
  // Its time over, one probe goes through; its success brings it back.
  flaky.failures = 0;
  // The group reads this manual clock, so the time set aside passes without a real wait.
  clock.Advance(30s);
  EXPECT_EQ(CallOnce(GetParam(), make).out.size(), 1u);
  EXPECT_FALSE(group.set_aside(east));
}

TEST_P(ResilienceTest, RetriesUntilASuccessAndKeepEveryAttemptsFailure) {
  const RetryOptions quick{.attempts = 3, .first_backoff = 1ms};
  Flaky twice{.failures = 2};
  const Report recovered = CallOnce(GetParam(), Retried{twice, quick});
  EXPECT_EQ(recovered.out.size(), 1u);
  EXPECT_EQ(twice.calls.load(), 3);

  Flaky always{.failures = 100};
  const Report failed = CallOnce(GetParam(), Retried{always, quick});
  ASSERT_EQ(failed.errs.size(), 1u);
  // The joined message keeps the attempts in order, while the kind remains that of an evaluator's
  // own failure.
  EXPECT_EQ(failed.errs[0].message(), "attempt 1: no 1; attempt 2: no 2; attempt 3: no 3");
  EXPECT_EQ(failed.errs[0].kind(), FailureKind::kEvaluator);
  EXPECT_EQ(always.calls.load(), 3);
}

TEST_P(ResilienceTest, ARetryTheBudgetRefusesDoesNotStart) {
  health::ManualClock clock;
  // The clock never advances and nothing is saved up, so the floor grants a single retry: attempt
  // 2 runs and attempt 3 is refused, though five are allowed.
  health::RetryBudget budget({.ratio = 0, .floor_per_second = 1, .most_saved = 0}, clock);
  Flaky always{.failures = 100};
  const Report report = CallOnce(GetParam(), Retried{always, {.attempts = 5, .first_backoff = 1ms, .budget = &budget}});
  ASSERT_EQ(report.errs.size(), 1u);
  EXPECT_EQ(report.errs[0].kind(), FailureKind::kBudgetRefused);
  EXPECT_EQ(report.errs[0].message(), "attempt 1: no 1; attempt 2: no 2; a retry was refused by the budget");
  EXPECT_EQ(always.calls.load(), 2) << "the floor allows one retry a second";
}

TEST_P(ResilienceTest, NoRetryStartsAfterTheCallsDeadline) {
  Flaky always{.failures = 100};
  const auto start = Clock::now();
  // With no jitter the first retry is due after 10 s, far past the 100 ms deadline. The 5 s bound
  // below tolerates a slow machine yet still catches a call that sat out the back-off.
  const Report report = CallOnce(GetParam(), Retried{always, {.attempts = 5, .first_backoff = 10s, .jitter = 0}},
                                 CallOptions{.deadline = Clock::now() + 100ms});
  EXPECT_LT(Clock::now() - start, 5s) << "the back-off outlasted the call";
  ASSERT_EQ(report.errs.size(), 1u);
  EXPECT_EQ(report.errs[0].kind(), FailureKind::kDeadlineExceeded);
  std::this_thread::sleep_for(50ms);  // a blocking evaluator ends its back-off on the stop
  // Read after the sleep, so that a retry begun once the call had returned would be counted too.
  EXPECT_EQ(always.calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, ResilienceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Coroutines") : std::string("ThreadPool");
                         });

TEST(RetryBackoffTest, DoublesUpToTheMostWithJitterBelowIt) {
  const RetryOptions options{.first_backoff = 10ms, .multiplier = 2, .most_backoff = 50ms, .jitter = 0.5};
  struct Case {
    int attempt;
    double uniform;
    std::chrono::nanoseconds expected;
  };
  // Attempt 2 is the first retry and waits 10 ms; each later one doubles, so attempt 5 would wait
  // 80 ms but is held to 50 ms. Jitter only shortens: at uniform 0.5, 10 ms loses 0.5 * 0.5 of
  // itself, leaving 7.5 ms.
  for (const Case c : {Case{2, 0, 10ms}, Case{3, 0, 20ms}, Case{4, 0, 40ms}, Case{5, 0, 50ms}, Case{9, 0, 50ms},
                       Case{2, 0.5, 7500us}, Case{3, 0.999999, 10'000'020ns}}) {
    // The 100 ns tolerance absorbs rounding in the floating-point arithmetic.
    EXPECT_NEAR(static_cast<double>(RetryBackoff(options, c.attempt, c.uniform).count()),
                static_cast<double>(c.expected.count()), 100.0)
        << c.attempt << " " << c.uniform;
  }
}

}  // namespace
}  // namespace fanout
