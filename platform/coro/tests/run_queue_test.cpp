// A worker's own run queue on its own: first in first out across the ring's
// wrap, what does not fit stays with the caller, and with thieves stealing
// while the owner pushes and pops, every coroutine comes out exactly once.

#include "run_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace fanout::coro::detail {
namespace {

constexpr std::size_t kCapacity = LocalRunQueue::kCapacity;

std::size_t IndexOf(const Runnable* runnable, const std::vector<Runnable>& nodes) {
  return static_cast<std::size_t>(runnable - nodes.data());
}

TEST(LocalRunQueueTest, ComesOutInOrderAcrossTheWrapAndRefusesWhatDoesNotFit) {
  std::vector<Runnable> nodes(3 * kCapacity);
  LocalRunQueue queue;
  // Empty and only read before it has its slots, as a worker not started.
  EXPECT_EQ(queue.Pop(), nullptr);
  RunList none;
  EXPECT_EQ(queue.StealHalf(none, kCapacity), 0u);
  ASSERT_TRUE(queue.Prepare());
  std::size_t pushed = 0;
  std::size_t popped = 0;
  // Offset the ring first, so that filling it wraps.
  for (; pushed < kCapacity / 2; ++pushed) ASSERT_TRUE(queue.TryPush(nodes[pushed]));
  for (; popped < kCapacity / 2; ++popped) ASSERT_EQ(IndexOf(queue.Pop(), nodes), popped);
  EXPECT_EQ(queue.Pop(), nullptr);

  RunList more;
  for (std::size_t i = pushed; i < pushed + kCapacity + 10; ++i) more.Push(nodes[i]);
  EXPECT_EQ(queue.PushUpTo(more), kCapacity);
  EXPECT_EQ(queue.Size(), kCapacity);
  // The ten left over stay in the list, in order, and a full ring takes no more.
  EXPECT_EQ(more.Count(), 10u);
  EXPECT_EQ(IndexOf(more.head, nodes), pushed + kCapacity);
  EXPECT_FALSE(queue.TryPush(nodes[0]));
  pushed += kCapacity;

  // A thief takes half from the front, at most kMostStolen; the owner goes
  // on after it.
  RunList stolen;
  const std::size_t half = std::min<std::size_t>(kCapacity / 2, LocalRunQueue::kMostStolen);
  EXPECT_EQ(queue.StealHalf(stolen, kCapacity), half);
  for (std::size_t i = 0; i < half; ++i, ++popped) EXPECT_EQ(IndexOf(stolen.Pop(), nodes), popped);
  EXPECT_EQ(queue.StealHalf(stolen, 3), 3u);  // at most what the thief asks for
  popped += 3;
  while (Runnable* next = queue.Pop()) EXPECT_EQ(IndexOf(next, nodes), popped++);
  EXPECT_EQ(popped, pushed);
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(queue.StealHalf(stolen, kCapacity), 0u);
}

TEST(LocalRunQueueTest, ThievesAndTheOwnerTakeEachCoroutineExactlyOnce) {
  constexpr std::size_t kCoroutines = 200'000;
  constexpr int kThieves = 2;
  std::vector<Runnable> nodes(kCoroutines);
  std::vector<std::atomic<int>> taken(kCoroutines);
  LocalRunQueue queue;
  ASSERT_TRUE(queue.Prepare());
  std::atomic<bool> done{false};
  std::atomic<std::size_t> stolen_in_all{0};

  std::vector<std::thread> thieves;
  for (int t = 0; t < kThieves; ++t) {
    thieves.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        RunList stolen;
        const std::size_t count = queue.StealHalf(stolen, 64);
        stolen_in_all.fetch_add(count, std::memory_order_relaxed);
        while (Runnable* next = stolen.Pop()) taken[IndexOf(next, nodes)].fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The owner pushes in bursts and pops one of every three, as a worker
  // that makes more coroutines than it runs would.
  std::size_t next_push = 0;
  while (next_push < kCoroutines) {
    for (int i = 0; i < 3 && next_push < kCoroutines; ++i, ++next_push) {
      if (!queue.TryPush(nodes[next_push])) {
        taken[next_push].fetch_add(1, std::memory_order_relaxed);  // stays with the caller
      }
    }
    if (Runnable* next = queue.Pop()) taken[IndexOf(next, nodes)].fetch_add(1, std::memory_order_relaxed);
  }
  // On a loaded machine the thieves may not have run yet: leave them what
  // is queued for a while (bounded), so that the test shows stealing.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (stolen_in_all.load() == 0 && queue.Size() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  while (Runnable* next = queue.Pop()) taken[IndexOf(next, nodes)].fetch_add(1, std::memory_order_relaxed);
  done.store(true, std::memory_order_release);
  for (std::thread& thief : thieves) thief.join();

  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kCoroutines; ++i) wrong += taken[i].load() != 1 ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_GT(stolen_in_all.load(), 0u);
}

}  // namespace
}  // namespace fanout::coro::detail
