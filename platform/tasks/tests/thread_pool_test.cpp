#include "fanout/tasks/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <thread>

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

}  // namespace
}  // namespace fanout::tasks
