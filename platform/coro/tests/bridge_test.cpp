#include "fanout/coro/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "fanout/coro/runtime.hpp"
#include "fanout/coro/task.hpp"

namespace fanout::coro {
namespace {

using namespace std::chrono_literals;

Task<std::pair<std::thread::id, std::thread::id>> BlockingCallThreads() {
  const std::thread::id before = std::this_thread::get_id();
  const std::thread::id inside = co_await RunBlocking([] {
    std::this_thread::sleep_for(20ms);
    return std::this_thread::get_id();
  });
  co_return std::pair{before, inside};
}

TEST(RunBlockingTest, RunsOffTheWorkerAndReturnsItsResult) {
  const auto [worker, blocking] = Runtime::Shared().BlockOn(BlockingCallThreads());
  EXPECT_NE(worker, blocking);
}

Task<void> BlockingThrow() {
  co_await RunBlocking([] { throw std::runtime_error("blocked"); });
}

TEST(RunBlockingTest, RethrowsWhatTheCallThrew) {
  EXPECT_THROW(Runtime::Shared().BlockOn(BlockingThrow()), std::runtime_error);
}

// The exception is read on the awaiting side while the pool thread lets go
// of the shared block: it must be freed where it is read (ThreadSanitizer
// does not see the order that the exception's reference count gives).
Task<std::size_t> CatchBlockingThrow() {
  try {
    co_await RunBlocking([] { throw std::runtime_error(std::string(100, 'x')); });
  } catch (const std::runtime_error& error) {
    co_return std::string(error.what()).size();
  }
  co_return 0;
}

TEST(RunBlockingTest, AThrownExceptionIsFreedOnTheAwaitingSide) {
  // Under ThreadSanitizer the old order was reported within a few thousand rounds.
  for (int round = 0; round < 3000; ++round) ASSERT_EQ(Runtime::Shared().BlockOn(CatchBlockingThrow()), 100u);
}

Task<std::string> AwaitCompletion(Completion<std::string>& completion) {
  co_return co_await completion;
}

TEST(CompletionTest, AForeignThreadResumesTheCoroutineOnce) {
  Completion<std::string> completion;
  bool second = true;
  std::thread foreign([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(completion.Complete("done"));
    second = completion.Complete("again");
  });
  EXPECT_EQ(Runtime::Shared().BlockOn(AwaitCompletion(completion)), "done");
  foreign.join();
  EXPECT_FALSE(second);
}

TEST(CompletionTest, CompletingBeforeTheAwaitIsFine) {
  Completion<std::string> completion;
  EXPECT_TRUE(completion.Complete("early"));
  EXPECT_EQ(Runtime::Shared().BlockOn(AwaitCompletion(completion)), "early");
}

}  // namespace
}  // namespace fanout::coro
