#include "fanout/tasks/detail/spin_then_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "context_switches.hpp"

namespace fanout::tasks {
namespace {

using namespace std::chrono_literals;

TEST(SpinThenLockTest, AMutexHeldForAMomentIsTakenWithoutSleeping) {
  const std::vector<int> cpus = testing::AllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors: a spin sees only another processor's unlock";
  const testing::PinnedToCpu holder_on(cpus[0]);
  constexpr int kRounds = 100;
  std::mutex mutex;
  std::atomic<int> held{-1};     // the round the holder has the mutex in
  std::atomic<int> locking{-1};  // the round the locker is about to lock in
  std::atomic<int> locked{-1};   // the last round the locker had the mutex in
  std::atomic<pid_t> locker_id{0};
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  auto wait_for = [&](const std::atomic<int>& value, int round) {
    while (value.load() < round && std::chrono::steady_clock::now() < give_up) {
    }
  };
  std::thread locker([&] {
    testing::PinnedToCpu::PinCallingThread(cpus[1]);
    locker_id = gettid();
    for (int round = 0; round < kRounds; ++round) {
      wait_for(held, round);
      locking = round;
      detail::SpinThenLock(mutex);
      locked = round;
      mutex.unlock();
    }
  });
  while (locker_id.load() == 0) std::this_thread::yield();
  const long before = testing::VoluntarySwitches(locker_id.load());
  for (int round = 0; round < kRounds; ++round) {
    mutex.lock();
    held = round;
    wait_for(locking, round);
    // The locker is trying: keep it waiting for a few microseconds, longer
    // than a lock taken at once and than a futex wait takes to go to sleep.
    testing::BusyWaitFor(3us);
    mutex.unlock();
    wait_for(locked, round);
  }
  const long slept = testing::VoluntarySwitches(locker_id.load()) - before;
  locker.join();
  ASSERT_GE(before, 0);
  EXPECT_EQ(locked.load(), kRounds - 1);
  // A locker that slept at every contended lock would show one switch a
  // round; preemption on a busy machine is not voluntary.
  EXPECT_LT(slept, kRounds / 2);
}

TEST(SpinThenLockTest, LockingBothInEitherOrderNeverDeadlocks) {
  constexpr int kRounds = 20000;
  std::mutex first;
  std::mutex second;
  long under_both = 0;   // changed only with both held
  long under_first = 0;  // changed only with `first` held
  auto lock_both_in_order = [&](std::mutex& one, std::mutex& other) {
    for (int i = 0; i < kRounds; ++i) {
      detail::SpinThenLockBoth(one, other);
      ++under_both;
      ++under_first;
      other.unlock();
      one.unlock();
    }
  };
  std::thread forward(lock_both_in_order, std::ref(first), std::ref(second));
  std::thread backward(lock_both_in_order, std::ref(second), std::ref(first));
  std::thread first_only([&] {
    for (int i = 0; i < kRounds; ++i) {
      detail::SpinThenLock(first);
      ++under_first;
      first.unlock();
    }
  });
  forward.join();
  backward.join();
  first_only.join();
  EXPECT_EQ(under_both, 2 * kRounds);
  EXPECT_EQ(under_first, 3 * kRounds);
}

}  // namespace
}  // namespace fanout::tasks
