#include "fanout/coro/bounded_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/coro/task.hpp"
#include "fanout/tasks/large_array.hpp"

namespace fanout::coro {
namespace {

using namespace std::chrono_literals;

TEST(CoBoundedQueueTest, ZeroCapacityIsRejected) {
  EXPECT_THROW(BoundedQueue<int>(0), std::invalid_argument);
}

Task<std::vector<int>> PutThreeTakeThree(BoundedQueue<int>& queue) {
  co_await queue.Put(1);
  co_await queue.Put(2);
  co_await queue.Put(3);
  std::vector<int> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(co_await queue.Take());
  co_return taken;
}

TEST(CoBoundedQueueTest, FirstInFirstOut) {
  BoundedQueue<int> queue(3);
  EXPECT_EQ(Runtime::Shared().BlockOn(PutThreeTakeThree(queue)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.TryTake(), std::nullopt);
}

// A queue's slots are written first by the puts that fill them. A queue made
// in memory that a full queue of the same shape used before (a call's
// blocks are carved again from the ones the last call gave back) must see
// none of the old items as its own.
TEST(CoBoundedQueueTest, AQueueInReusedMemoryStartsEmpty) {
  constexpr std::size_t kCapacity = 1000;  // carved from a block, not the heap
  for (int round = 0; round < 4; ++round) {
    const tasks::LargeArrayScope scope(64 * 1024);
    BoundedQueue<long> queue(kCapacity);
    EXPECT_EQ(queue.TryTake(), std::nullopt) << "round " << round;
    for (std::size_t i = 0; i < kCapacity; ++i) {
      long item = static_cast<long>(i) + round;
      ASSERT_TRUE(queue.TryPutConcurrent(item));
    }
    // Half taken: the other half stays in the slots when the queue goes.
    for (std::size_t i = 0; i < kCapacity / 2; ++i) ASSERT_EQ(queue.TryTake(), static_cast<long>(i) + round);
  }
}

// Resident bytes of the process, from /proc/self/statm.
long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// A large queue that nobody puts into (a big call's failures, when nothing
// fails) costs address space, not memory.
TEST(CoBoundedQueueTest, ALargeQueueNobodyPutsIntoStaysOutOfMemory) {
#if defined(FANOUT_TEST_ASAN) || defined(FANOUT_TEST_TSAN)
  GTEST_SKIP() << "the sanitizers' allocators touch what they hand out";
#else
  constexpr std::size_t kCapacity = 1'000'000;  // 40 MB of slots
  const long before = ResidentBytes();
  BoundedQueue<std::string> queue(kCapacity);
  ASSERT_TRUE(queue.TryPut(std::string("only")));
  const long grown = ResidentBytes() - before;
  EXPECT_EQ(queue.TryTake(), "only");
  EXPECT_LT(grown, 4L << 20) << grown << " bytes made resident";
#endif
}

detail::Detached Producer(BoundedQueue<int>& queue, int from, int count, std::atomic<int>& left,
                          tasks::Parker& all_done) {
  for (int i = from; i < from + count; ++i) co_await queue.Put(i);
  if (left.fetch_sub(1) == 1) all_done.Unpark();
}

Task<long> Consume(BoundedQueue<int>& queue, int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await queue.Take();
  co_return sum;
}

// Capacity 1 and many producers: putters must suspend and be let in one by
// one, none lost, none twice.
TEST(CoBoundedQueueTest, PuttersWaitForRoomAndTakersForItems) {
  BoundedQueue<int> queue(1);
  constexpr int kProducers = 8;
  constexpr int kEach = 500;
  std::atomic<int> left{kProducers};
  tasks::Parker all_done;
  for (int p = 0; p < kProducers; ++p) {
    detail::Detached producer = Producer(queue, p * kEach, kEach, left, all_done);
    ASSERT_TRUE(producer);
    detail::Schedule(Runtime::Shared(), producer.runnable());
  }
  const long n = kProducers * kEach;
  EXPECT_EQ(Runtime::Shared().BlockOn(Consume(queue, static_cast<int>(n))), n * (n - 1) / 2);
  all_done.Park();  // the producers use `left` after their last put
}

Task<std::size_t> TakeOneEither(BoundedQueue<int>& numbers, BoundedQueue<std::string>& words) {
  auto item = co_await TakeEither(numbers, words);
  co_return item.index();
}

TEST(CoTakeEitherTest, TakesFromWhicheverQueueIsReady) {
  BoundedQueue<int> numbers(2);
  BoundedQueue<std::string> words(2);
  ASSERT_TRUE(words.TryPut(std::string("w")));
  EXPECT_EQ(Runtime::Shared().BlockOn(TakeOneEither(numbers, words)), 1u);
  ASSERT_TRUE(numbers.TryPut(7));
  EXPECT_EQ(Runtime::Shared().BlockOn(TakeOneEither(numbers, words)), 0u);
}

TEST(CoTakeEitherTest, AWaitingTakerIsWokenByAPutFromAPlainThread) {
  BoundedQueue<int> numbers(1);
  BoundedQueue<std::string> words(1);
  std::thread putter([&] {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(words.TryPut(std::string("late")));
  });
  EXPECT_EQ(Runtime::Shared().BlockOn(TakeOneEither(numbers, words)), 1u);
  putter.join();
  EXPECT_EQ(numbers.size() + words.size(), 0u);
}

Task<int> CountFirstPicks(BoundedQueue<int>& a, BoundedQueue<int>& b, int rounds) {
  int first = 0;
  for (int i = 0; i < rounds; ++i) {
    (void)a.TryPut(1);
    (void)b.TryPut(2);
    auto item = co_await TakeEither(a, b);
    first += item.index() == 0 ? 1 : 0;
    (void)a.TryTake();
    (void)b.TryTake();
  }
  co_return first;
}

TEST(CoTakeEitherTest, ChoosesFairlyWhenBothAreReady) {
  BoundedQueue<int> a(1);
  BoundedQueue<int> b(1);
  constexpr int kRounds = 10000;
  const int first = Runtime::Shared().BlockOn(CountFirstPicks(a, b, kRounds));
  // Five standard deviations of a fair coin either side of one half.
  EXPECT_NEAR(first, kRounds / 2, 250);
}

Task<int> TakeSameQueueTwice(BoundedQueue<int>& queue) {
  auto item = co_await TakeEither(queue, queue);
  co_return std::get<0>(item);
}

TEST(CoTakeEitherTest, TheSameQueueMayBePassedTwice) {
  BoundedQueue<int> queue(1);
  std::thread putter([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(queue.TryPut(5));
  });
  EXPECT_EQ(Runtime::Shared().BlockOn(TakeSameQueueTwice(queue)), 5);
  putter.join();
}

detail::Detached PutMany(BoundedQueue<int>& queue, int count) {
  for (int i = 0; i < count; ++i) co_await queue.Put(1);
}

Task<std::pair<int, int>> DrainBoth(BoundedQueue<int>& a, BoundedQueue<int>& b, int total) {
  std::pair<int, int> counts{0, 0};
  for (int i = 0; i < total; ++i) {
    auto item = co_await TakeEither(a, b);
    (item.index() == 0 ? counts.first : counts.second) += std::visit([](int v) { return v; }, item);
  }
  co_return counts;
}

TEST(CoTakeEitherTest, ManyPuttersOnBothQueuesLoseNothing) {
  BoundedQueue<int> a(4);
  BoundedQueue<int> b(4);
  constexpr int kEach = 2000;
  for (BoundedQueue<int>* queue : {&a, &b, &a, &b}) {
    detail::Detached putter = PutMany(*queue, kEach);
    ASSERT_TRUE(putter);
    detail::Schedule(Runtime::Shared(), putter.runnable());
  }
  const auto counts = Runtime::Shared().BlockOn(DrainBoth(a, b, 4 * kEach));
  EXPECT_EQ(counts.first, 2 * kEach);
  EXPECT_EQ(counts.second, 2 * kEach);
}

TEST(CoTryTakeEitherTest, TakesWhatIsThereInOrderUpToTheRoomGiven) {
  BoundedQueue<int> numbers(4);
  BoundedQueue<std::string> words(4);
  std::vector<std::optional<std::variant<int, std::string>>> out(3);
  EXPECT_EQ(TryTakeEither(numbers, words, std::span(out)), 0u);
  EXPECT_FALSE(out[0].has_value());

  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(numbers.TryPut(int{i}));
  ASSERT_TRUE(words.TryPut(std::string("a")));
  ASSERT_TRUE(words.TryPut(std::string("b")));
  std::vector<int> taken_numbers;
  std::vector<std::string> taken_words;
  for (std::size_t got; (got = TryTakeEither(numbers, words, std::span(out))) != 0;) {
    ASSERT_LE(got, out.size());
    for (std::size_t i = 0; i < got; ++i) {
      if (out[i]->index() == 0) {
        taken_numbers.push_back(std::get<0>(*out[i]));
      } else {
        taken_words.push_back(std::get<1>(*out[i]));
      }
    }
  }
  // Each queue's items in the order they were put, none lost.
  EXPECT_EQ(taken_numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(taken_words, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(numbers.size() + words.size(), 0u);
}

TEST(CoTryTakeEitherTest, ChoosesFairlyWhenBothAreReady) {
  constexpr int kEach = 1000;
  BoundedQueue<int> a(kEach);
  BoundedQueue<int> b(kEach);
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(a.TryPut(int{i}));
    ASSERT_TRUE(b.TryPut(int{i}));
  }
  // Both hold more than is taken, so every pick is a coin's.
  std::vector<std::optional<std::variant<int, int>>> out(kEach);
  ASSERT_EQ(TryTakeEither(a, b, std::span(out)), static_cast<std::size_t>(kEach));
  const auto first = std::count_if(out.begin(), out.end(), [](const auto& item) { return item->index() == 0; });
  // Five standard deviations of a fair coin either side of one half.
  EXPECT_NEAR(static_cast<double>(first), kEach / 2.0, 80);
}

detail::Detached PutTwiceThenSay(BoundedQueue<int>& queue, tasks::Parker& done) {
  co_await queue.Put(1);
  co_await queue.Put(2);  // waits: the queue holds one
  done.Unpark();
}

// The room a take makes goes to the putter waiting for it, which must be
// woken, or it would wait for ever with its item already in.
TEST(CoTryTakeEitherTest, ATakeThatMakesRoomWakesTheWaitingPutter) {
  for (int round = 0; round < 50; ++round) {
    BoundedQueue<int> queue(1);
    BoundedQueue<int> other(1);
    tasks::Parker done;
    detail::Detached putter = PutTwiceThenSay(queue, done);
    ASSERT_TRUE(putter);
    detail::Schedule(Runtime::Shared(), putter.runnable());
    std::vector<int> taken;
    std::vector<std::optional<std::variant<int, int>>> out(4);
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    while (taken.size() < 2 && std::chrono::steady_clock::now() < give_up) {
      const std::size_t got = TryTakeEither(queue, other, std::span(out));
      for (std::size_t i = 0; i < got; ++i) taken.push_back(std::get<0>(*out[i]));
      if (got == 0) std::this_thread::sleep_for(100us);  // the putter runs on a worker
    }
    EXPECT_EQ(taken, (std::vector<int>{1, 2}));
    EXPECT_TRUE(done.ParkFor(3s)) << "the putter was not woken";
  }
}

// `taken` holds what `threads` threads put, `each` items apiece (thread t
// put t * each onwards, in order): every item once, and each thread's in the
// order it put them.
void ExpectEachThreadsItemsOnceInOrder(std::vector<int> taken, int threads, int each) {
  std::vector<int> last(threads, -1);
  for (int value : taken) {
    EXPECT_GT(value, last[value / each]);
    last[value / each] = value;
  }
  std::sort(taken.begin(), taken.end());
  for (int i = 0; i < threads * each; ++i) ASSERT_EQ(taken[i], i);
}

TEST(CoBoundedQueueTest, ARunGoesInWholeOrNotAtAll) {
  BoundedQueue<int> queue(4);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.TryPut(int{i}));
  std::vector<int> run{4, 5};
  EXPECT_FALSE(queue.TryPutConcurrentRun(std::span(run)));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.TryTake(), 1);
  EXPECT_TRUE(queue.TryPutConcurrentRun(std::span(run)));
  std::vector<int> five_items{1, 2, 3, 4, 5};
  EXPECT_FALSE(queue.TryPutConcurrentRun(std::span(five_items))) << "longer than the queue";
  std::vector<int> taken;
  while (auto item = queue.TryTake()) taken.push_back(*item);
  EXPECT_EQ(taken, (std::vector<int>{2, 3, 4, 5}));
}

// Plain threads push, without the lock, into a ring much smaller than what
// goes through it, so that pushes of one round race the pops of the round
// before: nothing lost or doubled, and no push overwrites an item that has
// not been taken yet (the sanitizers see the race if the order is wrong).
TEST(CoBoundedQueueTest, LockFreePutsIntoAWrappingRingLoseNothing) {
  constexpr int kThreads = 3;
  constexpr int kEach = 20000;
  BoundedQueue<int> queue(8);
  std::atomic<bool> given_up{false};
  std::atomic<int> putters_done{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < kThreads; ++t) {
    putters.emplace_back([&, t] {
      // The first thread puts runs of three, the others one item at a time.
      const int run = t == 0 ? 3 : 1;
      for (int i = 0; i < kEach; i += run) {
        std::vector<int> items;
        for (int j = i; j < std::min(i + run, kEach); ++j) items.push_back(t * kEach + j);
        while (!queue.TryPutConcurrentRun(std::span(items))) {  // full: the taker makes room
          if (given_up.load()) return;
          std::this_thread::yield();
        }
      }
      putters_done.fetch_add(1);
    });
  }
  // On a machine crowded enough that every yield gives the processor away
  // for a time slice, all of it can take a minute: give up only when ten
  // seconds go by without 1,024 items taken, as they do once an item is lost
  // or held back for good.
  std::vector<int> taken;
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (taken.size() < static_cast<std::size_t>(kThreads * kEach) && std::chrono::steady_clock::now() < give_up) {
    if (auto item = queue.TryTake()) {
      taken.push_back(*item);
      if (taken.size() % 1024 == 0) give_up = std::chrono::steady_clock::now() + 10s;
    } else {
      std::this_thread::yield();
    }
  }
  given_up.store(true);
  for (std::thread& putter : putters) putter.join();
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kEach))
      << "items were lost or held back: " << putters_done.load() << " of " << kThreads << " putters finished, "
      << queue.size() << " items left, " << (queue.PutInProgress() ? "" : "no ") << "put in progress";
  if (HasFailure()) return;
  ExpectEachThreadsItemsOnceInOrder(taken, kThreads, kEach);
}

Task<std::vector<int>> TakeAll(BoundedQueue<int>& queue, int count) {
  std::vector<int> taken;
  for (int i = 0; i < count; ++i) taken.push_back(co_await queue.Take());
  co_return taken;
}

// Puts from plain threads, with the lock (TryPut) and without it
// (TryPutConcurrent): each must still find the taker that waits for it, with
// nothing lost or taken twice. The queue outlives the putters.
TEST(CoBoundedQueueTest, PutsFromPlainThreadsReachATakerThatKeepsWaiting) {
  constexpr int kThreads = 3;
  constexpr int kEach = 20000;
  BoundedQueue<int> queue(kThreads * kEach);
  std::vector<std::thread> putters;
  for (int t = 0; t < kThreads; ++t) {
    putters.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; ++i) {
        int item = t * kEach + i;
        ASSERT_TRUE(t == 0 ? queue.TryPut(item) : queue.TryPutConcurrent(item));
      }
    });
  }
  std::vector<int> taken = Runtime::Shared().BlockOn(TakeAll(queue, kThreads * kEach));
  for (std::thread& putter : putters) putter.join();
  ExpectEachThreadsItemsOnceInOrder(taken, kThreads, kEach);
  EXPECT_EQ(queue.size(), 0u);
}

Task<int> TakeOne(BoundedQueue<int>& queue) {
  co_return co_await queue.Take();
}

// A put that hands its item over touches the queue no more, so the taker
// may destroy it at once (the sanitizers see any touch after).
TEST(CoBoundedQueueTest, ATakerMayDestroyTheQueueOnceItHasItsItem) {
  for (int round = 0; round < 300; ++round) {
    auto queue = std::make_unique<BoundedQueue<int>>(1);
    std::thread putter([&queue, round] { ASSERT_TRUE(queue->TryPut(int{round})); });
    EXPECT_EQ(Runtime::Shared().BlockOn(TakeOne(*queue)), round);
    queue.reset();
    putter.join();
  }
}

// An item whose move throws is not put; the queue goes on as before.
struct MoveMayThrow {
  int value = 0;
  bool throw_on_move = false;
  MoveMayThrow(int v, bool t) : value(v), throw_on_move(t) {}
  MoveMayThrow(MoveMayThrow&& other) : value(other.value) {
    if (other.throw_on_move) throw std::runtime_error("move");
  }
  MoveMayThrow& operator=(MoveMayThrow&&) = default;
};

TEST(CoBoundedQueueTest, AnItemWhoseMoveThrowsLeavesTheQueueWorking) {
  BoundedQueue<MoveMayThrow> queue(2);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(queue.TryPut(MoveMayThrow(1, false)));
    MoveMayThrow bad(2, true);
    EXPECT_THROW((void)queue.TryPut(bad), std::runtime_error);
    ASSERT_TRUE(queue.TryPut(MoveMayThrow(3, false)));
    auto first = queue.TryTake();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->value, 1);
    auto second = queue.TryTake();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->value, 3);
    EXPECT_FALSE(queue.TryTake().has_value());
  }
}

// An item whose move waits, when asked to, until it is let go: a put that
// sits between claiming its place and moving its item in.
struct HeldMove {
  static inline std::atomic<bool> entered{false};
  static inline std::atomic<bool> hold{false};
  int value = 0;
  bool hold_me = false;

  HeldMove(int value, bool hold_me) : value(value), hold_me(hold_me) {}
  HeldMove(HeldMove&& other) noexcept : value(other.value) {
    if (std::exchange(other.hold_me, false)) {
      entered = true;
      entered.notify_all();
      hold.wait(true);
    }
  }
  HeldMove& operator=(HeldMove&&) = delete;
};

TEST(BoundedQueueTest, APutUnderWayHoldsBackLaterItemsAndSaysSo) {
  BoundedQueue<HeldMove> queue(4);
  HeldMove::entered = false;
  HeldMove::hold = true;
  std::thread first([&] { EXPECT_TRUE(queue.TryPutConcurrent(HeldMove(1, true))); });
  HeldMove::entered.wait(false);
  ASSERT_TRUE(queue.TryPutConcurrent(HeldMove(2, false)));  // returned: put in full
  // Items are taken in the order of their places: the second waits for the
  // first, and the queue says why it looks empty.
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_FALSE(queue.TryTake().has_value());
  EXPECT_TRUE(queue.PutInProgress());
  HeldMove::hold = false;
  HeldMove::hold.notify_all();
  first.join();
  EXPECT_FALSE(queue.PutInProgress());
  std::optional<HeldMove> one = queue.TryTake();
  std::optional<HeldMove> two = queue.TryTake();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->value, 1);
  EXPECT_EQ(two->value, 2);
}

}  // namespace
}  // namespace fanout::coro
