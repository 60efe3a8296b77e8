// Outcome streams on both paths: exactly N arrivals, the end that a deadline
// or a stop leaves, leaving early at every position, fairness when pulled
// one at a time, nesting; and a policy whose predicate throws.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/coro/sleep.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"
#include "fanout/gather/outcome_stream.hpp"
#include "probe.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Probe;
using testing::ProbePtr;
using testing::Tracked;

// Evaluator i answers (even i) or fails (odd i) after `pause`, or, with no
// pause, waits until the call ends.
struct Plan {
  std::size_t n;
  std::optional<Clock::duration> pause;  // none: waits for the stop
};

Outcome Said(std::size_t index) {
  if (index % 2 == 0) return Outcome{Value::Text(std::to_string(index)), Failure()};
  return Outcome{Value(), Failure(std::to_string(index))};
}

coro::Task<Outcome> Suspend(std::size_t index, std::optional<Clock::duration> pause, Tracked tracked) {
  if (pause) {
    co_await coro::Sleep(*pause * static_cast<int>(index));
  } else {
    try {
      co_await coro::Sleep(1h);
    } catch (const coro::Cancelled&) {
      ++tracked.probe().saw_the_stop;
      throw;
    }
  }
  co_return Said(index);
}

Outcome Block(std::size_t index, std::optional<Clock::duration> pause, const Tracked& tracked) {
  if (pause) {
    std::this_thread::sleep_for(*pause * static_cast<int>(index));
  } else {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, CurrentStopToken(), [] { return false; });
    ++tracked.probe().saw_the_stop;
  }
  return Said(index);
}

// The evaluators of several plans, one after the other; an evaluator's
// index (what it says) is its position in the list.
using Plans = std::vector<Plan>;

std::vector<Evaluator> Blocking(const Plans& plans, const ProbePtr& probe) {
  std::vector<Evaluator> evaluators;
  for (const Plan& plan : plans) {
    for (std::size_t i = 0; i < plan.n; ++i) {
      evaluators.push_back([i = evaluators.size(), pause = plan.pause, tracked = Tracked(probe)](const Value&) {
        return Block(i, pause, tracked);
      });
    }
  }
  return evaluators;
}

std::vector<CoEvaluator> Suspending(const Plans& plans, const ProbePtr& probe) {
  std::vector<CoEvaluator> evaluators;
  for (const Plan& plan : plans) {
    for (std::size_t i = 0; i < plan.n; ++i) {
      evaluators.push_back([i = evaluators.size(), pause = plan.pause, tracked = Tracked(probe)](const Value&) {
        return Suspend(i, pause, tracked);
      });
    }
  }
  return evaluators;
}

enum class Form { kThreads, kCoroutinesFromAThread, kCoroutinesAwaited };

// Pulls at most `most` arrivals (after `stop_after` of them, calls Stop),
// then lets the stream go.
struct Pull {
  std::size_t most = SIZE_MAX;
  std::size_t stop_after = SIZE_MAX;
};

coro::Task<std::vector<Arrival>> PullAwaited(std::vector<CoEvaluator> evaluators, CallOptions options, Pull pull) {
  std::vector<Arrival> got;
  CoOutcomeStream stream(Value(), std::move(evaluators), std::move(options));
  while (got.size() < pull.most) {
    if (got.size() == pull.stop_after) stream.Stop();
    std::optional<Arrival> arrival = co_await stream.Next();
    if (!arrival) break;
    got.push_back(std::move(*arrival));
  }
  co_await stream.Close();
  co_return got;
}

std::vector<Arrival> PullAll(Form form, const Plans& plans, const ProbePtr& probe, CallOptions options = {},
                             Pull pull = {}) {
  if (form == Form::kCoroutinesAwaited) {
    return coro::Runtime::Shared().BlockOn(PullAwaited(Suspending(plans, probe), std::move(options), pull), false);
  }
  OutcomeStream stream = form == Form::kThreads ? StreamOutcomes(Value(), Blocking(plans, probe), std::move(options))
                                                : StreamOutcomes(Value(), Suspending(plans, probe), std::move(options));
  std::vector<Arrival> got;
  if (pull.most == SIZE_MAX && pull.stop_after == SIZE_MAX) {
    for (Arrival& arrival : stream) got.push_back(std::move(arrival));
    return got;
  }
  while (got.size() < pull.most) {
    if (got.size() == pull.stop_after) stream.Stop();
    std::optional<Arrival> arrival = stream.Next();
    if (!arrival) break;
    got.push_back(std::move(*arrival));
  }
  return got;
}

// Each arrival says what its evaluator said, or a failure of kind `cut`.
void ExpectTrueTo(const std::vector<Arrival>& got, std::optional<FailureKind> cut = {}) {
  for (const Arrival& arrival : got) {
    if (arrival.succeeded()) {
      EXPECT_EQ(arrival.index % 2, 0u);
      EXPECT_EQ(*arrival.outcome.result.text(), std::to_string(arrival.index));
    } else if (arrival.outcome.failure.kind() == FailureKind::kEvaluator) {
      EXPECT_EQ(arrival.index % 2, 1u);
      EXPECT_EQ(arrival.outcome.failure.message(), std::to_string(arrival.index));
    } else {
      EXPECT_EQ(cut, arrival.outcome.failure.kind()) << "evaluator " << arrival.index;
    }
  }
}

std::vector<std::size_t> Indices(const std::vector<Arrival>& got) {
  std::vector<std::size_t> indices;
  for (const Arrival& arrival : got) indices.push_back(arrival.index);
  return indices;
}

std::vector<std::size_t> AllUpTo(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

// Every copy of an evaluator is gone: on the coroutine path when the stream
// is (it waits for the cancelled ones to unwind), on the thread path once
// each thread has seen the stop.
void ExpectEveryCopyGone(Form form, const Probe& probe) {
  if (form != Form::kThreads) {
    EXPECT_EQ(probe.copies.load(), 0) << "a cancelled evaluator outlived the stream";
  }
  const auto give_up = Clock::now() + 30s;
  while (probe.copies.load() != 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(probe.copies.load(), 0);
}

class OutcomeStreamTest : public ::testing::TestWithParam<Form> {
 protected:
  const ProbePtr probe_ = std::make_shared<Probe>();
};

INSTANTIATE_TEST_SUITE_P(Forms, OutcomeStreamTest,
                         ::testing::Values(Form::kThreads, Form::kCoroutinesFromAThread, Form::kCoroutinesAwaited),
                         [](const auto& info) {
                           return info.param == Form::kThreads                 ? "Threads"
                                  : info.param == Form::kCoroutinesFromAThread ? "CoroutinesFromAThread"
                                                                               : "CoroutinesAwaited";
                         });

TEST_P(OutcomeStreamTest, YieldsEveryOutcomeOnceInTheOrderTheyArrive) {
  const std::vector<Arrival> got = PullAll(GetParam(), {Plan{6, 60ms}}, probe_);
  // Evaluator i ends after i pauses, far enough apart that they arrive in
  // list order also under sanitizers.
  EXPECT_EQ(Indices(got), AllUpTo(6));
  ExpectTrueTo(got);
  ExpectEveryCopyGone(GetParam(), *probe_);
}

TEST_P(OutcomeStreamTest, NoEvaluatorsYieldNothing) {
  EXPECT_TRUE(PullAll(GetParam(), {}, probe_).empty());
}

TEST_P(OutcomeStreamTest, ADeadlineLeavesEveryOtherEvaluatorLate) {
  const std::vector<Arrival> got =
      PullAll(GetParam(), {Plan{1, 0ms}, Plan{3, std::nullopt}}, probe_, CallOptions{.deadline = Clock::now() + 100ms});
  EXPECT_EQ(Indices(got), AllUpTo(4));
  ExpectTrueTo(got, FailureKind::kDeadlineExceeded);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].succeeded());
  ExpectEveryCopyGone(GetParam(), *probe_);
}

// Four answer within a few milliseconds and four wait for the end; after
// two arrivals the caller stops: the rest of the N arrivals are what had
// arrived by then and the cancelled ones.
TEST_P(OutcomeStreamTest, StopLeavesWhatHasArrivedAndCancelsTheRest) {
  const std::vector<Arrival> got =
      PullAll(GetParam(), {Plan{4, 1ms}, Plan{4, std::nullopt}}, probe_, {}, Pull{.stop_after = 2});
  std::vector<std::size_t> indices = Indices(got);
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, AllUpTo(8)) << "every evaluator once";
  ExpectTrueTo(got, FailureKind::kCancelled);
  for (const Arrival& arrival : got) {
    if (arrival.index >= 4) {
      EXPECT_EQ(arrival.outcome.failure.kind(), FailureKind::kCancelled);
    }
  }
  ExpectEveryCopyGone(GetParam(), *probe_);
  // Those that had begun were told; the others never began.
  EXPECT_LE(probe_->saw_the_stop.load(), 4);
}

// Leaving the loop after k arrivals, for every k: the rest are cancelled
// and nothing of theirs is left once the stream is gone.
TEST_P(OutcomeStreamTest, LeavingEarlyAtEveryPositionCancelsTheRest) {
  constexpr std::size_t kAnswering = 4;
  for (std::size_t k = 0; k <= kAnswering; ++k) {
    SCOPED_TRACE("left after " + std::to_string(k));
    const ProbePtr probe = std::make_shared<Probe>();
    const std::vector<Arrival> got =
        PullAll(GetParam(), {Plan{kAnswering, 1ms}, Plan{3, std::nullopt}}, probe, {}, Pull{.most = k});
    EXPECT_EQ(got.size(), k);
    ExpectTrueTo(got);
    ExpectEveryCopyGone(GetParam(), *probe);
  }
}

// Pulled one at a time, with both queues full, the stream still chooses by
// the fair coin: about as many results as failures come first.
TEST_P(OutcomeStreamTest, ChoosesFairlyWhenBothQueuesHoldOne) {
  constexpr std::size_t kN = 200;
  std::atomic<std::size_t> returned{0};
  std::vector<Arrival> got;
  auto wait_for_all = [&] {
    const auto give_up = Clock::now() + 10s;
    while (returned.load() < kN && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // their deliveries follow their returns
  };
  if (GetParam() == Form::kThreads) {
    std::vector<Evaluator> evaluators;
    for (std::size_t i = 0; i < kN; ++i) {
      evaluators.push_back([i, &returned](const Value&) {
        ++returned;
        return Said(i);
      });
    }
    OutcomeStream stream = StreamOutcomes(Value(), evaluators);
    wait_for_all();
    for (Arrival& arrival : stream) got.push_back(std::move(arrival));
  } else {
    std::vector<CoEvaluator> evaluators;
    for (std::size_t i = 0; i < kN; ++i) {
      evaluators.push_back([i, &returned](const Value&) -> coro::Task<Outcome> {
        ++returned;
        return [](std::size_t index) -> coro::Task<Outcome> { co_return Said(index); }(i);
      });
    }
    OutcomeStream stream = StreamOutcomes(Value(), evaluators);
    wait_for_all();
    for (Arrival& arrival : stream) got.push_back(std::move(arrival));
  }
  ASSERT_EQ(got.size(), kN);
  std::size_t results_first = 0;
  for (std::size_t i = 0; i < kN / 2; ++i) results_first += got[i].succeeded() ? 1 : 0;
  // Fair: 50 of the first 100 on average; 25 to 75 fails once in a 10^6.
  EXPECT_GT(results_first, 25u);
  EXPECT_LT(results_first, 75u);
}

TEST_P(OutcomeStreamTest, AThrowingPredicateEndsTheCallAndPropagates) {
  CallOptions options;
  options.policy = GatherPolicy::Until([](const Arrival&) -> bool { throw std::runtime_error("bad predicate"); });
  const Plans plans = {Plan{1, 0ms}, Plan{3, std::nullopt}};
  std::vector<Arrival> got;
  if (GetParam() == Form::kThreads) {
    EXPECT_THROW((void)DivideAndConquer(Value(), Blocking(plans, probe_), options), std::runtime_error);
    OutcomeStream stream = StreamOutcomes(Value(), Blocking(plans, probe_), options);
    EXPECT_THROW((void)stream.Next(), std::runtime_error);
    // What is left: every evaluator but the one the predicate saw, cancelled.
    for (Arrival& arrival : stream) got.push_back(std::move(arrival));
  } else {
    EXPECT_THROW((void)DivideAndConquer(Value(), Suspending(plans, probe_), options), std::runtime_error);
    EXPECT_EQ(probe_->copies.load(), 0);
    OutcomeStream stream = StreamOutcomes(Value(), Suspending(plans, probe_), options);
    EXPECT_THROW((void)stream.Next(), std::runtime_error);
    for (Arrival& arrival : stream) got.push_back(std::move(arrival));
  }
  EXPECT_EQ(Indices(got), (std::vector<std::size_t>{1, 2, 3}));
  ExpectTrueTo(got, FailureKind::kCancelled);
  ExpectEveryCopyGone(GetParam(), *probe_);
}

// A stream inside a coroutine evaluator of another fan-out ends, cancelled,
// with that evaluator.
coro::Task<Outcome> StreamsInside(ProbePtr probe, std::shared_ptr<std::atomic<int>> pulled_cut) {
  CoOutcomeStream stream(Value(), Suspending({Plan{2, std::nullopt}}, probe));
  for (;;) {
    std::optional<Arrival> arrival = co_await stream.Next();
    if (!arrival) break;
    if (arrival->outcome.failure.kind() == FailureKind::kCancelled) ++*pulled_cut;
  }
  co_await stream.Close();
  co_return Outcome{Value::Text("inner done"), Failure()};
}

TEST(NestedOutcomeStreamTest, EndsWithTheEvaluatorItRunsIn) {
  const ProbePtr probe = std::make_shared<Probe>();
  auto pulled_cut = std::make_shared<std::atomic<int>>(0);
  const std::vector<CoEvaluator> outer = {
      [probe, pulled_cut](const Value&) { return StreamsInside(probe, pulled_cut); },
      [](const Value&) -> coro::Task<Outcome> {
        co_await coro::Sleep(20ms);
        co_return Outcome{Value(), Failure("fails, so the call ends")};
      },
  };
  const Report report = DivideAndConquer(Value(), outer, CallOptions{.policy = GatherPolicy::FirstFailure()});
  ASSERT_EQ(report.errs.size(), 2u);
  EXPECT_EQ(probe->saw_the_stop.load(), 2);
  EXPECT_EQ(probe->copies.load(), 0);
}

// The scoped stream closes itself however its body ends: each cancelled
// evaluator has unwound when it returns or throws.
struct ScopedCase {
  const char* name;
  bool predicate_throws;  // Next throws
  bool body_throws;       // the body throws between pulls
};

class ScopedOutcomeStreamTest : public ::testing::TestWithParam<ScopedCase> {};

INSTANTIATE_TEST_SUITE_P(Ends, ScopedOutcomeStreamTest,
                         ::testing::Values(ScopedCase{"BodyReturns", false, false},
                                           ScopedCase{"BodyThrows", false, true},
                                           ScopedCase{"NextThrows", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ScopedOutcomeStreamTest, ClosesTheStreamBeforeReturningOrThrowing) {
  const ScopedCase scoped = GetParam();
  const ProbePtr probe = std::make_shared<Probe>();
  CallOptions options;
  if (scoped.predicate_throws) {
    options.policy = GatherPolicy::Until([](const Arrival&) -> bool { throw std::runtime_error("bad predicate"); });
  }
  const Plans plans = {Plan{1, 0ms}, Plan{3, std::nullopt}};
  auto run = [&]() -> coro::Task<std::size_t> {
    co_return co_await CoWithOutcomeStream(Value(), Suspending(plans, probe), options,
                                           [&](CoOutcomeStream& stream) -> coro::Task<std::size_t> {
                                             std::optional<Arrival> first = co_await stream.Next();
                                             if (scoped.body_throws) throw std::runtime_error("the body failed");
                                             co_return first ? first->index : SIZE_MAX;
                                           });
  };
  if (scoped.predicate_throws || scoped.body_throws) {
    EXPECT_THROW((void)coro::Runtime::Shared().BlockOn(run(), false), std::runtime_error);
  } else {
    EXPECT_EQ(coro::Runtime::Shared().BlockOn(run(), false), 0u);
  }
  // The three that wait for the stop were cancelled (or never begun), and
  // are gone by now.
  EXPECT_EQ(probe->copies.load(), 0) << "a cancelled evaluator outlived the scoped stream";
}

// How long a call waits for cancelled evaluators that do not unwind at once
// is the caller's: an evaluator that holds its worker for 300 ms, out of the
// stop's reach, is waited for with a long grace and left behind with none.
struct SetOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnExit() { flag->store(true); }
};

TEST(UnwindGraceTest, BoundsTheWaitForEvaluatorsThatDoNotUnwindAtOnce) {
  struct Case {
    std::chrono::nanoseconds grace;
    bool waited_for;
  };
  for (const Case c : {Case{5s, true}, Case{0ns, false}}) {
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    auto began = std::make_shared<std::atomic<bool>>(false);
    const std::vector<CoEvaluator> evaluators = {
        [began](const Value&) -> coro::Task<Outcome> {
          while (!began->load()) co_await coro::Sleep(1ms);
          co_return Outcome{Value(), Failure("ends the call")};
        },
        [unwound, began](const Value&) -> coro::Task<Outcome> {
          const SetOnExit on_exit{unwound};
          began->store(true);
          std::this_thread::sleep_for(300ms);
          co_return Outcome{Value::Text("late"), Failure()};
        },
    };
    const Report report = DivideAndConquer(
        Value(), evaluators, CallOptions{.policy = GatherPolicy::FirstFailure(), .unwind_grace = c.grace});
    EXPECT_EQ(report.errs.size(), 2u);
    EXPECT_EQ(unwound->load(), c.waited_for) << "grace " << c.grace.count() << " ns";
    const auto give_up = Clock::now() + 30s;
    while (!unwound->load() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  }
}

}  // namespace
}  // namespace fanout
