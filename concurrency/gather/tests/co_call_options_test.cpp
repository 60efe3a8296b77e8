// What only the coroutine path does with options, called from a plain thread
// and awaited from a coroutine: long limited runs, evaluators that block
// their worker, nested fan-outs and blocking calls that are cancelled. What
// both paths do is in options_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fanout/coro/bridge.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "probe.hpp"
#include "report_checks.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Probe;
using testing::ProbePtr;
using testing::Running;
using testing::Tracked;

// What one coroutine evaluator does.
enum class Does { kAnswer, kRefuse, kThrow, kHang, kPause, kBlockItsWorker };

// Evaluator bodies take what they use as parameters: a coroutine lambda's
// captures are gone once the lambda has returned the task.
coro::Task<Outcome> Behave(Does does, std::size_t index, Tracked tracked) {
  Probe& probe = tracked.probe();
  const Running running(probe);
  switch (does) {
    case Does::kAnswer: co_return Outcome{Value::Text(std::to_string(index)), Failure()};
    case Does::kRefuse: co_return Outcome{Value(), Failure(std::to_string(index))};
    case Does::kThrow: throw std::out_of_range("no such page");
    case Does::kHang: co_await coro::Sleep(1h); break;
    case Does::kPause: co_await coro::Sleep(10ms); break;
    case Does::kBlockItsWorker: std::this_thread::sleep_for(600ms); break;  // what a coroutine must not do
  }
  ++probe.finished;
  co_return Outcome{Value::Text(std::to_string(index)), Failure()};
}

std::vector<CoEvaluator> Make(const std::vector<Does>& plan, const ProbePtr& probe) {
  std::vector<CoEvaluator> evaluators;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    evaluators.push_back(
        [does = plan[i], i, tracked = Tracked(probe)](const Value&) { return Behave(does, i, tracked); });
  }
  return evaluators;
}

using testing::ExpectEveryIndexOnce;

enum class Form { kFromAThread, kAwaited };

class CoCallOptionsTest : public ::testing::TestWithParam<Form> {
 protected:
  Report Call(const std::vector<CoEvaluator>& evaluators, const CallOptions& options) {
    if (GetParam() == Form::kFromAThread) return DivideAndConquer(Value(), evaluators, options);
    // As the blocking form does: a thread that helps could be held by an
    // evaluator that blocks.
    return coro::Runtime::Shared().BlockOn(CoDivideAndConquer(Value(), evaluators, options), /*help=*/false);
  }
  const ProbePtr probe_ = std::make_shared<Probe>();
};

INSTANTIATE_TEST_SUITE_P(Forms, CoCallOptionsTest, ::testing::Values(Form::kFromAThread, Form::kAwaited),
                         [](const auto& info) { return info.param == Form::kFromAThread ? "FromAThread" : "Awaited"; });

// With a limit each task begins the next evaluator as the last one ends;
// evaluators that end at once must not pile up on the stack.
TEST_P(CoCallOptionsTest, ALimitOfOneRunsAHundredThousandInstantEvaluators) {
  const std::size_t n = 100000;
  std::vector<CoEvaluator> evaluators;
  evaluators.push_back([](const Value&) -> coro::Task<Outcome> { co_return Outcome{Value::Text("a"), Failure()}; });
  evaluators.push_back([](const Value&) -> coro::Task<Outcome> { throw std::out_of_range("no such page"); });
  evaluators.resize(n, evaluators[0]);
  const Report report = Call(evaluators, CallOptions{.max_concurrent = 1});
  EXPECT_EQ(report.out.size(), n - 1);
  ASSERT_EQ(report.errs.size(), 1u);
  EXPECT_EQ(report.errs_from[0], 1u);
  ExpectEveryIndexOnce(report, n);
}

TEST_P(CoCallOptionsTest, AnEvaluatorThatBlocksItsWorkerDoesNotHoldTheCallPastItsDeadline) {
  (void)Call(Make({Does::kAnswer}, probe_), CallOptions{});  // the workers are running, as in a warm process
  std::vector<CoEvaluator> evaluators = Make({Does::kBlockItsWorker, Does::kAnswer}, probe_);
  const auto start = Clock::now();
  const Report report = Call(evaluators, CallOptions{.deadline = start + 200ms});
  EXPECT_LT(Clock::now() - start, 500ms) << "the call waited for an evaluator that blocks";
  ASSERT_EQ(report.errs.size(), 1u);
  EXPECT_EQ(report.errs[0].kind(), FailureKind::kDeadlineExceeded);
  EXPECT_EQ(report.errs_from[0], 0u);
  // Its late outcome is dropped once it comes; its frame goes then.
  evaluators.clear();
  const auto wait_until = Clock::now() + 30s;
  while (probe_->copies.load() != 0 && Clock::now() < wait_until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(probe_->copies.load(), 0);
}

// The first evaluator blocks the worker that starts the call's tasks; the
// others fail at once. Another worker takes them, so the first failure ends
// the call without waiting for the blocker.
TEST_P(CoCallOptionsTest, AnEvaluatorThatBlocksItsWorkerDoesNotStrandTheOthers) {
  std::vector<Does> plan(40, Does::kRefuse);
  plan[0] = Does::kBlockItsWorker;
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(20ms);  // the workers are parked, as between calls
    const auto start = Clock::now();
    const Report report = Call(Make(plan, probe_), CallOptions{.stop_at_first_failure = true});
    EXPECT_LT(Clock::now() - start, 400ms) << "round " << round << ": the failures waited for the blocked worker";
    EXPECT_FALSE(report.errs.empty());
    ExpectEveryIndexOnce(report, plan.size());
    std::this_thread::sleep_for(700ms);  // the blocker lets go of its worker
  }
}

// A fan-out inside an evaluator: cancelling the outer call cancels the inner
// one, and the inner evaluators' frames are gone too.
coro::Task<Outcome> InnerFanOut(ProbePtr probe) {
  // Named first: g++ 12 mishandles temporaries made inside a co_await.
  std::vector<CoEvaluator> evaluators = Make({Does::kHang, Does::kHang}, probe);
  const Report inner = co_await CoDivideAndConquer(Value(), std::move(evaluators), CallOptions{});
  for (const Failure& failure : inner.errs) {
    if (failure.kind() != FailureKind::kCancelled) co_return Outcome{Value(), Failure("inner: not cancelled")};
  }
  co_await coro::Sleep(1h);  // the next wait of a cancelled evaluator throws at once
  co_return Outcome{};
}

TEST_P(CoCallOptionsTest, CancellingAnEvaluatorCancelsAFanOutItAwaits) {
  const CoEvaluator outer = [probe = probe_](const Value&) { return InnerFanOut(probe); };
  const auto start = Clock::now();
  const Report report = Call({outer}, CallOptions{.deadline = start + 50ms});
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_EQ(report.errs.size(), 1u);
  EXPECT_EQ(report.errs[0].kind(), FailureKind::kDeadlineExceeded);
  EXPECT_EQ(probe_->copies.load(), 0);
}

// A blocking call inside an evaluator learns of the cancellation through its
// token, and finishes on its own thread after the call returned.
coro::Task<Outcome> WaitInABlockingCall(std::shared_ptr<std::latch> started, std::shared_ptr<std::latch> finished) {
  auto blocking = [started, finished](std::stop_token stop) {
    started->count_down();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    finished->count_down();
    return 1;
  };
  co_await coro::RunBlocking(std::move(blocking));
  co_return Outcome{};
}

// The call ends (a stop request) once the blocking call runs.
TEST_P(CoCallOptionsTest, ABlockingCallInACancelledEvaluatorIsToldToStop) {
  auto started = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::latch>(1);
  const CoEvaluator waits = [started, finished](const Value&) { return WaitInABlockingCall(started, finished); };
  std::stop_source stop;
  std::jthread requester([&stop, started] {
    started->wait();
    stop.request_stop();
  });
  const Report report = Call({waits}, CallOptions{.stop = stop.get_token()});
  ASSERT_EQ(report.errs.size(), 1u);
  EXPECT_EQ(report.errs[0].kind(), FailureKind::kCancelled);
  finished->wait();
}

// Many calls at once from several threads, each with a deadline that cuts
// some evaluators short.
TEST(CoCallOptionsStressTest, ConcurrentCallsWithDeadlinesEachAccountForEveryEvaluator) {
  const auto probe = std::make_shared<Probe>();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t, probe] {
      std::mt19937 random(static_cast<unsigned>(t) + 21u);
      for (int call = 0; call < 40; ++call) {
        std::vector<Does> plan(1 + random() % 12);
        for (Does& does : plan) {
          does = std::array{Does::kAnswer, Does::kRefuse, Does::kThrow, Does::kPause, Does::kHang}[random() % 5];
        }
        const CallOptions options{.deadline = Clock::now() + std::chrono::milliseconds(random() % 15),
                                  .max_concurrent = call % 3 == 0 ? 2u : 0u};
        const Report report = DivideAndConquer(Value(), Make(plan, probe), options);
        ExpectEveryIndexOnce(report, plan.size());
        for (std::size_t i = 0; i < report.errs.size(); ++i) {
          const Does does = plan[report.errs_from[i]];
          const FailureKind kind = report.errs[i].kind();
          if (does == Does::kHang || does == Does::kAnswer) {
            ASSERT_EQ(kind, FailureKind::kDeadlineExceeded);
          }
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(probe->copies.load(), 0);
}

}  // namespace
}  // namespace fanout
