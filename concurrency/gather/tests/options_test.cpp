// Deadlines, stop requests, the gathering policies and the limit, as one
// table run on both paths: blocking evaluators on the thread pool, and
// coroutine evaluators called from a plain thread and awaited.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"
#include "probe.hpp"
#include "report_checks.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ExpectEveryIndexOnce;

// What one evaluator does, on either path.
enum class Does {
  kAnswer,       // answers at once with its index, as text
  kRefuse,       // fails at once with its index as the message
  kThrow,        // throws std::out_of_range
  kPause,        // answers after 10 ms
  kLater,        // answers after 300 ms: after every evaluator that answers at once, also under sanitizers
  kWaitForStop,  // waits until the call ends early, as a well-behaved slow back-end does
};

using testing::Probe;
using testing::ProbePtr;
using testing::Running;
using testing::Tracked;

Outcome Answered(std::size_t index) {
  return Outcome{Value::Text(std::to_string(index)), Failure()};
}

Outcome Block(Does does, std::size_t index, const Tracked& tracked) {
  Probe& probe = tracked.probe();
  const Running running(probe);
  switch (does) {
    case Does::kAnswer: break;
    case Does::kRefuse: return Outcome{Value(), Failure(std::to_string(index))};
    case Does::kThrow: throw std::out_of_range("no such page");
    case Does::kPause: std::this_thread::sleep_for(10ms); break;
    case Does::kLater: std::this_thread::sleep_for(300ms); break;
    case Does::kWaitForStop: {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait(lock, CurrentStopToken(), [] { return false; });
      ++probe.saw_the_stop;
      break;
    }
  }
  return Answered(index);
}

// Coroutine bodies take what they use as parameters: a coroutine lambda's
// captures are gone once the lambda has returned the task.
coro::Task<Outcome> Suspend(Does does, std::size_t index, Tracked tracked) {
  Probe& probe = tracked.probe();
  const Running running(probe);
  switch (does) {
    case Does::kAnswer: break;
    case Does::kRefuse: co_return Outcome{Value(), Failure(std::to_string(index))};
    case Does::kThrow: throw std::out_of_range("no such page");
    case Does::kPause: co_await coro::Sleep(10ms); break;
    case Does::kLater: co_await coro::Sleep(300ms); break;
    case Does::kWaitForStop: try { co_await coro::Sleep(1h);
      } catch (const coro::Cancelled&) {
        ++probe.saw_the_stop;
        throw;
      }
      break;
  }
  co_return Answered(index);
}

enum class Path { kThreads, kCoroutinesFromAThread, kCoroutinesAwaited };

Report Call(Path path, const std::vector<Does>& plan, const CallOptions& options, const ProbePtr& probe) {
  if (path == Path::kThreads) {
    std::vector<Evaluator> evaluators;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      evaluators.push_back(
          [does = plan[i], i, tracked = Tracked(probe)](const Value&) { return Block(does, i, tracked); });
    }
    return DivideAndConquer(Value(), evaluators, options);
  }
  std::vector<CoEvaluator> evaluators;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    evaluators.push_back(
        [does = plan[i], i, tracked = Tracked(probe)](const Value&) { return Suspend(does, i, tracked); });
  }
  if (path == Path::kCoroutinesFromAThread) return DivideAndConquer(Value(), evaluators, options);
  // As the blocking form does: a thread that helps could be held by an
  // evaluator that blocks.
  return coro::Runtime::Shared().BlockOn(CoDivideAndConquer(Value(), evaluators, options), /*help=*/false);
}

// What each evaluator's entry must say: it answered, or a failure of a kind.
constexpr std::optional<FailureKind> kAnswered = std::nullopt;
constexpr std::optional<FailureKind> kRefused = FailureKind::kEvaluator;
constexpr std::optional<FailureKind> kThrew = FailureKind::kThrew;
constexpr std::optional<FailureKind> kLate = FailureKind::kDeadlineExceeded;
constexpr std::optional<FailureKind> kCut = FailureKind::kCancelled;

struct Case {
  const char* name;
  std::vector<Does> plan;
  std::optional<Clock::duration> deadline;  // from the start of the call
  std::optional<Clock::duration> stop;      // requested this long after the start; zero: before
  bool first_failure = false;
  std::size_t limit = 0;
  std::vector<std::optional<FailureKind>> expected;  // one per evaluator
  GatherPolicy policy{};
};

// Ends the call after the arrival from evaluator 2.
bool AfterTheThird(const Arrival& arrival) {
  return arrival.index == 2;
}

const Does kA = Does::kAnswer;
const Does kR = Does::kRefuse;
const Does kT = Does::kThrow;
const Does kP = Does::kPause;
const Does kL = Does::kLater;
const Does kW = Does::kWaitForStop;

const Case kCases[] = {
    {"Deadline", {kA, kW, kA, kW}, 200ms, {}, false, 0, {kAnswered, kLate, kAnswered, kLate}},
    {"StopRequest", {kW, kA, kW}, {}, 100ms, false, 0, {kCut, kAnswered, kCut}},
    {"StopBeforeTheCall", {kA, kW}, {}, Clock::duration::zero(), false, 0, {kCut, kCut}},
    {"FirstFailure", {kW, kR, kW}, {}, {}, true, 0, {kCut, kRefused, kCut}},
    {"EveryKindWithoutAnEarlyEnd",
     {kA, kR, kT, kP, kR},
     60s,
     {},
     false,
     0,
     {kAnswered, kRefused, kThrew, kAnswered, kRefused}},
    {"Limit", std::vector<Does>(12, kP), {}, {}, false, 3, std::vector<std::optional<FailureKind>>(12, kAnswered)},
    {"DeadlineWithALimit", {kA, kW, kW, kA}, 150ms, {}, false, 2, {kAnswered, kLate, kLate, kLate}},
    {"FirstFailureWithALimit", {kR, kW, kW, kW}, {}, {}, true, 2, {kRefused, kCut, kCut, kCut}},
    {"FirstFailurePolicy", {kW, kR, kW}, {}, {}, false, 0, {kCut, kRefused, kCut}, GatherPolicy::FirstFailure()},
    {"FirstSuccessAfterAFailure",
     {kR, kW, kL, kW},
     {},
     {},
     false,
     0,
     {kRefused, kCut, kAnswered, kCut},
     GatherPolicy::FirstSuccess()},
    {"FirstSuccessWhenAllFail",
     {kR, kT, kR},
     {},
     {},
     false,
     0,
     {kRefused, kThrew, kRefused},
     GatherPolicy::FirstSuccess()},
    {"FirstSuccessWithALimit",
     {kR, kR, kL, kW, kW},
     {},
     {},
     false,
     2,
     {kRefused, kRefused, kAnswered, kCut, kCut},
     GatherPolicy::FirstSuccess()},
    {"FirstSuccessBeforeADeadline", {kW, kP}, 60s, {}, false, 0, {kCut, kAnswered}, GatherPolicy::FirstSuccess()},
    {"FirstSuccessAfterADeadline", {kW, kW}, 100ms, {}, false, 0, {kLate, kLate}, GatherPolicy::FirstSuccess()},
    {"TwoSuccesses",
     {kA, kW, kL, kW, kR},
     {},
     {},
     false,
     0,
     {kAnswered, kCut, kAnswered, kCut, kRefused},
     GatherPolicy::FirstSuccesses(2)},
    {"MoreSuccessesThanThereAre",
     {kA, kR, kP},
     {},
     {},
     false,
     0,
     {kAnswered, kRefused, kAnswered},
     GatherPolicy::FirstSuccesses(3)},
    {"Predicate",
     {kW, kA, kL, kW},
     {},
     {},
     false,
     0,
     {kCut, kAnswered, kAnswered, kCut},
     GatherPolicy::Until(AfterTheThird)},
    {"PredicateAndFirstFailure",
     {kW, kW, kR, kW},
     {},
     {},
     true,
     0,
     {kCut, kCut, kRefused, kCut},
     GatherPolicy::Until([](const Arrival&) { return false; })},
};

class OptionsTest : public ::testing::TestWithParam<std::tuple<Case, Path>> {
 protected:
  const ProbePtr probe_ = std::make_shared<Probe>();
};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Case, Path>>& info) {
  const Path path = std::get<1>(info.param);
  const char* path_name = path == Path::kThreads                 ? "Threads"
                          : path == Path::kCoroutinesFromAThread ? "CoroutinesFromAThread"
                                                                 : "CoroutinesAwaited";
  return std::string(std::get<0>(info.param).name) + "_" + path_name;
}

INSTANTIATE_TEST_SUITE_P(Table, OptionsTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Path::kThreads, Path::kCoroutinesFromAThread,
                                                              Path::kCoroutinesAwaited)),
                         CaseName);

TEST_P(OptionsTest, EveryEvaluatorEndsAsTheTableSays) {
  const auto& [test, path] = GetParam();
  std::stop_source stop;
  std::optional<std::jthread> requester;
  if (test.stop == Clock::duration::zero()) {
    stop.request_stop();
  } else if (test.stop) {
    requester.emplace([&stop, after = *test.stop] {
      std::this_thread::sleep_for(after);
      stop.request_stop();
    });
  }
  const auto start = Clock::now();
  CallOptions options{.stop = stop.get_token(),
                      .stop_at_first_failure = test.first_failure,
                      .max_concurrent = test.limit,
                      .policy = test.policy};
  if (test.deadline) options.deadline = start + *test.deadline;
  const Report report = Call(path, test.plan, options, probe_);
  const auto elapsed = Clock::now() - start;
  requester.reset();

  ExpectEveryIndexOnce(report, test.plan.size());
  std::vector<std::optional<FailureKind>> got(test.plan.size());
  for (std::size_t i = 0; i < report.out.size(); ++i) {
    EXPECT_EQ(*report.out[i].text(), std::to_string(report.out_from[i]));
  }
  for (std::size_t i = 0; i < report.errs.size(); ++i) {
    const std::size_t index = report.errs_from[i];
    got[index] = report.errs[i].kind();
    switch (report.errs[i].kind()) {
      case FailureKind::kEvaluator: EXPECT_EQ(report.errs[i].message(), std::to_string(index)); break;
      case FailureKind::kThrew:
        EXPECT_EQ(report.errs[i].message(), "no such page");
        EXPECT_THROW(std::rethrow_exception(report.errs[i].exception()), std::out_of_range);
        break;
      case FailureKind::kDeadlineExceeded: EXPECT_EQ(report.errs[i].message(), "deadline exceeded"); break;
      case FailureKind::kCancelled: EXPECT_EQ(report.errs[i].message(), "cancelled"); break;
      case FailureKind::kNotStarted: ADD_FAILURE() << "evaluator " << index << " was not started"; break;
      case FailureKind::kSetAside:
      case FailureKind::kBudgetRefused:
        ADD_FAILURE() << "evaluator " << index << ": " << report.errs[i].message();
        break;
    }
  }
  EXPECT_EQ(got, test.expected);
  if (test.deadline && *test.deadline < 1s) {
    EXPECT_GE(elapsed, *test.deadline);
  }
  EXPECT_LT(elapsed, 3s) << "the call did not end in time";
  if (test.limit != 0) {
    EXPECT_LE(probe_->most.load(), static_cast<int>(test.limit));
  }
  if (path != Path::kThreads) {
    // The runtime's waits resume at once when cancelled, and the call waits
    // for them to unwind.
    EXPECT_EQ(probe_->copies.load(), 0) << "a cancelled evaluator's frame outlived the call";
  }

  // Every evaluator that began has ended (those that wait only once told
  // that the call ended), and every copy of an evaluator is gone: on the
  // coroutine path as a rule before the call returns, on the thread path once
  // its thread has seen the stop.
  const auto wait_until = Clock::now() + 30s;
  while ((probe_->copies.load() != 0 || probe_->running.load() != 0) && Clock::now() < wait_until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(probe_->copies.load(), 0);
  EXPECT_EQ(probe_->running.load(), 0);
}

// A call with a limit that ends early, while the evaluators it began still
// run: those no task began are taken back, and their copies destroyed,
// before the call returns. Each copy records whether it was destroyed after
// the call had returned without its evaluator having begun; the copies of
// the waiting ones also touch the caller's stack as they go (which
// AddressSanitizer reports if that happens after the call).
struct LateCheck {
  struct Shared {
    std::atomic<bool> returned{false};
    std::atomic<int> destroyed_late_unbegun{0};
    std::array<std::atomic<bool>, 8> began{};
  };
  std::shared_ptr<Shared> shared;
  std::size_t index;
  const int* on_callers_stack;  // null for the evaluators that began at once

  LateCheck(std::shared_ptr<Shared> shared, std::size_t index, const int* stack)
      : shared(std::move(shared)), index(index), on_callers_stack(stack) {}
  LateCheck(const LateCheck&) = default;
  LateCheck& operator=(const LateCheck&) = delete;
  ~LateCheck() {
    if (shared->returned.load() && !shared->began[index].load()) ++shared->destroyed_late_unbegun;
    if (on_callers_stack != nullptr) stack_reads = *on_callers_stack;
  }
  static inline std::atomic<int> stack_reads{0};
};

// The first two evaluators hold their thread (or worker) past the deadline;
// the other four wait in line behind the limit of two.
std::shared_ptr<LateCheck::Shared> CallWithLaterOnesInLine(Path path) {
  const int on_stack = 1;
  auto shared = std::make_shared<LateCheck::Shared>();
  constexpr std::size_t kCount = 6;
  const CallOptions options{.deadline = Clock::now() + 100ms, .max_concurrent = 2};
  Report report;
  if (path == Path::kThreads) {
    std::vector<Evaluator> evaluators;
    for (std::size_t i = 0; i < kCount; ++i) {
      evaluators.push_back([check = LateCheck(shared, i, i < 2 ? nullptr : &on_stack)](const Value&) {
        check.shared->began[check.index] = true;
        if (check.index < 2) std::this_thread::sleep_for(600ms);  // ignores the stop
        return Answered(check.index);
      });
    }
    report = DivideAndConquer(Value(), evaluators, options);
  } else {
    std::vector<CoEvaluator> evaluators;
    for (std::size_t i = 0; i < kCount; ++i) {
      evaluators.push_back([check = LateCheck(shared, i, i < 2 ? nullptr : &on_stack)](const Value&) {
        check.shared->began[check.index] = true;
        if (check.index < 2) std::this_thread::sleep_for(600ms);  // blocks its worker
        return [](std::size_t index) -> coro::Task<Outcome> { co_return Answered(index); }(check.index);
      });
    }
    report = path == Path::kCoroutinesFromAThread
                 ? DivideAndConquer(Value(), evaluators, options)
                 : coro::Runtime::Shared().BlockOn(CoDivideAndConquer(Value(), evaluators, options), false);
  }
  shared->returned = true;
  ExpectEveryIndexOnce(report, kCount);
  EXPECT_EQ(report.errs.size(), kCount);
  return shared;
}

class TakeBackTest : public ::testing::TestWithParam<Path> {};

INSTANTIATE_TEST_SUITE_P(Paths, TakeBackTest,
                         ::testing::Values(Path::kThreads, Path::kCoroutinesFromAThread, Path::kCoroutinesAwaited));

TEST_P(TakeBackTest, EvaluatorsThatNeverBeganAreGoneWhenTheCallReturns) {
  const std::shared_ptr<LateCheck::Shared> shared = CallWithLaterOnesInLine(GetParam());
  std::this_thread::sleep_for(900ms);  // the two that held on have ended, and their tasks moved on
  EXPECT_EQ(shared->destroyed_late_unbegun.load(), 0);
  for (std::size_t i = 2; i < 6; ++i) EXPECT_FALSE(shared->began[i].load()) << "evaluator " << i << " began late";
}

// Random mixes without a reason to end early: every outcome comes with its
// origin and its kind, on both paths.
class OptionsMixTest : public ::testing::TestWithParam<Path> {};

INSTANTIATE_TEST_SUITE_P(Paths, OptionsMixTest,
                         ::testing::Values(Path::kThreads, Path::kCoroutinesFromAThread, Path::kCoroutinesAwaited));

TEST_P(OptionsMixTest, EveryOutcomeComesWithItsOriginAndKind) {
  const ProbePtr probe = std::make_shared<Probe>();
  std::mt19937 random(3);
  for (int round = 0; round < 30; ++round) {
    std::vector<Does> plan(random() % 12);
    for (Does& does : plan) does = std::array{kA, kR, kT, kP}[random() % 4];
    const Report report = Call(GetParam(), plan, CallOptions{.deadline = Clock::now() + 60s}, probe);
    ExpectEveryIndexOnce(report, plan.size());
    for (std::size_t i = 0; i < report.out.size(); ++i) {
      EXPECT_EQ(*report.out[i].text(), std::to_string(report.out_from[i]));
    }
    for (std::size_t i = 0; i < report.errs.size(); ++i) {
      const Does does = plan[report.errs_from[i]];
      EXPECT_EQ(report.errs[i].kind(), does == kT ? FailureKind::kThrew : FailureKind::kEvaluator);
      EXPECT_TRUE(does == kT || does == kR);
    }
  }
}

}  // namespace
}  // namespace fanout
