// How the runtime spreads work over its workers: who is woken, who helps,
// and what a forked child keeps.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "fanout/coro/bounded_queue.hpp"
#include "fanout/coro/bridge.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/coro/sleep.hpp"
#include "fanout/coro/task.hpp"
#include "fanout_test/sanitizers.hpp"

namespace fanout::coro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts down `left`, and unparks `all_done` when it reaches zero; the first
// of them (`blocker`) blocks its worker for `block` first.
detail::Detached CountDown(std::atomic<int>& left, tasks::Parker& all_done, Clock::duration block) {
  if (block > Clock::duration::zero()) std::this_thread::sleep_for(block);  // what a coroutine must not do
  if (left.fetch_sub(1) == 1) all_done.Unpark();
  co_return;
}

// A coroutine made runnable from a plain thread may run, and its runtime be
// destroyed by whoever waited for it, before that thread is done waking a
// worker: the destruction waits for it, so nothing it reads is gone (the
// sanitizers check; a worker started for the wake makes the window wide).
TEST(SchedulerTest, ARuntimeDestroyedAsSoonAsItsLastCoroutineRanOutlivesTheSchedulingThread) {
  for (int round = 0; round < 100; ++round) {
    auto runtime = std::make_unique<Runtime>(Runtime::Options{.workers = 4});
    std::atomic<int> left{1};
    tasks::Parker done;
    detail::Detached coroutine = CountDown(left, done, Clock::duration::zero());
    ASSERT_TRUE(coroutine);
    std::thread scheduler([&] { detail::Schedule(*runtime, coroutine.runnable()); });
    done.Park();
    runtime.reset();
    scheduler.join();
  }
}

// Workers are parked; a batch from a plain thread wakes one, whose first
// coroutine blocks it. The worker that found the work wakes another for the
// rest, so the batch does not wait for the blocker.
TEST(SchedulerTest, AWorkerThatFindsABatchWakesAnotherForTheRest) {
  for (const bool one_by_one : {false, true}) {
    Runtime runtime(Runtime::Options{.workers = 2});
    std::this_thread::sleep_for(20ms);  // both workers parked
    constexpr int kCount = 64;
    std::atomic<int> rest_left{kCount - 1};
    std::atomic<int> blocker_left{1};
    tasks::Parker rest_done;
    tasks::Parker blocker_done;
    detail::RunBatch batch;
    std::vector<detail::Detached> coroutines;
    coroutines.push_back(CountDown(blocker_left, blocker_done, 1500ms));
    for (int i = 1; i < kCount; ++i) coroutines.push_back(CountDown(rest_left, rest_done, Clock::duration::zero()));
    for (detail::Detached& coroutine : coroutines) {
      ASSERT_TRUE(coroutine);
      if (one_by_one) {
        detail::Schedule(runtime, coroutine.runnable());
      } else {
        batch.Add(coroutine.runnable());
      }
    }
    const auto start = Clock::now();
    if (!one_by_one) detail::Schedule(runtime, batch);
    rest_done.Park();
    EXPECT_LT(Clock::now() - start, 1000ms)
        << (one_by_one ? "one by one: " : "as a batch: ") << "the rest waited for the blocked worker";
    blocker_done.Park();
  }
}

// Works for a few microseconds, records which thread ran it, and unparks
// `all_done` when the last one has.
detail::Detached RecordThread(std::thread::id& ran_on, std::atomic<int>& left, tasks::Parker& all_done) {
  const auto until = Clock::now() + 5us;
  while (Clock::now() < until) {
  }
  ran_on = std::this_thread::get_id();
  if (left.fetch_sub(1) == 1) all_done.Unpark();
  co_return;
}

// A burst of short coroutines from a plain thread (a third of a
// millisecond of work) wakes one worker, which runs it all: the one it
// wakes for what is queued looks only a while later, when the burst is
// over; the others stay parked.
TEST(SchedulerTest, ABurstOfShortCoroutinesRunsOnOneWorker) {
  Runtime runtime(Runtime::Options{.workers = 8});
  constexpr int kRounds = 20;
  constexpr int kCount = 64;
  int on_one_worker = 0;
  std::size_t most_workers = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(5ms);  // every worker parked, the last watch over
    std::vector<std::thread::id> ran_on(kCount);
    std::atomic<int> left{kCount};
    tasks::Parker done;
    std::vector<detail::Detached> coroutines;
    detail::RunBatch batch;
    for (int i = 0; i < kCount; ++i) {
      coroutines.push_back(RecordThread(ran_on[i], left, done));
      ASSERT_TRUE(coroutines.back());
      batch.Add(coroutines.back().runnable());
    }
    detail::Schedule(runtime, batch);
    done.Park();
    std::sort(ran_on.begin(), ran_on.end());
    const auto workers = static_cast<std::size_t>(std::unique(ran_on.begin(), ran_on.end()) - ran_on.begin());
    if (workers == 1) ++on_one_worker;
    most_workers = std::max(most_workers, workers);
  }
  // A worker held up past the watch on a busy machine lets a second one in
  // now and then, and on one with more threads than processors (seen with
  // eight copies of this test at once on 15) a round may spread to four;
  // waking workers in turn would show several most rounds, and all eight.
  EXPECT_GE(on_one_worker, kRounds / 2);
  EXPECT_LE(most_workers, 5u);
}

// The worker woken for what is left finds a blocker too, and so does the
// next: each hands the watch on before it runs what it found, so the fast
// coroutines still finish on the one worker left, long before the blockers.
TEST(SchedulerTest, WorkLeftBehindBlockedWorkersReachesTheLastFreeOne) {
  Runtime runtime(Runtime::Options{.workers = 4});
  std::this_thread::sleep_for(20ms);  // every worker parked
  constexpr int kCount = 64;
  // Where the first, second and third taker's first coroutine is, when each
  // takes half of what is queued from the front.
  constexpr int kBlockers[] = {0, 32, 48};
  std::atomic<int> fast_left{kCount - 3};
  std::atomic<int> blockers_left{3};
  tasks::Parker fast_done;
  tasks::Parker blockers_done;
  detail::RunBatch batch;
  std::vector<detail::Detached> coroutines;
  for (int i = 0; i < kCount; ++i) {
    const bool blocks = std::find(std::begin(kBlockers), std::end(kBlockers), i) != std::end(kBlockers);
    coroutines.push_back(blocks ? CountDown(blockers_left, blockers_done, 1500ms)
                                : CountDown(fast_left, fast_done, Clock::duration::zero()));
    ASSERT_TRUE(coroutines.back());
    batch.Add(coroutines.back().runnable());
  }
  const auto start = Clock::now();
  detail::Schedule(runtime, batch);
  fast_done.Park();
  EXPECT_LT(Clock::now() - start, 1000ms) << "the fast coroutines waited for a blocked worker";
  blockers_done.Park();
}

// A batch wakes a worker, and a new timer set just after it wakes another;
// both find a coroutine of the batch, which blocks them. A third worker,
// still parked without a deadline, must be woken in their place to fire the
// timer on time.
Task<Clock::duration> TimedSleep(Clock::duration duration) {
  const auto start = Clock::now();
  co_await Sleep(duration);
  co_return Clock::now() - start;
}

TEST(SchedulerTest, ATimerStillFiresWhenTheWorkerWokenForItFindsWorkInstead) {
  for (int round = 0; round < 5; ++round) {
    Runtime runtime(Runtime::Options{.workers = 3});
    std::this_thread::sleep_for(20ms);  // every worker parked, none with a deadline
    std::atomic<int> left{2};
    tasks::Parker blockers_done;
    detail::RunBatch batch;
    std::vector<detail::Detached> blockers;
    for (int i = 0; i < 2; ++i) {
      blockers.push_back(CountDown(left, blockers_done, 600ms));
      ASSERT_TRUE(blockers.back());
      batch.Add(blockers.back().runnable());
    }
    detail::Schedule(runtime, batch);
    const Clock::duration slept = runtime.BlockOn(TimedSleep(50ms), /*help=*/false);
    EXPECT_LT(slept, 400ms) << "round " << round << ": the timer waited for a blocked worker";
    blockers_done.Park();
  }
}

// Hands an item back and forth with its twin until `stop`.
Task<void> PingPong(BoundedQueue<int>& in, BoundedQueue<int>& out, const std::atomic<bool>& stop, int& rounds) {
  while (!stop.load()) {
    const int value = co_await in.Take();
    ++rounds;
    co_await out.Put(value);
  }
}

detail::Detached RunPingPong(BoundedQueue<int>& in, BoundedQueue<int>& out, const std::atomic<bool>& stop, int& rounds,
                             tasks::Parker& done) {
  co_await PingPong(in, out, stop, rounds);
  done.Unpark();
}

detail::Detached SetFlag(std::atomic<bool>& flag, std::atomic<Clock::time_point>& when,
                         BoundedQueue<int>* tell = nullptr) {
  when = Clock::now();
  flag = true;
  if (tell != nullptr) co_await tell->Put(1);
}

// A plain thread helping in BlockOn: its task makes a coroutine runnable in
// a batch, which goes to the helper's own queue (run by the helper itself
// only while every worker is parked), and waits for it.
Task<void> ScheduleAndWait(Runtime& runtime, std::atomic<bool>& flag, std::atomic<Clock::time_point>& when) {
  BoundedQueue<int> told(1);
  detail::Detached outsider = SetFlag(flag, when, &told);
  if (!outsider) co_return;
  detail::RunBatch batch;
  batch.Add(outsider.runnable());
  detail::Schedule(runtime, batch);
  (void)co_await told.Take();
}

// Two coroutines hand an item back and forth on the only worker, whose own
// queue is then never empty: a coroutine made runnable from outside, or by
// a thread helping in BlockOn, still runs.
TEST(SchedulerTest, WorkFromOutsideIsNotStarvedByABusyLocalQueue) {
  for (const bool from_a_helper : {false, true}) {
    SCOPED_TRACE(from_a_helper ? "from a helping caller" : "from a plain thread");
    Runtime runtime(Runtime::Options{.workers = 1});
    BoundedQueue<int> a(1);
    BoundedQueue<int> b(1);
    std::atomic<bool> stop{false};
    int rounds_a = 0;
    int rounds_b = 0;
    tasks::Parker done_a;
    tasks::Parker done_b;
    detail::Detached first = RunPingPong(a, b, stop, rounds_a, done_a);
    detail::Detached second = RunPingPong(b, a, stop, rounds_b, done_b);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(a.TryPut(1));
    detail::Schedule(runtime, first.runnable());
    detail::Schedule(runtime, second.runnable());
    std::this_thread::sleep_for(20ms);  // the two are handing the item back and forth

    std::atomic<bool> ran{false};
    std::atomic<Clock::time_point> ran_at{};
    const auto start = Clock::now();
    std::optional<detail::Detached> outsider;
    std::thread helper;
    if (from_a_helper) {
      helper = std::thread([&] { runtime.BlockOn(ScheduleAndWait(runtime, ran, ran_at), /*help=*/true); });
    } else {
      outsider.emplace(SetFlag(ran, ran_at));
      ASSERT_TRUE(*outsider);
      detail::Schedule(runtime, outsider->runnable());
    }
    while (!ran.load() && Clock::now() - start < 3s) std::this_thread::sleep_for(1ms);
    // The first to see `stop` has just put the item, which lets the other
    // take it, put it back and see `stop` too.
    stop = true;
    done_a.Park();
    done_b.Park();
    if (helper.joinable()) helper.join();
    ASSERT_TRUE(ran.load()) << "the coroutine never ran";
    EXPECT_LT(ran_at.load() - start, 1s);
  }
}

// A coroutine of someone else's, made runnable from outside the workers,
// runs a long step. A thread that helps in BlockOn runs only what its own
// task made runnable, so its small call does not wait for that step.
Task<void> LongStepAfter(Completion<int>& go, std::atomic<bool>& stepped) {
  (void)co_await go;
  std::this_thread::sleep_for(300ms);  // what a coroutine must not do
  stepped = true;
}

// Three coroutines that end at once (or after blocking their thread for
// `block`), made runnable as a fan-out makes its tasks, and awaited through
// a queue.
Task<int> SmallCall(Runtime& runtime, Clock::duration block = Clock::duration::zero()) {
  BoundedQueue<int> queue(3);
  std::vector<detail::Detached> tasks;
  struct Put {
    static detail::Detached One(BoundedQueue<int>& queue, int value, Clock::duration block) {
      if (block > Clock::duration::zero()) std::this_thread::sleep_for(block);  // what a coroutine must not do
      (void)queue.TryPut(value);
      co_return;
    }
  };
  detail::RunBatch batch;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(Put::One(queue, i, block));
    if (!tasks.back()) throw std::bad_alloc();
    batch.Add(tasks.back().runnable());
  }
  detail::Schedule(runtime, batch);
  int sum = 0;
  for (int i = 0; i < 3; ++i) sum += co_await queue.Take();
  co_return sum;
}

TEST(SchedulerTest, AHelpingCallerRunsOnlyItsOwnWork) {
  for (int round = 0; round < 10; ++round) {
    Runtime runtime(Runtime::Options{.workers = 2});
    std::this_thread::sleep_for(10ms);  // both workers parked
    Completion<int> go;
    std::atomic<bool> stepped{false};
    std::thread stranger([&] { runtime.BlockOn(LongStepAfter(go, stepped), false); });
    std::this_thread::sleep_for(20ms);  // the stranger waits for `go`
    go.Complete(1);                     // its coroutine is queued from this thread
    const auto start = Clock::now();
    EXPECT_EQ(runtime.BlockOn(SmallCall(runtime)), 3);
    const auto took = Clock::now() - start;
    stranger.join();
    EXPECT_LT(took, 200ms) << "round " << round << ": the caller ran the stranger's step";
  }
}

// Each thread of the process, by id, with how often it has given up its
// processor (voluntary context switches: each park that really waited).
std::map<std::string, long> VoluntarySwitchesByThread() {
  std::map<std::string, long> switches;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches[entry->d_name] = std::stol(line.substr(24));
      }
    }
    closedir(tasks);
  }
  return switches;
}

// The calling thread runs a small call whose coroutines end at once by
// itself: the workers stay parked.
TEST(SchedulerTest, ASmallCallWhoseCoroutinesEndAtOnceWakesNoWorker) {
  const std::map<std::string, long> before_runtime = VoluntarySwitchesByThread();
  Runtime runtime(Runtime::Options{.workers = 2});
  std::this_thread::sleep_for(20ms);  // both workers parked
  std::map<std::string, long> workers = VoluntarySwitchesByThread();
  std::erase_if(workers, [&](const auto& thread) { return before_runtime.contains(thread.first); });
  ASSERT_GE(workers.size(), 1u);  // one worker starts with the runtime, the others as work needs them
  constexpr int kCalls = 200;
  for (int call = 0; call < kCalls; ++call) ASSERT_EQ(runtime.BlockOn(SmallCall(runtime)), 3);
  long woken = 0;
  for (const auto& [thread, switches] : VoluntarySwitchesByThread()) {
    if (const auto found = workers.find(thread); found != workers.end()) {
      woken += switches - found->second;
    } else if (!before_runtime.contains(thread)) {
      ++woken;  // a worker started meanwhile: it was woken
    }
  }
  // A caller held up past its budget now and then on a busy machine wakes
  // a worker; one that wakes a worker for every call would show hundreds.
  EXPECT_LT(woken, kCalls / 10) << "workers woke for calls the calling thread ran alone";
}

// Once the coroutines of a small call have taken the calling thread a
// while, it wakes a worker for the rest instead of running them all itself.
TEST(SchedulerTest, ASmallCallWhoseCoroutinesTakeLongSpreadsOverTheWorkers) {
  Runtime runtime(Runtime::Options{.workers = 2});
  std::this_thread::sleep_for(20ms);  // both workers parked
  const auto start = Clock::now();
  EXPECT_EQ(runtime.BlockOn(SmallCall(runtime, 300ms)), 3);
  EXPECT_LT(Clock::now() - start, 800ms) << "the calling thread ran every coroutine itself";
}

std::size_t ThreadsInProcess() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

Task<int> AddOne(int value) {
  co_await Sleep(1ms);
  co_return value + 1;
}

// In the child, from inside the coroutine that forked: the child has no
// more threads than the runtime's workers, the forking thread being one of
// them, and they work.
Task<pid_t> ForkFromAWorker(Runtime& runtime) {
  co_await Sleep(1ms);  // now on a worker
  const pid_t pid = fork();
  if (pid != 0) co_return pid;
  int result = 0;
  // Work from a plain thread of the child starts whatever workers it lacks.
  std::thread plain([&] { result = runtime.BlockOn(AddOne(1)); });
  plain.join();
  const int more = co_await AddOne(result);
  const std::size_t threads = ThreadsInProcess();
  if (more != 3) _exit(1);
  _exit(threads >= 1 && threads <= runtime.worker_count() ? 0 : 10 + static_cast<int>(threads));
}

TEST(SchedulerTest, AChildForkedFromAWorkerHasNoMoreThanItsWorkers) {
#ifdef FANOUT_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' own threads count as the process's";
#endif
  Runtime runtime(Runtime::Options{.workers = 2});
  const pid_t pid = runtime.BlockOn(ForkFromAWorker(runtime));
  ASSERT_GT(pid, 0);
  const std::optional<int> status = testing::WaitForChild(pid);
  ASSERT_TRUE(status.has_value()) << "the child hung or was killed";
  EXPECT_EQ(*status, 0) << "10 + the child's thread count, or 1 when the work went wrong";
}

}  // namespace
}  // namespace fanout::coro
