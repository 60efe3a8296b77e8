// Waits that resume with Cancelled when their chain's stop token is
// requested, and the timer heap they leave behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fanout/coro/bounded_queue.hpp"
#include "fanout/coro/bridge.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/coro/task.hpp"

namespace fanout::coro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Requests `stop` after `delay`, from a thread of its own.
class DelayedStop {
 public:
  DelayedStop(std::stop_source& stop, Clock::duration delay)
      : thread_([&stop, delay] {
          std::this_thread::sleep_for(delay);
          stop.request_stop();
        }) {}
  ~DelayedStop() { thread_.join(); }

 private:
  std::thread thread_;
};

enum class Ending { kFinished, kCancelled };

Task<Ending> SleepFor(Clock::duration duration) {
  try {
    co_await Sleep(duration);
    co_return Ending::kFinished;
  } catch (const Cancelled&) {
    co_return Ending::kCancelled;
  }
}

TEST(CancellationTest, AStopRequestEndsAPendingSleepAtOnce) {
  std::stop_source stop;
  DelayedStop requester(stop, 30ms);
  const auto start = Clock::now();
  EXPECT_EQ(Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), SleepFor(1h))), Ending::kCancelled);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(CancellationTest, ASleepAfterTheRequestDoesNotWaitAtAll) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), SleepFor(1h))), Ending::kCancelled);
}

TEST(CancellationTest, WithoutARequestASleepEndsNormally) {
  std::stop_source stop;
  EXPECT_EQ(Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), SleepFor(5ms))), Ending::kFinished);
}

Task<bool> SeesToken(std::stop_token expected) {
  co_await Sleep(1ms);  // resumes on some worker, with the token made current again
  co_return CurrentStopToken() == expected;
}

Task<bool> TokenInsideAndNoneAfter(std::stop_token stop) {
  const bool inside = co_await WithStopToken(stop, SeesToken(stop));
  co_await Sleep(1ms);
  co_return inside && !CurrentStopToken().stop_possible();
}

TEST(CancellationTest, TheTokenFollowsTheChainAcrossSuspensionsAndIsRestored) {
  std::stop_source stop;
  EXPECT_TRUE(Runtime::Shared().BlockOn(TokenInsideAndNoneAfter(stop.get_token())));
}

// Sleepers of random lengths start together; a random half are cancelled
// while they wait. The others must still wake, each after its own time, so
// taking nodes out of the middle of the heap keeps it whole.
detail::Detached Sleeper(Clock::duration duration, std::stop_token stop, std::atomic<int>& finished,
                         std::atomic<int>& cancelled, std::atomic<int>& early, std::latch& done) {
  const auto start = Clock::now();
  const Ending ending = co_await WithStopToken(std::move(stop), SleepFor(duration));
  if (ending == Ending::kFinished) {
    ++finished;
    if (Clock::now() - start < duration) ++early;
  } else {
    ++cancelled;
  }
  done.count_down();
}

TEST(CancellationTest, CancellingSomeTimersLeavesTheOthersOnTime) {
  constexpr int kSleepers = 2000;
  std::mt19937 random(11);
  std::vector<std::stop_source> stops(kSleepers);
  std::vector<bool> cancel(kSleepers);
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> early{0};
  std::latch done(kSleepers);
  detail::RunBatch batch;
  for (int i = 0; i < kSleepers; ++i) {
    cancel[i] = random() % 2 == 0;
    const auto duration = std::chrono::milliseconds(cancel[i] ? 5000 : 20 + random() % 200);
    detail::Detached sleeper = Sleeper(duration, stops[i].get_token(), finished, cancelled, early, done);
    ASSERT_TRUE(sleeper);
    batch.Add(sleeper.runnable());
  }
  detail::Schedule(Runtime::Shared(), batch);
  std::this_thread::sleep_for(10ms);
  for (int i = 0; i < kSleepers; ++i) {
    if (cancel[i]) stops[i].request_stop();
  }
  const auto start = Clock::now();
  done.wait();
  EXPECT_LT(Clock::now() - start, 4s) << "cancelled sleepers waited for their time";
  EXPECT_EQ(cancelled.load(), std::count(cancel.begin(), cancel.end(), true));
  EXPECT_EQ(finished.load(), std::count(cancel.begin(), cancel.end(), false));
  EXPECT_EQ(early.load(), 0);
}

// Blocks until `release`, then says whether it was told to stop. (g++ 12
// destroys a capturing lambda twice when it is made inside a co_await
// expression, so it is named first.)
Task<Ending> BlockUntil(std::shared_ptr<std::latch> started, std::shared_ptr<std::latch> release,
                        std::shared_ptr<std::latch> returned, std::shared_ptr<std::atomic<bool>> saw_stop) {
  auto blocking = [started, release, returned, saw_stop](std::stop_token token) {
    started->count_down();
    release->wait();
    saw_stop->store(token.stop_requested());
    returned->count_down();
    return std::string("dropped");
  };
  try {
    co_await RunBlocking(std::move(blocking));
    co_return Ending::kFinished;
  } catch (const Cancelled&) {
    co_return Ending::kCancelled;
  }
}

// The stop comes once the function runs (before it, the function would
// never run: see the next test).
TEST(CancellationTest, ACancelledBlockingCallResumesAtOnceAndItsFunctionFinishesAlone) {
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  auto returned = std::make_shared<std::latch>(1);
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop;
  {
    std::jthread requester([&stop, started] {
      started->wait();
      stop.request_stop();
    });
    EXPECT_EQ(
        Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), BlockUntil(started, release, returned, saw_stop))),
        Ending::kCancelled);
  }
  release->count_down();  // the function returns after its coroutine has gone
  returned->wait();
  EXPECT_TRUE(saw_stop->load()) << "the function was handed the chain's token";
}

Task<void> SetWhenRun(std::atomic<bool>& ran) {
  co_await RunBlocking([&ran] { ran = true; });
}

TEST(CancellationTest, ABlockingCallAfterTheRequestNeverRuns) {
  std::stop_source stop;
  stop.request_stop();
  std::atomic<bool> ran{false};
  EXPECT_THROW(Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), SetWhenRun(ran))), Cancelled);
  EXPECT_FALSE(ran.load());
}

// Awaits a Completion of its own, whose callback side it leaves in `completer`.
Task<Ending> AwaitOwnCompletion(std::optional<Completer<int>>& completer) {
  Completion<int> completion;
  completer.emplace(completion.completer());
  try {
    co_await completion;
    co_return Ending::kFinished;
  } catch (const Cancelled&) {
    co_return Ending::kCancelled;
  }
}

TEST(CancellationTest, ACancelledCompletionIgnoresALateCompleteFromAForeignThread) {
  std::stop_source stop;
  std::optional<Completer<int>> completer;
  {
    DelayedStop requester(stop, 30ms);
    EXPECT_EQ(Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), AwaitOwnCompletion(completer))),
              Ending::kCancelled);
  }
  // The Completion and its coroutine are gone; the callback side still works.
  bool completed = true;
  std::thread foreign([&] { completed = completer->Complete(7); });
  foreign.join();
  EXPECT_FALSE(completed);
}

Task<int> CompletedOrMinusOne(Completion<int>& completion) {
  try {
    co_return co_await completion;
  } catch (const Cancelled&) {
    co_return -1;
  }
}

TEST(CancellationTest, ACompleteThatWinsTheRaceIsDelivered) {
  // Completion and stop request race from two foreign threads; whichever
  // wins, the coroutine resumes exactly once, with the matching outcome.
  for (int round = 0; round < 300; ++round) {
    std::stop_source stop;
    Completion<int> completion;
    std::atomic<bool> completed{false};
    std::thread completer([&] { completed = completion.Complete(round); });
    std::thread stopper([&] { stop.request_stop(); });
    const int got = Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), CompletedOrMinusOne(completion)));
    completer.join();
    stopper.join();
    if (got == -1) {
      EXPECT_FALSE(completed.load());
    } else {
      EXPECT_EQ(got, round);
      EXPECT_TRUE(completed.load());
    }
  }
}

Task<TakeStatus> TookOne(BoundedQueue<int>& first, BoundedQueue<std::string>& second, Clock::time_point deadline,
                         std::stop_token stop) {
  const auto taken = co_await TakeEitherUntil(first, second, deadline, std::move(stop));
  EXPECT_EQ(taken.item.has_value(), taken.taken());
  co_return taken.status;
}

TEST(TakeEitherUntilTest, GivesUpAtTheDeadlineOrAStopRequest) {
  BoundedQueue<int> first(1);
  BoundedQueue<std::string> second(1);
  auto wait = [&](Clock::time_point deadline, std::stop_token stop) {
    return TookOne(first, second, deadline, std::move(stop));
  };
  auto start = Clock::now();
  EXPECT_EQ(Runtime::Shared().BlockOn(wait(start + 50ms, {})), TakeStatus::kDeadlinePassed);
  EXPECT_GE(Clock::now() - start, 50ms);

  std::stop_source stop;
  start = Clock::now();
  {
    DelayedStop requester(stop, 30ms);
    EXPECT_EQ(Runtime::Shared().BlockOn(wait(Clock::time_point::max(), stop.get_token())), TakeStatus::kStopped);
  }
  EXPECT_LT(Clock::now() - start, 3s);

  // An item that is already there is taken even after the stop.
  ASSERT_TRUE(second.TryPut(std::string("ready")));
  EXPECT_EQ(Runtime::Shared().BlockOn(wait(Clock::now(), stop.get_token())), TakeStatus::kTaken);
}

Task<std::optional<std::variant<int, int>>> TakeUntil(BoundedQueue<int>& first, BoundedQueue<int>& second,
                                                      Clock::time_point deadline) {
  co_return (co_await TakeEitherUntil(first, second, deadline, {})).item;
}

TEST(TakeEitherUntilTest, AnItemPutAsTheDeadlineComesIsNeitherLostNorTakenTwice) {
  BoundedQueue<int> first(4);
  BoundedQueue<int> second(4);
  std::mt19937 random(5);
  for (int round = 0; round < 500; ++round) {
    const auto deadline = Clock::now() + std::chrono::microseconds(random() % 400);
    const auto put_at = Clock::now() + std::chrono::microseconds(random() % 400);
    std::thread putter([&] {
      std::this_thread::sleep_until(put_at);
      ASSERT_TRUE((round % 2 ? first : second).TryPut(round));
    });
    const auto taken = Runtime::Shared().BlockOn(TakeUntil(first, second, deadline));
    putter.join();
    const std::optional<int> left = round % 2 ? first.TryTake() : second.TryTake();
    ASSERT_NE(taken.has_value(), left.has_value()) << "round " << round;
    const int value = taken ? (taken->index() == 0 ? std::get<0>(*taken) : std::get<1>(*taken)) : *left;
    EXPECT_EQ(value, round);
  }
}

}  // namespace
}  // namespace fanout::coro
