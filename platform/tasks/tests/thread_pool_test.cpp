#include "fanout/tasks/thread_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "context_switches.hpp"

namespace fanout::tasks {
namespace {

using namespace std::chrono_literals;

// Every task waits until all of them have started: this only finishes if the
// pool runs all tasks at the same time.
TEST(CachedThreadPoolTest, RunsEveryTaskAtTheSameTime) {
  constexpr int kTasks = 64;
  CachedThreadPool pool;
  std::latch all_started(kTasks);
  std::latch all_done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(pool.Start([&] {
      all_started.arrive_and_wait();
      all_done.count_down();
    }));
  }
  all_done.wait();
}

// Going idle happens after a task's last statement, so nothing in the task
// can signal it; tests that need it look at the pool's counts until they
// change, with a generous deadline.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CachedThreadPoolTest, AnIdleThreadTakesTheNextTask) {
  CachedThreadPool pool;
  for (int round = 0; round < 20; ++round) {
    std::latch done(1);
    ASSERT_FALSE(pool.Start([&] { done.count_down(); }));
    done.wait();
    ASSERT_TRUE(WaitUntil([&] { return pool.idle_count() == 1; }));
    ASSERT_EQ(pool.thread_count(), 1u) << "round " << round;
  }
}

// A thread that has just gone idle spins a little before it sleeps: a task
// handed to it at once from another processor, as by a caller making calls
// back to back, finds it awake.
TEST(CachedThreadPoolTest, ATaskHandedOverAtOnceFindsTheThreadAwake) {
  const std::vector<int> cpus = testing::AllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors: a spin sees only another processor's hand-over";
  const testing::PinnedToCpu caller_on(cpus[0]);
  constexpr int kRounds = 100;
  CachedThreadPool pool;
  std::atomic<pid_t> thread_id{0};
  std::atomic<int> ran{0};
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  long before = -1;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_FALSE(pool.Start([&] {
      if (thread_id.load() == 0) testing::PinnedToCpu::PinCallingThread(cpus[1]);
      thread_id = gettid();
      ran.fetch_add(1);
    }));
    // The next task goes a few microseconds after this one's thread is idle
    // again: long enough for a thread that does not spin to be asleep.
    while ((ran.load() != round + 1 || pool.idle_count() != 1) && std::chrono::steady_clock::now() < give_up) {
    }
    testing::BusyWaitFor(5us);
    if (round == 0) before = testing::VoluntarySwitches(thread_id.load());
  }
  const long slept = testing::VoluntarySwitches(thread_id.load()) - before;
  EXPECT_EQ(pool.thread_count(), 1u);
  ASSERT_GE(before, 0);
  // A thread that slept between tasks would show about one per round.
  EXPECT_LT(slept, kRounds / 2);
}

TEST(CachedThreadPoolTest, TasksFromManyThreadsAllRun) {
  CachedThreadPool pool;
  constexpr int kSubmitters = 4;
  constexpr int kEach = 500;
  std::latch done(kSubmitters * kEach);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(pool.Start([&] { done.count_down(); }));
    });
  }
  for (auto& submitter : submitters) submitter.join();
  done.wait();
}

TEST(CachedThreadPoolTest, ReleasesWhatATaskHeldOnceItEnds) {
  CachedThreadPool pool;
  std::latch dropped(1);
  std::shared_ptr<int> held(new int(1), [&dropped](int* p) {
    delete p;
    dropped.count_down();
  });
  ASSERT_FALSE(pool.Start([held = std::move(held)] {}));
  dropped.wait();  // hangs if the idle thread kept the task's captures
}

TEST(CachedThreadPoolTest, IdleThreadsEndAfterTheTimeout) {
  CachedThreadPool pool(CachedThreadPool::Options{.idle_timeout = 20ms});
  std::latch done(4);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pool.Start([&] { done.count_down(); }));
  done.wait();
  EXPECT_TRUE(WaitUntil([&] { return pool.thread_count() == 0; }));
}

TEST(CachedThreadPoolTest, DestroyingThePoolLeavesRunningTasksIntact) {
  std::latch release(1);
  std::latch finished(1);
  std::atomic<int> value{0};
  {
    CachedThreadPool pool;
    std::latch idle_done(1);
    ASSERT_FALSE(pool.Start([&] { idle_done.count_down(); }));  // leaves an idle thread
    idle_done.wait();
    ASSERT_FALSE(pool.Start([&] {
      release.wait();
      value = 7;
      finished.count_down();
    }));
  }
  release.count_down();
  finished.wait();
  EXPECT_EQ(value, 7);
}

TEST(CachedThreadPoolTest, AStackSizeThePlatformRefusesIsAnError) {
  EXPECT_THROW(CachedThreadPool(CachedThreadPool::Options{.stack_bytes = 1}), std::invalid_argument);
}

std::size_t CurrentStackBytes() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  std::size_t bytes = 0;
  pthread_attr_getstacksize(&attributes, &bytes);
  pthread_attr_destroy(&attributes);
  return bytes;
}

TEST(CachedThreadPoolTest, TasksGetTheStackAStdThreadGets) {
  std::size_t on_std_thread = 0;
  std::thread([&] { on_std_thread = CurrentStackBytes(); }).join();
  CachedThreadPool pool;
  std::size_t on_pool = 0;
  std::latch done(1);
  ASSERT_FALSE(pool.Start([&] {
    on_pool = CurrentStackBytes();
    done.count_down();
  }));
  done.wait();
  EXPECT_GT(on_pool, 0u);
  EXPECT_EQ(on_pool, on_std_thread);

  CachedThreadPool small(CachedThreadPool::Options{.stack_bytes = 256 * 1024});
  std::latch small_done(1);
  ASSERT_FALSE(small.Start([&] {
    on_pool = CurrentStackBytes();
    small_done.count_down();
  }));
  small_done.wait();
  EXPECT_GE(on_pool, 256u * 1024u);  // ThreadSanitizer enlarges small stacks
  EXPECT_LT(on_pool, on_std_thread);
}

TEST(CachedThreadPoolTest, KeepsAtMostTheIdleLimitAsleep) {
  constexpr int kTasks = 40;
  CachedThreadPool pool(CachedThreadPool::Options{.max_idle_threads = 5});
  std::latch all_started(kTasks);
  std::latch all_done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(pool.Start([&] {
      all_started.arrive_and_wait();  // forces one thread per task
      all_done.count_down();
    }));
  }
  all_done.wait();
  EXPECT_TRUE(WaitUntil([&] { return pool.thread_count() == 5; })) << pool.thread_count() << " threads left";
  EXPECT_EQ(pool.idle_count(), 5u);
}

}  // namespace
}  // namespace fanout::tasks
