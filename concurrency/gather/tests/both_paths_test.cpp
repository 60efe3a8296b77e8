// The fan-out's semantics, checked on both paths with one table of cases:
// blocking evaluators on the thread pool, and coroutine evaluators on the
// coroutine runtime, called from a plain thread and awaited from a coroutine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"
#include "sorted_outcomes.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;

// What one evaluator does.
struct Step {
  // The text is the result or the failure message; kAbsent and kThrowOther ignore it.
  enum Kind { kResult, kAbsent, kFailure, kResultAndFailure, kThrowStandard, kThrowOther } kind;
  std::string text;
};

Outcome Perform(const Step& step) {
  switch (step.kind) {
    case Step::kResult: return {Value::Text(step.text), Failure()};
    case Step::kAbsent: return {};
    case Step::kFailure: return {Value(), Failure(step.text)};
    // Breaks the either-or rule on purpose: "dropped" must not turn up among the results.
    case Step::kResultAndFailure: return {Value::Text("dropped"), Failure(step.text)};
    case Step::kThrowStandard: throw std::runtime_error(step.text);
    // An int is no std::exception, so the call has no message to take and must supply its own.
    case Step::kThrowOther: throw 42;
  }
  return {};
}

// Takes the step by value, so the frame owns it across the sleep.
coro::Task<Outcome> CoPerform(Step step, int index) {
  // Even indexes finish without suspending, while 1, 3 and 7 sleep 1, 3 and 2 ms, so completion
  // order differs from evaluator order.
  if (index % 2 == 1) co_await coro::Sleep(std::chrono::milliseconds(index % 5));  // vary the order
  co_return Perform(step);
}

// CaseName indexes its names by these values, so both lists must keep the same order.
enum class Path { kThreads, kCoroutinesFromAThread, kCoroutinesAwaited };

Gathered RunOn(Path path, const Value& data, const std::vector<Step>& steps) {
  if (path == Path::kThreads) {
    std::vector<Evaluator> evaluators;
    for (const Step& step : steps) evaluators.push_back([step](const Value&) { return Perform(step); });
    return DivideAndConquer(data, evaluators);
  }
  std::vector<CoEvaluator> evaluators;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // This lambda is no coroutine itself: it copies the step into CoPerform's frame, which then
    // needs nothing from the closure.
    evaluators.push_back([step = steps[i], i](const Value&) { return CoPerform(step, static_cast<int>(i)); });
  }
  if (path == Path::kCoroutinesFromAThread) return DivideAndConquer(data, evaluators);
  // The awaited form refers to data and evaluators while it runs; BlockOn returns only once it is
  // done, so these locals live long enough.
  return coro::Runtime::Shared().BlockOn(CoDivideAndConquer(data, evaluators));
}

using testing::Messages;
using testing::Texts;

// Outcomes arrive in varying order, so the expected lists are sorted and compared with sorted
// texts.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> results;   // sorted
  std::vector<std::string> failures;  // sorted
};

// Expected strings must be in byte order, which puts "<absent>" before "r".
const Case kCases[] = {
    {"NoEvaluators", {}, {}, {}},
    {"AllSucceed", {{Step::kResult, "a"}, {Step::kResult, "b"}, {Step::kResult, "c"}}, {"a", "b", "c"}, {}},
    {"SomeFail",
     {{Step::kResult, "a"}, {Step::kFailure, "x"}, {Step::kResult, "b"}, {Step::kFailure, "y"}, {Step::kFailure, "z"}},
     {"a", "b"},
     {"x", "y", "z"}},
    {"AllFail", {{Step::kFailure, "1"}, {Step::kFailure, "2"}, {Step::kFailure, "3"}}, {}, {"1", "2", "3"}},
    {"AResultWithAFailureCountsAsTheFailureAlone", {{Step::kResultAndFailure, "bad"}}, {}, {"bad"}},
    {"AnAbsentResultIsASuccess", {{Step::kAbsent, ""}, {Step::kResult, "r"}}, {"<absent>", "r"}, {}},
    {"ThrowingEvaluatorsBecomeFailures",
     {{Step::kThrowStandard, "backend down"}, {Step::kThrowOther, ""}, {Step::kResult, "ok"}},
     {"ok"},
     {"backend down", "evaluator threw an exception that is not a std::exception"}},
};

std::string CaseName(const std::tuple<Path, Case>& param) {
  static const char* const kPaths[] = {"Threads", "CoroutinesFromAThread", "CoroutinesAwaited"};
  // Gives names such as "Threads_SomeFail"; GoogleTest needs them unique and made of letters,
  // digits and underscores.
  return std::string(kPaths[static_cast<int>(std::get<0>(param))]) + "_" + std::get<1>(param).name;
}

class BothPathsTest : public ::testing::TestWithParam<std::tuple<Path, Case>> {};

TEST_P(BothPathsTest, OneOutcomePerEvaluatorWithRoomForAll) {
  const auto& [path, c] = GetParam();
  const Value query = Value::Text("q");
  const auto [out, errs] = RunOn(path, query, c.steps);
  EXPECT_EQ(Texts(out), c.results);
  EXPECT_EQ(Messages(errs), c.failures);
  // Both lists have room for every evaluator, however the outcomes split: SomeFail yields two
  // results and three failures, yet each list has room for five.
  EXPECT_EQ(out.room(), c.steps.size());
  EXPECT_EQ(errs.capacity(), c.steps.size());
}

// Three paths times seven cases make 21 tests.
INSTANTIATE_TEST_SUITE_P(
    Cases, BothPathsTest,
    ::testing::Combine(::testing::Values(Path::kThreads, Path::kCoroutinesFromAThread, Path::kCoroutinesAwaited),
                       ::testing::ValuesIn(kCases)),
    [](const ::testing::TestParamInfo<std::tuple<Path, Case>>& info) { return CaseName(info.param); });

// Reads data through a reference after the sleep, so it relies on the call keeping the query alive
// until its evaluators finish.
coro::Task<Outcome> EchoAfter(std::chrono::milliseconds wait, const Value& data) {
  co_await coro::Sleep(wait);
  co_return Outcome{data, Failure()};
}

TEST(CoDivideAndConquerTest, PendingEvaluatorsOverlapAndSeeTheSameData) {
  const Value query = Value::Text("Query");
  const std::vector<CoEvaluator> evaluators(3, [](const Value& data) { return EchoAfter(1s, data); });
  const auto start = std::chrono::steady_clock::now();
  const auto [out, errs] = DivideAndConquer(query, evaluators);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(out.size(), 3u);
  for (const Value& v : out) EXPECT_TRUE(v.SameAs(query));
  // The lower bound shows that the call waited for its evaluators. The upper one lies between one
  // second, full overlap, and three, one after another, with slack for a busy machine.
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 2500ms) << "three one-second evaluators took about their sum";
}

// Counts live copies of itself.
struct Tracker {
  // Shared, so the count outlives every tracker, and atomic, as copies may come and go on several
  // threads.
  std::shared_ptr<std::atomic<int>> live;
  explicit Tracker(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
  // Declaring the copy constructor suppresses the implicit move, so a move also copies and is
  // counted.
  Tracker(const Tracker& other) : live(other.live) { ++*live; }
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker() { --*live; }
};

coro::Task<Outcome> HoldWhileSuspended(Tracker) {  // the frame holds a copy while it waits
  co_await coro::Sleep(1ms);
  co_return Outcome{};
}

TEST(CoDivideAndConquerTest, NoCopyOfAnEvaluatorOrItsFrameOutlivesTheCall) {
  // A frame destroyed just after the call returns would be a race that a single round could easily
  // miss.
  for (int round = 0; round < 100; ++round) {
    auto live = std::make_shared<std::atomic<int>>(0);
    std::vector<CoEvaluator> evaluators;
    for (int i = 0; i < 8; ++i) {
      evaluators.push_back([tracker = Tracker(live)](const Value&) { return HoldWhileSuspended(tracker); });
    }
    // Taken once the vector is complete, so it covers the copies that the evaluators themselves
    // hold; any excess later belongs to the call.
    const int held_by_test = live->load();
    const auto [out, errs] = DivideAndConquer(Value(), evaluators);
    // Checked at once, without waiting, because the copies must be gone by the time the call
    // returns.
    ASSERT_EQ(live->load(), held_by_test) << "round " << round;
    ASSERT_EQ(out.size(), 8u);
  }
}

// Owns its data, since a kept task runs after the call's query is gone.
coro::Task<Outcome> EchoAfterASleep(Value data) {
  co_await coro::Sleep(1ms);
  co_return Outcome{std::move(data), Failure()};
}

// A small call keeps its evaluators' frames in its own memory; a task an
// evaluator makes besides the one it returns, and keeps, outlives the call
// and still runs (under AddressSanitizer, a use after free otherwise).
TEST(CoDivideAndConquerTest, ATaskAnEvaluatorKeepsOutlivesTheCall) {
  std::mutex kept_mutex;  // the evaluators may run on several threads
  std::vector<coro::Task<Outcome>> kept;
  const CoEvaluator keeps_one = [&](const Value& data) {
    // Made before the returned task, so the frame that must outlive the call is the first one this
    // evaluator creates.
    coro::Task<Outcome> extra = EchoAfterASleep(Value::Text("kept"));
    const std::lock_guard lock(kept_mutex);
    kept.push_back(std::move(extra));
    return EchoAfterASleep(data);
  };
  const auto [out, errs] = DivideAndConquer(Value::Text("q"), std::vector<CoEvaluator>(3, keeps_one));
  EXPECT_EQ(out.size(), 3u);
  ASSERT_EQ(kept.size(), 3u);
  for (coro::Task<Outcome>& task : kept) {
    // The call and its temporary query are gone by now, so a frame left in the call's memory would
    // be used after it was freed.
    const Outcome outcome = coro::Runtime::Shared().BlockOn(std::move(task));
    EXPECT_EQ(outcome.result, Value::Text("kept"));
  }
}

// The text is the evaluator's own index, whether it succeeds or fails, so every entry shows where
// it came from. Every third evaluator may sleep, which mixes the arrival order.
coro::Task<Outcome> AnswerIndex(std::size_t index, bool fail) {
  if (index % 3 == 0) co_await coro::Sleep(std::chrono::milliseconds(index % 4));
  if (fail) co_return Outcome{Value(), Failure(std::to_string(index))};
  co_return Outcome{Value::Text(std::to_string(index)), Failure()};
}

TEST(CoDivideAndConquerTest, AReportNamesTheEvaluatorBehindEveryEntry) {
  std::vector<CoEvaluator> evaluators;
  for (std::size_t i = 0; i < 20; ++i) {
    evaluators.push_back([i](const Value&) { return AnswerIndex(i, i % 2 == 1); });
  }
  const Report report = DivideAndConquerReport(Value(), evaluators);
  ASSERT_EQ(report.out.size(), 10u);
  ASSERT_EQ(report.errs.size(), 10u);
  ASSERT_EQ(report.out_from.size(), 10u);
  ASSERT_EQ(report.errs_from.size(), 10u);
  // Assumes no order: if out[0] came from evaluator 4, its text is "4" and out_from[0] must be 4.
  // Odd evaluators fail, hence ten entries on each side.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(*report.out[i].text(), std::to_string(report.out_from[i]));
    EXPECT_EQ(report.errs[i].message(), std::to_string(report.errs_from[i]));
  }
}

// Runs on a worker and passes no evaluators, so the refusal must come even when there is nothing
// to wait for. A normal return gives false and fails the test.
coro::Task<bool> BlockingFormFromAWorker() {
  try {
    (void)DivideAndConquer(Value(), std::vector<CoEvaluator>{});
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

TEST(CoDivideAndConquerTest, TheBlockingFormRefusesToBlockAWorker) {
  EXPECT_TRUE(coro::Runtime::Shared().BlockOn(BlockingFormFromAWorker()));
}

}  // namespace
}  // namespace fanout
