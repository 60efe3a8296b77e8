#include "fanout/coro/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "fanout/coro/bounded_queue.hpp"
#include "fanout/coro/task.hpp"
#include "fanout_test/cpu_time.hpp"

namespace fanout::coro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Task<int> Add(int a, int b) {
  co_return a + b;
}

Task<int> Nested() {
  const int x = co_await Add(1, 2);
  const int y = co_await Add(x, 10);
  co_return y;
}

Task<void> Throws() {
  co_await Sleep(1ms);
  throw std::runtime_error("inside");
}

TEST(RuntimeTest, BlockOnRunsATaskAndReturnsItsResult) {
  EXPECT_EQ(Runtime::Shared().BlockOn(Nested()), 13);
}

TEST(RuntimeTest, AnExceptionReachesTheAwaiter) {
  EXPECT_THROW(Runtime::Shared().BlockOn(Throws()), std::runtime_error);
}

Task<Clock::duration> TimedSleep(Clock::duration duration) {
  const auto start = Clock::now();
  co_await Sleep(duration);
  co_return Clock::now() - start;
}

TEST(RuntimeTest, SleepLastsAtLeastItsDuration) {
  EXPECT_GE(Runtime::Shared().BlockOn(TimedSleep(50ms)), 50ms);
}

// No time or less ends without waiting; a time so short that it is over
// before the wait begins still ends, at the runtime's next look at its
// timers.
TEST(RuntimeTest, SleepsOfNoTimeOrNearlyNoneEnd) {
  for (const Clock::duration duration : {Clock::duration(-1s), Clock::duration::zero(), Clock::duration(1ns),
                                         Clock::duration(1us), Clock::duration(100us)}) {
    const Clock::duration slept = Runtime::Shared().BlockOn(TimedSleep(duration));
    EXPECT_GE(slept, std::max(duration, Clock::duration::zero())) << duration.count();
    EXPECT_LT(slept, 3s) << duration.count();
  }
}

// Sleeps too long for the clock to count end only when cancelled, as an
// hour-long one does: the deadline saturates instead of wrapping round to
// the past. Negative ones of any size end at once.
template <typename Duration>
Task<Clock::duration> SleepUntilCancelled(Duration duration, std::latch* sleeping) {
  const auto start = Clock::now();
  if (sleeping != nullptr) sleeping->count_down();
  try {
    co_await Sleep(duration);
  } catch (const Cancelled&) {
  }
  co_return Clock::now() - start;
}

TEST(RuntimeTest, SleepsTooLongForTheClockWaitUntilCancelled) {
  // The stop comes 100 ms after the sleep begins: one that ended at once
  // takes microseconds.
  const auto cancelled_after = [](auto duration) {
    std::latch sleeping(1);
    std::stop_source stop;
    std::jthread requester([&] {
      sleeping.wait();
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    return Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), SleepUntilCancelled(duration, &sleeping)));
  };
  EXPECT_GE(cancelled_after(std::chrono::nanoseconds::max()), 100ms);
  EXPECT_GE(cancelled_after(std::chrono::hours::max()), 100ms);
  EXPECT_GE(cancelled_after(std::chrono::years(1)), 100ms);
  EXPECT_GE(cancelled_after(std::chrono::duration<double>(1e300)), 100ms);
  EXPECT_LT(Runtime::Shared().BlockOn(SleepUntilCancelled(std::chrono::hours::min(), nullptr)), 3s);
  EXPECT_LT(Runtime::Shared().BlockOn(SleepUntilCancelled(std::chrono::nanoseconds::min(), nullptr)), 3s);
}

Task<void> SleepThenCount(Clock::duration duration, std::atomic<int>& done) {
  co_await Sleep(duration);
  ++done;
}

// Starts `n` coroutines at once that each sleep `duration`; returns when all
// have woken.
detail::Detached DetachedSleeper(Clock::duration duration, std::atomic<int>& left, tasks::Parker& all_done) {
  co_await Sleep(duration);
  if (left.fetch_sub(1) == 1) all_done.Unpark();
}

void RunSleepers(Runtime& runtime, int n, Clock::duration duration) {
  std::atomic<int> left{n};
  tasks::Parker all_done;
  for (int i = 0; i < n; ++i) {
    detail::Detached sleeper = DetachedSleeper(duration, left, all_done);
    ASSERT_TRUE(sleeper);
    detail::Schedule(runtime, sleeper.runnable());
  }
  all_done.Park();
}

TEST(RuntimeTest, ThousandsOfSleepersOverlapWithoutAThreadEach) {
  const auto start = Clock::now();
  RunSleepers(Runtime::Shared(), 5000, 100ms);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 3s) << "the sleeps did not overlap";
}

TEST(RuntimeTest, ANewEarlierTimerWakesAWorkerParkedForALaterOne) {
  Runtime runtime(Runtime::Options{.workers = 1});
  std::atomic<int> done{0};
  // A long sleeper parks the only worker for two seconds...
  std::thread long_waiter([&] { runtime.BlockOn(SleepThenCount(2s, done)); });
  std::this_thread::sleep_for(50ms);
  // ...and a short one added afterwards still ends on time.
  const auto start = Clock::now();
  runtime.BlockOn(SleepThenCount(30ms, done));
  EXPECT_LT(Clock::now() - start, 1500ms);
  long_waiter.join();
  EXPECT_EQ(done.load(), 2);
}

Task<int> TakeOne(BoundedQueue<int>& queue) {
  co_return co_await queue.Take();
}

Task<void> PutOne(BoundedQueue<int>& queue, int value) {
  co_await queue.Put(value);
}

// The put wakes the taker that waits in another thread's BlockOn; the
// putting caller's task then ends at once, before running what it woke.
TEST(RuntimeTest, ACoroutineThatABlockedCallerWokeRunsOnceTheCallerReturns) {
  Runtime runtime(Runtime::Options{.workers = 1});
  BoundedQueue<int> queue(1);
  auto taken = std::async(std::launch::async, [&] { return runtime.BlockOn(TakeOne(queue)); });
  std::this_thread::sleep_for(50ms);  // lets the taker start to wait; the test holds either way
  runtime.BlockOn(PutOne(queue, 7));
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready) << "the woken taker was left behind";
  EXPECT_EQ(taken.get(), 7);
}

Task<void> BlockTheWorker(std::thread::id caller) {
  co_await Sleep(1ms);  // a task starts on the thread that blocks on it; it resumes on a worker
  EXPECT_NE(std::this_thread::get_id(), caller);
  std::this_thread::sleep_for(500ms);  // what a coroutine must not do
}

TEST(RuntimeTest, AWorkerBlockedByACoroutineDoesNotStallTheOthers) {
  Runtime runtime(Runtime::Options{.workers = 2});
  std::thread blocker([&] { runtime.BlockOn(BlockTheWorker(std::this_thread::get_id())); });
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  RunSleepers(runtime, 10, 10ms);
  EXPECT_LT(Clock::now() - start, 450ms) << "waited for the blocked worker";
  blocker.join();
}

// A worker keeps the timers its coroutines set; when it is held up, another
// worker fires them.
detail::Detached SleepThenStamp(Clock::duration duration, std::atomic<Clock::time_point>& woken, tasks::Parker& done) {
  co_await Sleep(duration);
  woken = Clock::now();
  done.Unpark();
}

// How long after setting its timer on this worker a 30 ms sleeper woke, while
// this worker was blocked for 700 ms.
Task<Clock::duration> SetATimerHereThenBlock() {
  co_await Sleep(1ms);  // now on a worker
  std::atomic<Clock::time_point> woken{};
  tasks::Parker done;
  detail::Detached sleeper = SleepThenStamp(30ms, woken, done);
  if (!sleeper) throw std::bad_alloc();
  const auto start = Clock::now();
  sleeper.runnable().handle.resume();  // sets its timer from this worker, then waits
  std::this_thread::sleep_for(700ms);  // what a coroutine must not do
  done.Park();
  co_return woken.load() - start;
}

TEST(RuntimeTest, TimersKeptByABlockedWorkerStillFire) {
  Runtime runtime(Runtime::Options{.workers = 2});
  const Clock::duration woke_after = runtime.BlockOn(SetATimerHereThenBlock());
  EXPECT_GE(woke_after, 30ms);
  EXPECT_LT(woke_after, 500ms) << "the timer waited for the blocked worker";
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FANOUT_TEST_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define FANOUT_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define FANOUT_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FANOUT_TEST_ASAN 1
#endif

TEST(RuntimeTest, AnIdleSecondCostsNoCpu) {
#ifdef FANOUT_TEST_TSAN
  GTEST_SKIP() << "ThreadSanitizer's own background thread uses CPU";
#else
  Runtime runtime(Runtime::Options{.workers = 2});
  std::atomic<int> done{0};
  runtime.BlockOn(SleepThenCount(1ms, done));  // workers started and parked
  std::thread timer_holder([&] { runtime.BlockOn(SleepThenCount(1200ms, done)); });
  std::this_thread::sleep_for(100ms);
  const double spent = fanout_test::CpuSecondsOthersUseWhileSleeping(1s);
  timer_holder.join();
  EXPECT_LT(spent, 0.001) << spent * 1e3 << " ms of CPU while idle";
#endif
}

// A runtime costs nothing until used: making one touches no more than a few
// pages a worker, though each worker's run queue has room for 4,096
// coroutines (32 KiB, eight pages).
TEST(RuntimeTest, AnUnusedRuntimeTouchesAFewPagesAWorker) {
#if defined(FANOUT_TEST_ASAN) || defined(FANOUT_TEST_TSAN)
  GTEST_SKIP() << "the sanitizers' allocators touch what they hand out";
#else
  constexpr std::size_t kWorkers = 32;
  rusage before{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  { const Runtime runtime(Runtime::Options{.workers = kWorkers}); }
  rusage after{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  const long faults = after.ru_minflt - before.ru_minflt;
  RecordProperty("page_faults", static_cast<int>(faults));
  EXPECT_LT(faults, static_cast<long>(4 * kWorkers)) << faults << " pages touched";
#endif
}

TEST(RuntimeTest, AForkedChildGetsWorkingWorkers) {
#ifdef FANOUT_TEST_ASAN
  // A worker may still be freeing the last frame when fork() runs, and g++
  // 12's AddressSanitizer allocator then stays locked in the child.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while another thread frees";
#endif
  Runtime::Shared().BlockOn(TimedSleep(1ms));  // workers exist in the parent
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool ok = Runtime::Shared().BlockOn(Nested()) == 13 && Runtime::Shared().BlockOn(TimedSleep(10ms)) >= 10ms;
    _exit(ok ? 0 : 1);
  }
  const std::optional<int> status = testing::WaitForChild(pid);
  ASSERT_TRUE(status.has_value()) << "the child hung or was killed";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace fanout::coro
