// Hedged requests on both paths: replicas that answer at once, are slow,
// fail, or never answer; how many started, which won, and the others
// cancelled.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/coro/sleep.hpp"
#include "fanout/gather/hedge.hpp"
#include "fanout/tasks/task_starter.hpp"
#include "fanout/tasks/thread_pool.hpp"
#include "probe.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Probe;
using testing::ProbePtr;
using testing::Tracked;

// What a replica does once started.
struct Does {
  enum Kind { kAnswer, kFail, kHang } kind;
  Clock::duration after{};  // for kAnswer and kFail
};
const Does kAtOnce{Does::kAnswer};
const Does kFailsAtOnce{Does::kFail};
const Does kHangs{Does::kHang};
Does AnswersAfter(Clock::duration d) {
  return {Does::kAnswer, d};
}

Outcome Said(const Does& does, std::size_t index) {
  if (does.kind == Does::kFail) return Outcome{Value(), Failure("replica " + std::to_string(index) + " failed")};
  return Outcome{Value::Text("replica " + std::to_string(index)), Failure()};
}

coro::Task<Outcome> Suspend(Does does, std::size_t index, Tracked tracked) {
  if (does.kind == Does::kHang) {
    try {
      co_await coro::Sleep(1h);
    } catch (const coro::Cancelled&) {
      ++tracked.probe().saw_the_stop;
      throw;
    }
  }
  co_await coro::Sleep(does.after);
  co_return Said(does, index);
}

Outcome Block(const Does& does, std::size_t index, const Tracked& tracked) {
  if (does.kind == Does::kHang) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, CurrentStopToken(), [] { return false; });
    ++tracked.probe().saw_the_stop;
  }
  std::this_thread::sleep_for(does.after);
  return Said(does, index);
}

enum class Path { kThreads, kCoroutinesFromAThread, kCoroutinesAwaited };

Hedged HedgeOn(Path path, const std::vector<Does>& replicas, const HedgeOptions& options, const ProbePtr& probe) {
  if (path == Path::kThreads) {
    std::vector<Evaluator> evaluators;
    for (std::size_t i = 0; i < replicas.size(); ++i) {
      evaluators.push_back(
          [does = replicas[i], i, tracked = Tracked(probe)](const Value&) { return Block(does, i, tracked); });
    }
    return Hedge(Value(), evaluators, options);
  }
  std::vector<CoEvaluator> evaluators;
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    evaluators.push_back(
        [does = replicas[i], i, tracked = Tracked(probe)](const Value&) { return Suspend(does, i, tracked); });
  }
  if (path == Path::kCoroutinesFromAThread) return Hedge(Value(), evaluators, options);
  return coro::Runtime::Shared().BlockOn(CoHedge(Value(), evaluators, options), false);
}

struct Case {
  const char* name;
  std::vector<Does> replicas;
  Clock::duration delay;
  std::optional<Clock::duration> deadline;
  std::optional<std::size_t> winner;
  std::size_t started;
  int saw_the_stop;  // replicas cancelled while they ran
  Clock::duration at_least{};
};

const Case kCases[] = {
    {"TheFirstAnswersAtOnce", {kAtOnce, kAtOnce, kAtOnce}, 1s, {}, 0, 1, 0},
    {"TheFirstAnswersWithinTheDelay", {AnswersAfter(20ms), kAtOnce}, 2s, {}, 0, 1, 0, 20ms},
    {"ASlowFirstGetsAHedge", {kHangs, AnswersAfter(10ms), kAtOnce}, 150ms, {}, 1, 2, 1, 150ms},
    {"EachSlowOneGetsTheNext", {kHangs, kHangs, kAtOnce}, 30ms, {}, 2, 3, 2, 60ms},
    {"AFailureStartsTheNextAtOnce", {kFailsAtOnce, kFailsAtOnce, kAtOnce}, 10s, {}, 2, 3, 0},
    {"AllFail", {kFailsAtOnce, kFailsAtOnce}, 10s, {}, std::nullopt, 2, 0},
    {"TheDeadlineEndsIt", {kHangs, kHangs}, 20ms, 200ms, std::nullopt, 2, 2, 200ms},
    {"NoReplicas", {}, 1s, {}, std::nullopt, 0, 0},
};

class HedgeTest : public ::testing::TestWithParam<std::tuple<Case, Path>> {};

INSTANTIATE_TEST_SUITE_P(Table, HedgeTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Path::kThreads, Path::kCoroutinesFromAThread,
                                                              Path::kCoroutinesAwaited)),
                         [](const auto& info) {
                           const Path path = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + (path == Path::kThreads ? "_Threads"
                                                                               : path == Path::kCoroutinesFromAThread
                                                                                   ? "_CoroutinesFromAThread"
                                                                                   : "_CoroutinesAwaited");
                         });

TEST_P(HedgeTest, StartsAsFewAsItMustAndCancelsTheRest) {
  const auto& [test, path] = GetParam();
  const ProbePtr probe = std::make_shared<Probe>();
  HedgeOptions options{.delay = test.delay};
  const auto start = Clock::now();
  if (test.deadline) options.deadline = start + *test.deadline;
  const Hedged hedged = HedgeOn(path, test.replicas, options, probe);
  const auto elapsed = Clock::now() - start;

  EXPECT_EQ(hedged.replica, test.winner);
  EXPECT_EQ(hedged.started, test.started);
  if (test.winner) {
    EXPECT_FALSE(hedged.outcome.failure);
    EXPECT_EQ(*hedged.outcome.result.text(), "replica " + std::to_string(*test.winner));
  } else {
    EXPECT_TRUE(hedged.outcome.failure);
    if (test.replicas.empty()) {
      EXPECT_EQ(hedged.outcome.failure.kind(), FailureKind::kNotStarted);
    }
  }
  EXPECT_EQ(hedged.report.out.size() + hedged.report.errs.size(), test.replicas.size());
  EXPECT_GE(elapsed, test.at_least);
  EXPECT_LT(elapsed, 3s);
  // Every replica that never started is gone when the call returns; one
  // that lost is gone at once on the coroutine path, and once its thread
  // has seen the stop on the thread path.
  EXPECT_LE(probe->copies.load(), path == Path::kThreads ? test.saw_the_stop : 0);
  const auto give_up = Clock::now() + 30s;
  while (probe->copies.load() != 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(probe->copies.load(), 0);
  EXPECT_EQ(probe->saw_the_stop.load(), test.saw_the_stop);
}

// A budget that allows one extra replica: the third never starts, and the
// hedge goes on with the two that did.
TEST(HedgeBudgetTest, AReplicaTheBudgetRefusesDoesNotStart) {
  for (const Path path : {Path::kThreads, Path::kCoroutinesFromAThread, Path::kCoroutinesAwaited}) {
    health::ManualClock clock;
    health::RetryBudget budget({.ratio = 0, .floor_per_second = 1, .most_saved = 0}, clock);
    const ProbePtr probe = std::make_shared<Probe>();
    const Hedged hedged =
        HedgeOn(path, {kHangs, kHangs, kAtOnce},
                HedgeOptions{.delay = 20ms, .deadline = Clock::now() + 300ms, .budget = &budget}, probe);
    EXPECT_EQ(hedged.replica, std::nullopt);
    EXPECT_EQ(hedged.started, 2u);
    std::size_t refused = 0;
    for (const Failure& failure : hedged.report.errs) refused += failure.kind() == FailureKind::kBudgetRefused;
    EXPECT_EQ(refused, 1u);
    const auto give_up = Clock::now() + 30s;
    while (probe->copies.load() != 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  }
}

// With enough latency samples, the delay is their 95th percentile, not the
// fixed one: a first replica that hangs is hedged after about 30 ms, where
// the fixed delay is an hour; with too few samples, the fixed one holds.
TEST(HedgeLatencyTest, TheDelayIsThePercentileOnceThereAreEnoughSamples) {
  for (const Path path : {Path::kThreads, Path::kCoroutinesFromAThread, Path::kCoroutinesAwaited}) {
    health::LatencyHistogram latency;
    for (int i = 0; i < 19; ++i) latency.Record(30ms);
    HedgeOptions options{.delay = 1h, .deadline = Clock::now() + 2s, .latency = &latency};
    const ProbePtr probe = std::make_shared<Probe>();
    Hedged hedged = HedgeOn(path, {kHangs, kAtOnce}, options, probe);
    EXPECT_EQ(hedged.replica, std::nullopt) << "19 samples are too few: the hour holds until the deadline";
    latency.Record(30ms);
    options.deadline = Clock::now() + 20s;
    const auto second = Clock::now();
    hedged = HedgeOn(path, {kHangs, kAtOnce}, options, probe);
    EXPECT_EQ(hedged.replica, std::optional<std::size_t>(1));
    EXPECT_GE(Clock::now() - second, 29ms);
    EXPECT_LT(Clock::now() - second, 10s);
    const auto give_up = Clock::now() + 30s;
    while (probe->copies.load() != 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  }
}

// With a replica set, the replicas are tried in the order it chooses: a
// replica known to be slow is not first, positions stay the caller's, and
// each call is counted in and out (a cancelled loser without a sample).
TEST(HedgeReplicaSetTest, ReplicasAreTriedInTheChosenOrderAndCounted) {
  for (const Path path : {Path::kThreads, Path::kCoroutinesFromAThread, Path::kCoroutinesAwaited}) {
    health::ReplicaSet three(3, {.seed = 11});
    three.Began(0);
    three.Ended(0, 500ms, true);
    const ProbePtr probe = std::make_shared<Probe>();
    for (int round = 0; round < 20; ++round) {
      const Hedged hedged =
          HedgeOn(path, {kAtOnce, kAtOnce, kAtOnce},
                  HedgeOptions{.delay = 1h, .deadline = Clock::now() + 20s, .replica_set = &three}, probe);
      ASSERT_TRUE(hedged.replica.has_value());
      EXPECT_NE(*hedged.replica, 0u) << "the slow replica came first";
      EXPECT_EQ(hedged.started, 1u);
      ASSERT_EQ(hedged.report.out_from.size(), 1u);
      EXPECT_EQ(hedged.report.out_from[0], *hedged.replica);
      EXPECT_EQ(*hedged.outcome.result.text(), "replica " + std::to_string(*hedged.replica));
      std::vector<std::size_t> positions = hedged.report.errs_from;
      positions.push_back(hedged.report.out_from[0]);
      std::sort(positions.begin(), positions.end());
      EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1, 2}));
    }
    EXPECT_EQ(three.recent_latency(0), 500ms);  // never called again
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(three.in_flight(i), 0u);

    // Two replicas, the second known slow: the first (which hangs) goes
    // first, the second wins after the delay, and the cancelled first
    // leaves no sample.
    health::ReplicaSet two(2, {.seed = 12});
    two.Began(1);
    two.Ended(1, 500ms, true);
    const Hedged hedged =
        HedgeOn(path, {kHangs, kAtOnce},
                HedgeOptions{.delay = 20ms, .deadline = Clock::now() + 20s, .replica_set = &two}, probe);
    EXPECT_EQ(hedged.replica, std::optional<std::size_t>(1));
    EXPECT_EQ(hedged.started, 2u);
    EXPECT_EQ(two.recent_latency(0), 0ns);
    EXPECT_LT(two.recent_latency(1), 500ms);
    const auto give_up = Clock::now() + 30s;
    while ((two.in_flight(0) != 0 || probe->copies.load() != 0) && Clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(two.in_flight(0), 0u);
    EXPECT_EQ(two.in_flight(1), 0u);
  }
  health::ReplicaSet other_size(3);
  EXPECT_THROW((void)Hedge(Value(), std::vector<Evaluator>(2), HedgeOptions{.replica_set = &other_size}),
               std::invalid_argument);
}

// Starts its tasks on the shared pool, but refuses the first.
class RefusesTheFirst final : public tasks::TaskStarter {
 public:
  std::error_code Start(tasks::Task task) override {
    if (refused_++ == 0) return std::make_error_code(std::errc::resource_unavailable_try_again);
    return tasks::CachedThreadPool::Shared().Start(std::move(task));
  }

 private:
  int refused_ = 0;
};

TEST(HedgeOptionsTest, AReplicaRefusedAThreadDoesNotHoldUpTheNext) {
  const std::vector<Evaluator> replicas(2, [](const Value&) { return Outcome{Value::Text("answer"), Failure()}; });
  RefusesTheFirst starter;
  const auto start = Clock::now();
  // Without a deadline the next replica would wait for ever.
  const Hedged hedged = Hedge(Value(), replicas, HedgeOptions{.delay = 1h, .deadline = Clock::now() + 20s}, starter);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(hedged.replica, std::optional<std::size_t>(1));
  EXPECT_EQ(hedged.started, 1u);
  ASSERT_EQ(hedged.report.errs.size(), 1u);
  EXPECT_EQ(hedged.report.errs[0].kind(), FailureKind::kNotStarted);
}

TEST(HedgeOptionsTest, ANegativeDelayIsRefused) {
  EXPECT_THROW((void)Hedge(Value(), std::vector<Evaluator>{}, HedgeOptions{.delay = -1ms}), std::invalid_argument);
}

}  // namespace
}  // namespace fanout
