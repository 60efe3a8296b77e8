#include "fanout/tasks/parker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fanout::tasks {
namespace {

using namespace std::chrono_literals;

TEST(ParkerTest, UnparkBeforeParkIsNotLost) {
  Parker parker;
  parker.Unpark();
  parker.Park();  // returns at once
  EXPECT_FALSE(parker.ParkFor(1ms)) << "the unpark was consumed by the first park";
}

TEST(ParkerTest, ParkForGivesUpAfterTheTimeout) {
  Parker parker;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(parker.ParkFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(ParkerTest, WakesAThreadParkedElsewhereAndPublishesWrites) {
  for (int round = 0; round < 200; ++round) {
    Parker parker;
    int message = 0;
    std::thread waiter([&] {
      parker.Park();
      EXPECT_EQ(message, 42);
    });
    message = 42;
    parker.Unpark();
    waiter.join();
  }
}

TEST(ParkerTest, UnparkDuringATimedParkReturnsTrue) {
  Parker parker;
  std::thread waker([&] { parker.Unpark(); });
  EXPECT_TRUE(parker.ParkFor(60s));
  waker.join();
}

TEST(ParkerTest, ParkForTheLongestTimeoutWaitsUntilUnparked) {
  Parker parker;
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    parker.Unpark();
  });
  EXPECT_TRUE(parker.ParkFor(std::chrono::nanoseconds::max()));
  waker.join();
}

}  // namespace
}  // namespace fanout::tasks
