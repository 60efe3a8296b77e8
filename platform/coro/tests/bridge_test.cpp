#include "fanout/coro/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "fanout/coro/cancellation.hpp"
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

// Another event loop's operations, as a bridge sees them: started, then
// completed by the loop or cancelled by the bridge, never both.
class ForeignLoop {
 public:
  void Start(int id, Completer<int> completer) {
    std::lock_guard lock(mutex_);
    pending_.emplace(id, std::move(completer));
  }
  // The loop finishes `id` if it is still pending; true when the wait took it.
  bool Finish(int id) {
    std::optional<Completer<int>> completer;
    {
      std::lock_guard lock(mutex_);
      const auto found = pending_.find(id);
      if (found == pending_.end()) return false;
      completer = std::move(found->second);
      pending_.erase(found);
    }
    const bool taken = completer->Complete(id);
    // Finished at the source just as the wait was cancelled: nothing is
    // left to cancel, and the wait refused the value.
    if (!taken) finished_after_cancel.fetch_add(1);
    return taken;
  }
  void Cancel(int id) {
    std::lock_guard lock(mutex_);
    if (pending_.erase(id) == 1) cancelled_at_source.fetch_add(1);
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  std::atomic<int> cancelled_at_source{0};
  std::atomic<int> finished_after_cancel{0};

 private:
  std::mutex mutex_;
  std::unordered_map<int, Completer<int>> pending_;
};

Task<int> WaitOnLoop(ForeignLoop& loop, int id, std::atomic<int>& cancel_calls) {
  Completion<int> done([&loop, &cancel_calls, id] {
    cancel_calls.fetch_add(1);
    loop.Cancel(id);
  });
  loop.Start(id, done.completer());
  try {
    co_return co_await done;
  } catch (const Cancelled&) {
    co_return -1;
  }
}

TEST(CompletionTest, EveryCancelledWaitIsCancelledAtItsSourceExactlyOnce) {
  // A stop and the loop's completion race in every round: each wait ends
  // either completed by the loop or cancelled at the source, never both,
  // and nothing is left pending in the loop.
  constexpr int kRounds = 1000;
  ForeignLoop loop;
  std::atomic<int> cancel_calls{0};
  int completed = 0;
  int cancelled = 0;
  for (int id = 0; id < kRounds; ++id) {
    std::stop_source stop;
    bool finished_by_loop = false;
    std::thread racer([&, id] {
      if (id % 2 == 0) finished_by_loop = loop.Finish(id);
      stop.request_stop();
      if (id % 2 == 1) finished_by_loop = loop.Finish(id);
    });
    const int got = Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), WaitOnLoop(loop, id, cancel_calls)));
    racer.join();
    if (got == id) {
      ++completed;
      EXPECT_TRUE(finished_by_loop) << id;
    } else {
      ++cancelled;
      EXPECT_EQ(got, -1);
      EXPECT_FALSE(finished_by_loop) << id;
    }
  }
  EXPECT_EQ(completed + cancelled, kRounds);
  EXPECT_EQ(cancel_calls.load(), cancelled);
  EXPECT_EQ(loop.cancelled_at_source.load() + loop.finished_after_cancel.load() + completed, kRounds);
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_GT(cancelled, 0);
}

}  // namespace
}  // namespace fanout::coro
