#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_memory.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"
#include "fanout/tasks/parker.hpp"

namespace fanout {
namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define FANOUT_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(FANOUT_TEST_SANITIZED)
constexpr int kCallsPerThread = 50;  // sanitizers are many times slower
#else
constexpr int kCallsPerThread = 1000;
#endif
constexpr int kCallerThreads = 4;

// Evaluator i of a call answers with one of four kinds of outcome, each
// tagged with a unique id, so that a lost or duplicated outcome shows.
enum class Kind { kResult, kAbsent, kFailure, kThrow };

Evaluator Make(Kind kind, std::string id) {
  return [kind, id](const Value&) -> Outcome {
    switch (kind) {
      case Kind::kResult: return {Value::Text(id), Failure()};
      case Kind::kAbsent: return {Value(), Failure()};
      case Kind::kFailure: return {Value::Text("ignored"), Failure(id)};
      case Kind::kThrow: throw std::runtime_error(id);
    }
    return {};
  };
}

// Many calls at once from several threads, each with its own random mix:
// every call gets exactly one outcome per evaluator, sorted by kind.
coro::Task<Outcome> CoMake(Kind kind, std::string id, bool suspend) {
  if (suspend) co_await coro::Sleep(std::chrono::microseconds(50));
  co_return Make(kind, std::move(id))(Value());
}

// The same on both paths: threads, and coroutines that sometimes suspend.
class DivideAndConquerStressTest : public ::testing::TestWithParam<bool> {};

TEST_P(DivideAndConquerStressTest, ConcurrentCallsGetExactlyTheirOwnOutcomes) {
  const bool coroutines = GetParam();
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallerThreads; ++t) {
    callers.emplace_back([t, coroutines] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int call = 0; call < kCallsPerThread; ++call) {
        const int n = static_cast<int>(random() % 40);
        std::vector<Evaluator> evaluators;
        std::vector<CoEvaluator> co_evaluators;
        std::multiset<std::string> results, failures;
        std::size_t absent = 0;
        for (int i = 0; i < n; ++i) {
          const auto kind = static_cast<Kind>(random() % 4);
          const std::string id = std::to_string(t) + "/" + std::to_string(call) + "/" + std::to_string(i);
          evaluators.push_back(Make(kind, id));
          co_evaluators.push_back(
              [kind, id, suspend = random() % 2 == 0](const Value&) { return CoMake(kind, id, suspend); });
          if (kind == Kind::kResult) results.insert(id);
          if (kind == Kind::kAbsent) ++absent;
          if (kind == Kind::kFailure || kind == Kind::kThrow) failures.insert(id);
        }
        const auto [out, errs] = coroutines ? DivideAndConquer(Value::Text("q"), co_evaluators)
                                            : DivideAndConquer(Value::Text("q"), evaluators);
        std::multiset<std::string> got_results, got_failures;
        std::size_t got_absent = 0;
        for (const Value& v : out) {
          if (v.is_absent()) {
            ++got_absent;
          } else {
            got_results.emplace(*v.text());
          }
        }
        for (const Failure& f : errs) got_failures.insert(f.message());
        ASSERT_EQ(got_results, results);
        ASSERT_EQ(got_absent, absent);
        ASSERT_EQ(got_failures, failures);
        ASSERT_EQ(out.room(), static_cast<std::size_t>(n));
      }
    });
  }
  for (auto& caller : callers) caller.join();
}

INSTANTIATE_TEST_SUITE_P(Paths, DivideAndConquerStressTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Coroutines" : "Threads");
                         });

}  // namespace
}  // namespace fanout

// Over-aligned objects, such as a call's state, counted while they live.
namespace {
std::atomic<long> live_aligned{0};
}  // namespace

void* operator new(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (memory == nullptr) throw std::bad_alloc();
  live_aligned.fetch_add(1, std::memory_order_relaxed);
  return memory;
}
void operator delete(void* memory, std::align_val_t) noexcept {
  if (memory == nullptr) return;
  live_aligned.fetch_sub(1, std::memory_order_relaxed);
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t alignment) noexcept {
  operator delete(memory, alignment);
}

namespace fanout {
namespace {

std::size_t ResidentBytes() {
  std::size_t pages = 0;
  std::size_t resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

coro::Task<Outcome> CoEcho(const Value& data) {
  co_return Outcome{data, Failure()};
}

// A call's state goes once the workers that ran its evaluators let go of
// it, which they may put off until they pause, but no longer: here, until
// they park after the call.
TEST(CallMemoryTest, ACallsStateIsFreedOnceTheWorkersAreIdle) {
  const std::vector<CoEvaluator> evaluators(20000, CoEcho);
  // What is kept for later calls is not counted as held.
  internal::ReleaseKeptCallMemory();
  const long before = live_aligned.load();  // or more, with earlier calls' states still held
  for (int i = 0; i < 2; ++i) ASSERT_EQ(DivideAndConquer(Value::Text("q"), evaluators).out.size(), 20000u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  internal::ReleaseKeptCallMemory();
  long left = live_aligned.load();
  while (left > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the test waits for the workers to park
    internal::ReleaseKeptCallMemory();
    left = live_aligned.load();
  }
  EXPECT_LE(left, before) << "a call's state outlived the call";
}

// Each call takes several megabytes for its evaluators' state; all of it
// must come back once the call and its workers are done with it.
TEST(CallMemoryTest, RepeatedLargeCoroutineCallsGiveTheirMemoryBack) {
  const std::vector<CoEvaluator> evaluators(20000, CoEcho);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(DivideAndConquer(Value::Text("q"), evaluators).out.size(), 20000u);
  const std::size_t before = ResidentBytes();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(DivideAndConquer(Value::Text("q"), evaluators).out.size(), 20000u);
  const std::size_t after = ResidentBytes();
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before + (std::size_t{32} << 20)) << "grew from " << before << " to " << after << " bytes";
}

// A worker may hold the outcomes it delivered while it runs more of the same
// call's coroutines, but not while it runs anyone else's: here a coroutine
// of another chain, which the evaluator queues just before it ends, blocks
// its worker until the call has returned (what a coroutine must not do, and
// here the test's probe). Held back, the outcome would come only once the
// blocker gave up.
struct BlockerProbe {
  tasks::Parker call_returned;
  std::atomic<bool> gave_up{false};
  tasks::Parker finished;
};

coro::detail::Detached BlockUntilTheCallReturns(BlockerProbe& probe) {
  probe.gave_up = !probe.call_returned.ParkFor(std::chrono::seconds(3));
  probe.finished.Unpark();
  co_return;
}

coro::Task<Outcome> EchoThenQueueABlocker(const Value& data, BlockerProbe& probe) {
  co_await coro::Sleep(std::chrono::milliseconds(1));  // now on a worker, not on the waiting caller
  coro::detail::Detached blocker = BlockUntilTheCallReturns(probe);
  if (!blocker) throw std::bad_alloc();
  coro::detail::Schedule(coro::Runtime::Here(), blocker.runnable());  // queued on this worker, after this coroutine
  co_return Outcome{data, Failure()};
}

TEST(HeldOutcomesTest, AWorkerHandsOnItsOutcomesBeforeItRunsAnotherChainsCoroutine) {
  coro::Runtime runtime(coro::Runtime::Options{.workers = 2});
  for (int round = 0; round < 5; ++round) {
    BlockerProbe probe;
    const std::vector<CoEvaluator> evaluators{[&](const Value& data) { return EchoThenQueueABlocker(data, probe); },
                                              CoEcho};
    const auto start = std::chrono::steady_clock::now();
    const Gathered gathered = runtime.BlockOn(CoDivideAndConquer(Value::Text("q"), evaluators));
    const auto took = std::chrono::steady_clock::now() - start;
    probe.call_returned.Unpark();
    probe.finished.Park();
    EXPECT_EQ(gathered.out.size(), 2u);
    EXPECT_LT(took, std::chrono::seconds(2)) << "the outcome waited for the blocked worker";
    EXPECT_FALSE(probe.gave_up.load());
  }
}

}  // namespace
}  // namespace fanout
