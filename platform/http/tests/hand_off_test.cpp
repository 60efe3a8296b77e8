// The hand-off on its own, with threads entering at once: every runnable
// runs exactly once, two runs never overlap, what one thread hands over runs
// in the order it was handed, and a run never ends with something left in
// its hands.

#include "hand_off.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fanout::http::detail {
namespace {

struct Item : coro::detail::Runnable {
  int thread = 0;
  int sequence = 0;
  std::atomic<int> runs{0};
};

TEST(HandOffTest, EachRunnableRunsOnceInOrderAndRunsNeverOverlap) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  HandOff hand_off;
  std::vector<Item> items(kThreads * kPerThread);
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> out_of_order{0};
  std::vector<int> last_run(kThreads, -1);  // written only inside runs, which never overlap

  auto run = [&](coro::detail::Runnable& runnable) {
    if (running.fetch_add(1, std::memory_order_acq_rel) != 0) overlaps.fetch_add(1);
    Item& item = static_cast<Item&>(runnable);
    item.runs.fetch_add(1, std::memory_order_relaxed);
    if (item.sequence <= last_run[static_cast<std::size_t>(item.thread)]) out_of_order.fetch_add(1);
    last_run[static_cast<std::size_t>(item.thread)] = item.sequence;
    running.fetch_sub(1, std::memory_order_acq_rel);
  };
  auto enter = [&](coro::detail::Runnable& first) {
    if (!hand_off.Enter(first)) return;
    first.next = nullptr;
    for (coro::detail::Runnable* batch = &first; batch != nullptr; batch = hand_off.Next()) {
      while (batch != nullptr) {
        coro::detail::Runnable& runnable = *batch;
        batch = batch->next;
        run(runnable);
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Item& item = items[static_cast<std::size_t>(t * kPerThread + i)];
        item.thread = t;
        item.sequence = i;
        enter(item);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  int not_once = 0;
  for (const Item& item : items) not_once += item.runs.load() != 1;
  EXPECT_EQ(not_once, 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  // Nothing is in progress or left behind: the next one to enter runs.
  Item last;
  EXPECT_TRUE(hand_off.Enter(last));
  EXPECT_EQ(hand_off.Next(), nullptr);
}

}  // namespace
}  // namespace fanout::http::detail
