/*
 * Checks the blocking fan-out with no call options: one input goes to a list of evaluators, and
 * the answers come back as one list of values and one of failures. Small factories build
 * evaluators that answer, fail or echo their input, and each test passes a list of them to the
 * call and counts what lands on either side. An outcome goes to exactly one list, whether the
 * evaluator returned, threw or was never started. Two tests replace the task starter with one that
 * refuses or throws, so starting itself can fail. The concurrency tests rely on the call not
 * returning before the evaluators have answered.
 */
#include "fanout/gather/divide_and_conquer.hpp"
#include "sorted_outcomes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "fanout/tasks/thread_pool.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;

Evaluator Succeed(std::string text) {
  return [text](const Value&) { return Outcome{Value::Text(text), Failure()}; };
}

Evaluator Fail(std::string message) {
  return [message](const Value&) { return Outcome{Value(), Failure(message)}; };
}

Evaluator Echo() {
  return [](const Value& data) { return Outcome{data, Failure()}; };
}

using testing::Messages;
using testing::Texts;

TEST(DivideAndConquerTest, NoEvaluatorsReturnsEmptyListsWithoutRoom) {
  // With zero evaluators nothing is set aside: room and capacity are compared with 0 as well as
  // the sizes.
  const auto [out, errs] = DivideAndConquer(Value::Text("q"), {});
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(out.room(), 0u);
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(errs.capacity(), 0u);
}

TEST(DivideAndConquerTest, AllSucceed) {
  const Value query = Value::Text("Query");
  const auto [out, errs] = DivideAndConquer(query, {Echo(), Echo(), Echo(), Echo()});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.room(), 4u);
  for (const Value& v : out) EXPECT_TRUE(v.SameAs(query)) << "every evaluator sees the same data";
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(errs.capacity(), 4u);
}

// Which evaluator ends first depends on the threads, so the texts are compared through the helpers
// and not by position in the raw lists. Both lists have room for 5, the number of evaluators,
// although they hold 2 and 3.
TEST(DivideAndConquerTest, FailuresAndResultsAreSorted) {
  const auto [out, errs] = DivideAndConquer(Value(), {Succeed("a"), Fail("x"), Succeed("b"), Fail("y"), Fail("z")});
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Messages(errs), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(out.room(), 5u);
  EXPECT_EQ(errs.capacity(), 5u);
}

TEST(DivideAndConquerTest, AllFailLeavesEmptyResultsWithRoom) {
  const auto [out, errs] = DivideAndConquer(Value(), {Fail("1"), Fail("2"), Fail("3")});
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(out.room(), 3u);
  EXPECT_EQ(errs.size(), 3u);
}

// The failure decides: a value returned beside it appears in neither list.
TEST(DivideAndConquerTest, ResultWithFailureCountsAsFailureOnly) {
  const Evaluator both = [](const Value&) { return Outcome{Value::Text("dropped"), Failure("bad")}; };
  const auto [out, errs] = DivideAndConquer(Value(), {both});
  EXPECT_EQ(out.size(), 0u);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message(), "bad");
}

// A default Outcome carries no failure, so it counts as a success and its absent value still takes
// a place in the results.
TEST(DivideAndConquerTest, AbsentResultIsASuccess) {
  const Evaluator nothing = [](const Value&) { return Outcome{}; };
  const auto [out, errs] = DivideAndConquer(Value::Text("q"), {nothing});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].is_absent());
  EXPECT_TRUE(errs.empty());
}

TEST(DivideAndConquerTest, ThrowingEvaluatorsBecomeFailures) {
  const Evaluator standard = [](const Value&) -> Outcome { throw std::runtime_error("backend down"); };
  const Evaluator other = [](const Value&) -> Outcome { throw 42; };
  const Evaluator empty;  // calling it throws std::bad_function_call
  const auto [out, errs] = DivideAndConquer(Value(), {standard, other, empty, Echo()});
  EXPECT_EQ(out.size(), 1u);
  ASSERT_EQ(errs.size(), 3u);
  const auto messages = Messages(errs);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "backend down"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "evaluator threw an exception that is not a std::exception"),
            messages.end());
  // This text is what libstdc++ returns from what(); the standard leaves the wording to the
  // implementation.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "bad_function_call"), messages.end());
}

// Each evaluator waits until all have started, so the call can only finish
// if every evaluator runs at the same time as all the others.
TEST(DivideAndConquerTest, AllEvaluatorsRunAtOnce) {
  // The latch opens only at the 100th arrival. If fewer than 100 evaluators could run at once,
  // they would block here forever, so a breach shows up as a hang and not as a failed expectation.
  constexpr int kEvaluators = 100;
  std::latch all_started(kEvaluators);
  const Evaluator rendezvous = [&all_started](const Value& data) {
    all_started.arrive_and_wait();
    return Outcome{data, Failure()};
  };
  // The same evaluator listed many times runs that many times at once.
  const std::vector<Evaluator> evaluators(kEvaluators, rendezvous);
  const auto [out, errs] = DivideAndConquer(Value::Text("q"), evaluators);
  EXPECT_EQ(out.size(), static_cast<std::size_t>(kEvaluators));
}

TEST(DivideAndConquerTest, SlowEvaluatorsOverlap) {
  const Evaluator slow = [](const Value& data) {
    std::this_thread::sleep_for(1s);
    return Outcome{data, Failure()};
  };
  const auto start = std::chrono::steady_clock::now();
  const auto [out, errs] = DivideAndConquer(Value::Text("q"), {slow, slow, slow});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.size(), 3u);
  EXPECT_GE(elapsed, 1s);
  // One after another the three would need 3 s and side by side about 1 s; 2.5 s tells these apart
  // and leaves slack for a loaded machine.
  EXPECT_LT(elapsed, 2500ms) << "three one-second evaluators took about their sum";
}

TEST(DivideAndConquerTest, EachWorkerGetsItsOwnCopyOfTheEvaluator) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Copies of this evaluator share one counter through the pointer, while each keeps its own id.
  // Five distinct ids and a count of 5 together show that each ran exactly once.
  struct Counting {
    std::shared_ptr<std::atomic<int>> calls;
    int id;
    Outcome operator()(const Value&) const {
      calls->fetch_add(1);
      return {Value::Text(std::to_string(id)), Failure()};
    }
  };
  std::vector<Evaluator> evaluators;
  for (int id = 0; id < 5; ++id) evaluators.push_back(Counting{calls, id});
  const auto [out, errs] = DivideAndConquer(Value(), evaluators);
  evaluators.clear();  // the call has returned; nothing refers back to the list
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(calls->load(), 5);
}

// Refuses every other task, as a system out of threads would.
class RefusingStarter : public tasks::TaskStarter {
 public:
  // The counter is a plain int, so Start must not be entered by two threads at once.
  std::error_code Start(tasks::Task task) override {
    if (calls_++ % 2 == 0) return std::make_error_code(std::errc::resource_unavailable_try_again);
    return pool_.Start(std::move(task));
  }

 private:
  int calls_ = 0;
  tasks::CachedThreadPool pool_;
};

TEST(DivideAndConquerTest, AWorkerThatCannotStartBecomesAFailure) {
  RefusingStarter starter;
  // Five starts are numbered 0 to 4: 0, 2 and 4 are refused and 1 and 3 run, which gives 3
  // failures and 2 results.
  const auto [out, errs] = DivideAndConquer(Value::Text("q"), {Echo(), Echo(), Echo(), Echo(), Echo()}, starter);
  EXPECT_EQ(out.size(), 2u);
  ASSERT_EQ(errs.size(), 3u);
  for (const Failure& f : errs) {
    EXPECT_EQ(f.message(), "could not start a worker task: " +
                               std::make_error_code(std::errc::resource_unavailable_try_again).message());
  }
}

// An exception from Start must not escape the call: it becomes a failure for that evaluator, with
// the exception's what() after the same prefix as a refused start.
TEST(DivideAndConquerTest, AStarterThatThrowsBecomesAFailure) {
  struct Throwing : tasks::TaskStarter {
    std::error_code Start(tasks::Task) override { throw std::bad_alloc(); }
  } starter;
  const auto [out, errs] = DivideAndConquer(Value(), {Echo(), Echo()}, starter);
  EXPECT_EQ(out.size(), 0u);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].message(), "could not start a worker task: std::bad_alloc");
}

TEST(FailureTest, NoneAndPresent) {
  EXPECT_FALSE(Failure());
  EXPECT_EQ(Failure().message(), "");
  const Failure failure("oops");
  EXPECT_TRUE(failure);
  EXPECT_EQ(failure.message(), "oops");
  // An empty message is still a failure, so test the Failure itself and not its text: Failure()
  // and Failure("") differ only in that.
  EXPECT_TRUE(Failure(""));
}

}  // namespace
}  // namespace fanout
