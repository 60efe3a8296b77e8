#include "fanout/health/replica_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fanout::health {
namespace {

using namespace std::chrono_literals;

std::vector<std::size_t> Sorted(std::vector<std::size_t> order) {
  std::sort(order.begin(), order.end());
  return order;
}

std::vector<std::size_t> Identity(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

TEST(ReplicaSetTest, AnOrderHoldsEveryReplicaOnce) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u}) {
    ReplicaSet replicas(n, {.seed = 42});
    for (int round = 0; round < 200; ++round) EXPECT_EQ(Sorted(replicas.Order()), Identity(n)) << n;
  }
}

// Equal replicas come first equally often: the draws are fair.
TEST(ReplicaSetTest, EqualReplicasAreChosenFirstAlike) {
  constexpr std::size_t kN = 4;
  constexpr int kRounds = 8000;
  ReplicaSet replicas(kN, {.seed = 7});
  std::vector<int> first(kN, 0);
  for (int round = 0; round < kRounds; ++round) ++first[replicas.Order()[0]];
  for (const int count : first) {
    EXPECT_GT(count, kRounds / 4 - 400);  // 2000 expected; 400 is over 8 standard deviations
    EXPECT_LT(count, kRounds / 4 + 400);
  }
}

// Of any two drawn, the busier (then the slower) loses: the worst replica is
// never first, and with two replicas the better one always is.
TEST(ReplicaSetTest, TheBusiestOrSlowestReplicaIsNeverFirst) {
  ReplicaSet replicas(3, {.seed = 1});
  replicas.Began(1);  // in flight
  for (int round = 0; round < 500; ++round) EXPECT_NE(replicas.Order()[0], 1u);
  replicas.Ended(1, 5ms, true);

  for (const std::size_t i : {0u, 1u, 2u}) {
    replicas.Began(i);
    replicas.Ended(i, i == 2 ? 80ms : 10ms, true);
  }
  for (int round = 0; round < 500; ++round) EXPECT_NE(replicas.Order()[0], 2u);

  ReplicaSet two(2, {.seed = 3});
  two.Began(0);
  two.Ended(0, 1ms, false);  // a fast failure counts as a slow call
  two.Began(1);
  two.Ended(1, 300ms, true);
  for (int round = 0; round < 100; ++round) EXPECT_EQ(two.Order(), (std::vector<std::size_t>{1, 0}));
}

TEST(ReplicaSetTest, RecentLatencyIsAMovingAverageAndInFlightIsCounted) {
  ReplicaSet replicas(1, {.failure_latency = 900ms, .seed = 1});
  EXPECT_EQ(replicas.recent_latency(0), 0ns);  // never tried
  replicas.Began(0);
  replicas.Began(0);
  EXPECT_EQ(replicas.in_flight(0), 2u);
  replicas.Ended(0, 100ms, true);  // the first sample is taken whole
  EXPECT_EQ(replicas.recent_latency(0), 100ms);
  replicas.Ended(0, 5ms, false);  // a failure counts as 900 ms, weighing 1/8
  EXPECT_EQ(replicas.recent_latency(0), 200ms);
  EXPECT_EQ(replicas.in_flight(0), 0u);
  replicas.Began(0);
  replicas.Abandoned(0);  // cancelled: no sample
  EXPECT_EQ(replicas.recent_latency(0), 200ms);
  EXPECT_EQ(replicas.in_flight(0), 0u);
}

TEST(ReplicaSetTest, ReplicasSetAsideComeLastInListOrder) {
  ManualClock clock;
  HealthGroup group(HealthOptions{.consecutive_failures = 1, .most_set_aside_fraction = 1.0}, clock);
  const std::size_t a = group.Add("a");
  const std::size_t b = group.Add("b");
  const std::size_t c = group.Add("c");
  const std::size_t d = group.Add("d");
  ReplicaSet replicas(group, {d, c, b, a}, {.seed = 5});
  for (const std::size_t failing : {a, c}) group.Record(failing, false, group.Admit(failing));
  ASSERT_TRUE(group.set_aside(a));
  ASSERT_TRUE(group.set_aside(c));
  for (int round = 0; round < 100; ++round) {
    const std::vector<std::size_t> order = replicas.Order();
    // Replicas 0 (d) and 2 (b) first, in either order; then 1 (c) and 3 (a).
    EXPECT_EQ(Sorted({order[0], order[1]}), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(order[2], 1u);
    EXPECT_EQ(order[3], 3u);
  }
  EXPECT_THROW(ReplicaSet(group, {a, 4}), std::invalid_argument);
}

// Many threads at once: every call counted in and out, figures sound.
TEST(ReplicaSetTest, ConcurrentCallsAreEachCountedOnce) {
  ReplicaSet replicas(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&replicas, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::size_t chosen = replicas.Order()[0];
        replicas.Began(chosen);
        if (i % 3 == 0) {
          replicas.Abandoned(chosen);
        } else {
          replicas.Ended(chosen, std::chrono::microseconds(100 + t), i % 5 != 0);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(replicas.in_flight(i), 0u);
    EXPECT_GE(replicas.recent_latency(i), 100us);
    EXPECT_LE(replicas.recent_latency(i), 1s);
  }
}

}  // namespace
}  // namespace fanout::health
