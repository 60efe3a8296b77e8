#include "fanout/tasks/bounded_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "context_switches.hpp"

namespace fanout::tasks {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, ZeroCapacityIsRejected) {
  EXPECT_THROW(BoundedQueue<int>(0), std::invalid_argument);
}

TEST(BoundedQueueTest, FirstInFirstOut) {
  BoundedQueue<int> queue(3);
  queue.Put(1);
  queue.Put(2);
  queue.Put(3);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.Take(), 1);
  EXPECT_EQ(queue.Take(), 2);
  EXPECT_EQ(queue.TryTake(), 3);
  EXPECT_EQ(queue.TryTake(), std::nullopt);
}

TEST(BoundedQueueTest, TryPutRefusesWhenFull) {
  BoundedQueue<std::string> queue(1);
  std::string first = "a", second = "b";
  EXPECT_TRUE(queue.TryPut(first));
  EXPECT_FALSE(queue.TryPut(second));
  EXPECT_EQ(second, "b") << "a refused item stays with the caller";
}

TEST(BoundedQueueTest, PutWaitsWhileFullAndTakeWaitsWhileEmpty) {
  BoundedQueue<int> queue(1);
  queue.Put(1);
  std::atomic<bool> second_put_done{false};
  std::thread producer([&] {
    queue.Put(2);
    second_put_done = true;
  });
  std::this_thread::sleep_for(50ms);  // give a wrong Put the chance to return early
  EXPECT_FALSE(second_put_done);
  EXPECT_EQ(queue.Take(), 1);
  EXPECT_EQ(queue.Take(), 2);
  producer.join();
  EXPECT_TRUE(second_put_done);

  std::thread late_producer([&] { queue.Put(3); });
  EXPECT_EQ(queue.Take(), 3);
  late_producer.join();
}

TEST(TakeEitherTest, TakesFromWhicheverQueueIsReady) {
  BoundedQueue<int> numbers(2);
  BoundedQueue<std::string> words(2);
  words.Put("w");
  auto item = TakeEither(numbers, words);
  ASSERT_EQ(item.index(), 1u);
  EXPECT_EQ(std::get<1>(item), "w");
  numbers.Put(7);
  item = TakeEither(numbers, words);
  ASSERT_EQ(item.index(), 0u);
  EXPECT_EQ(std::get<0>(item), 7);
}

TEST(TakeEitherTest, TakesExactlyOneItemPerCall) {
  BoundedQueue<int> a(2);
  BoundedQueue<int> b(2);
  a.Put(1);
  b.Put(2);
  TakeEither(a, b);
  EXPECT_EQ(a.size() + b.size(), 1u);
}

TEST(TakeEitherTest, WaitsForAPutOnEitherQueue) {
  for (int which = 0; which < 2; ++which) {
    BoundedQueue<int> a(1);
    BoundedQueue<int> b(1);
    std::thread producer([&] {
      std::this_thread::sleep_for(20ms);
      (which == 0 ? a : b).Put(which);
    });
    const auto item = TakeEither(a, b);
    EXPECT_EQ(item.index(), static_cast<std::size_t>(which));
    producer.join();
  }
}

// A taker that finds both queues empty spins a little before it sleeps: an
// item put a couple of microseconds later, from another processor, reaches
// it without its thread ever sleeping.
TEST(TakeEitherTest, AnItemPutAtOnceFindsTheTakerAwake) {
  const std::vector<int> cpus = testing::AllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors: a spin sees only another processor's put";
  const testing::PinnedToCpu putter_on(cpus[0]);
  constexpr int kRounds = 100;
  BoundedQueue<int> a(1);
  BoundedQueue<int> b(1);
  std::atomic<pid_t> taker_id{0};
  std::atomic<int> taking{-1};  // the round the taker is about to take in
  std::atomic<bool> may_end{false};
  std::thread taker([&] {
    testing::PinnedToCpu::PinCallingThread(cpus[1]);
    taker_id = gettid();
    for (int round = 0; round < kRounds; ++round) {
      taking = round;
      EXPECT_EQ(std::get<0>(TakeEither(a, b)), round);
    }
    taking = kRounds;
    while (!may_end.load()) std::this_thread::yield();
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  auto wait_for = [&](int round) {
    while (taking.load() != round && std::chrono::steady_clock::now() < give_up) {
    }
  };
  wait_for(0);
  const long before = testing::VoluntarySwitches(taker_id.load());
  for (int round = 0; round < kRounds; ++round) {
    wait_for(round);
    // Long enough for the taker to find both queues empty.
    testing::BusyWaitFor(2us);
    a.Put(int{round});
  }
  wait_for(kRounds);
  const long slept = testing::VoluntarySwitches(taker_id.load()) - before;
  may_end = true;
  taker.join();
  ASSERT_GE(before, 0);
  // Preemption on a busy machine is not voluntary; a taker that slept at
  // every wait would show about one per round.
  EXPECT_LT(slept, kRounds / 2);
}

TEST(TakeEitherTest, SameQueueTwiceBehavesLikeTake) {
  BoundedQueue<int> queue(1);
  queue.Put(5);
  const auto item = TakeEither(queue, queue);
  EXPECT_EQ(item.index(), 0u);
  EXPECT_EQ(std::get<0>(item), 5);
}

// With both queues ready, each must be chosen with probability one half.
// 20,000 tosses: the standard deviation of the count is about 71, so a bound
// of 1,000 is 14 deviations wide and a fair coin never fails it, while a
// coin biased by 10 % always does.
TEST(TakeEitherTest, ChoosesFairlyWhenBothAreReady) {
  constexpr int kTrials = 20'000;
  BoundedQueue<int> a(1);
  BoundedQueue<int> b(1);
  int from_a = 0;
  for (int i = 0; i < kTrials; ++i) {
    if (a.size() == 0) a.Put(0);
    if (b.size() == 0) b.Put(1);
    from_a += TakeEither(a, b).index() == 0;
  }
  EXPECT_NEAR(from_a, kTrials / 2, 1000);
}

// Producers on both queues and several two-way takers at once: every item is
// taken exactly once, and nobody is left waiting on an item that sits.
TEST(TakeEitherTest, ConcurrentProducersAndTakersLoseNothing) {
  constexpr int kPerProducer = 5000;
  constexpr int kProducers = 4;  // two per queue
  constexpr int kTakers = 3;
  BoundedQueue<int> a(8);
  BoundedQueue<int> b(8);
  std::vector<std::atomic<int>> seen(kPerProducer * kProducers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) (p % 2 ? a : b).Put(p * kPerProducer + i);
    });
  }
  constexpr int kTotal = kPerProducer * kProducers;
  for (int t = 0; t < kTakers; ++t) {
    const int share = kTotal / kTakers + (t < kTotal % kTakers ? 1 : 0);
    threads.emplace_back([&, share] {
      for (int i = 0; i < share; ++i) {
        const auto item = TakeEither(a, b);
        const int id = item.index() == 0 ? std::get<0>(item) : std::get<1>(item);
        seen[static_cast<std::size_t>(id)].fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int id = 0; id < kTotal; ++id) ASSERT_EQ(seen[static_cast<std::size_t>(id)].load(), 1) << id;
}

}  // namespace
}  // namespace fanout::tasks
