// Runs DivideAndConquer while every allocation on one thread fails, through a
// replaced global operator new that each thread arms for itself: the calling
// thread once the workers start, or a worker once its evaluator has run. The
// call must still return exactly one outcome per evaluator. The same
// replacement counts allocations, for what a small call takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fanout/coro/task.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace {
thread_local bool allocations_fail = false;
// Every thread's allocations, through any form of new.
std::atomic<std::size_t> allocations_made{0};
}  // namespace

// The replacements pair malloc with free; g++ sees the inlined new and delete
// expressions in the headers and would take them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Every form of new and delete is replaced, so that all of them pair malloc
// with free, under the sanitizers too.
void* operator new(std::size_t bytes) {
  allocations_made.fetch_add(1, std::memory_order_relaxed);
  if (allocations_fail) throw std::bad_alloc();
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
  return operator new(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  allocations_made.fetch_add(1, std::memory_order_relaxed);
  return allocations_fail ? nullptr : std::malloc(bytes == 0 ? 1 : bytes);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  allocations_made.fetch_add(1, std::memory_order_relaxed);
  if (allocations_fail) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(alignment);
  if (void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align + (bytes == 0 ? align : 0))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return operator new(bytes, alignment);
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return operator new(bytes, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, alignment, tag);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace fanout {
namespace {

struct ArmedScope {
  ArmedScope() { allocations_fail = true; }
  ~ArmedScope() { allocations_fail = false; }
};

TEST(AllocationFailureTest, TheInjectionWorks) {
  ArmedScope armed;
  // A direct call, which a compiler may not elide as it may a new-expression.
  EXPECT_THROW(::operator delete(::operator new(16)), std::bad_alloc);
}

const Evaluator kEcho = [](const Value& data) { return Outcome{data, Failure()}; };

// Starts the first `accepted` tasks on a pool; then arms the calling thread
// and refuses every later task with `refuse`.
class ArmingStarter : public tasks::TaskStarter {
 public:
  ArmingStarter(int accepted, std::function<std::error_code()> refuse)
      : accepted_(accepted), refuse_(std::move(refuse)) {}
  std::error_code Start(tasks::Task task) override {
    if (started_ < accepted_) {
      ++started_;
      return pool_.Start(std::move(task));
    }
    allocations_fail = true;
    return refuse_();
  }

 private:
  int accepted_;
  int started_ = 0;
  std::function<std::error_code()> refuse_;
  tasks::CachedThreadPool pool_;
};

struct RefusalCase {
  const char* name;
  int accepted;
  std::function<std::error_code()> refuse;
  std::string message;
};

std::string Refused(const std::string& reason) {
  return "could not start a worker task: " + reason;
}

class RefusalWithoutMemoryTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalWithoutMemoryTest, EveryEvaluatorStillHasAnOutcome) {
  const RefusalCase& param = GetParam();
  const std::string expected = param.message;  // made while allocation still works
  ArmingStarter starter(param.accepted, param.refuse);
  const std::vector<Evaluator> evaluators(4, kEcho);
  const Value query = Value::Text("q");
  Gathered gathered;
  EXPECT_NO_THROW(gathered = DivideAndConquer(query, evaluators, starter));
  allocations_fail = false;
  EXPECT_EQ(gathered.out.size(), static_cast<std::size_t>(param.accepted));
  ASSERT_EQ(gathered.errs.size(), 4u - param.accepted);
  for (const Failure& failure : gathered.errs) EXPECT_EQ(failure.message(), expected);
}

const std::runtime_error kStarterError("starter broke");  // its message is made before anything is armed

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalWithoutMemoryTest,
    testing::Values(RefusalCase{"OutOfThreads", 0,
                                [] { return std::make_error_code(std::errc::resource_unavailable_try_again); },
                                Refused(std::make_error_code(std::errc::resource_unavailable_try_again).message())},
                    RefusalCase{"OutOfThreadsAfterTwoStarted", 2,
                                [] { return std::make_error_code(std::errc::resource_unavailable_try_again); },
                                Refused(std::make_error_code(std::errc::resource_unavailable_try_again).message())},
                    RefusalCase{"ThrowsBadAlloc", 1, []() -> std::error_code { throw std::bad_alloc(); },
                                Refused("std::bad_alloc")},
                    RefusalCase{"ThrowsANonStandardException", 0, []() -> std::error_code { throw 42; },
                                Refused("the starter threw an exception that is not a std::exception")},
                    RefusalCase{"UnusualErrorCode", 0, [] { return std::make_error_code(std::errc::io_error); },
                                Refused("the starter refused (no memory left to say why)")},
                    RefusalCase{"ThrowsAStandardException", 0, []() -> std::error_code { throw kStarterError; },
                                Refused("the starter refused (no memory left to say why)")}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Runs tasks on a pool and disarms the worker once its task is over, so that
// the armed state ends with the task that armed it.
class DisarmingStarter : public tasks::TaskStarter {
 public:
  std::error_code Start(tasks::Task task) override {
    return pool_.Start([task = std::move(task)] {
      task();
      allocations_fail = false;
    });
  }

 private:
  tasks::CachedThreadPool pool_;
};

struct DeliveryCase {
  const char* name;
  Evaluator evaluator;  // arms its own thread, then returns or throws
  bool is_result;
  std::string failure_message;
};

class DeliveryWithoutMemoryTest : public testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryWithoutMemoryTest, TheOutcomeIsDelivered) {
  const DeliveryCase& param = GetParam();
  DisarmingStarter starter;
  const std::vector<Evaluator> evaluators(8, param.evaluator);
  const Value query = Value::Text("q");
  const auto [out, errs] = DivideAndConquer(query, evaluators, starter);
  if (param.is_result) {
    ASSERT_EQ(out.size(), 8u);
    EXPECT_TRUE(errs.empty());
  } else {
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(errs.size(), 8u);
    for (const Failure& failure : errs) EXPECT_EQ(failure.message(), param.failure_message);
  }
}

const Failure kPrebuilt("no such thing");
const std::runtime_error kEvaluatorError("backend down");

INSTANTIATE_TEST_SUITE_P(
    Deliveries, DeliveryWithoutMemoryTest,
    testing::Values(DeliveryCase{"Result",
                                 [](const Value& data) {
                                   allocations_fail = true;
                                   return Outcome{data, Failure()};
                                 },
                                 true, ""},
                    DeliveryCase{"AbsentResult",
                                 [](const Value&) {
                                   allocations_fail = true;
                                   return Outcome{};
                                 },
                                 true, ""},
                    DeliveryCase{"Failure",
                                 [](const Value&) {
                                   allocations_fail = true;
                                   return Outcome{Value(), kPrebuilt};
                                 },
                                 false, "no such thing"},
                    DeliveryCase{"ThrowsAndItsMessageCannotBeKept",
                                 [](const Value&) -> Outcome {
                                   allocations_fail = true;
                                   throw kEvaluatorError;
                                 },
                                 false, "evaluator threw an exception whose message could not be kept (out of memory)"},
                    DeliveryCase{"ThrowsBadAlloc",
                                 [](const Value&) -> Outcome {
                                   allocations_fail = true;
                                   throw std::bad_alloc();
                                 },
                                 false, "std::bad_alloc"},
                    DeliveryCase{"ThrowsANonStandardException",
                                 [](const Value&) -> Outcome {
                                   allocations_fail = true;
                                   throw 42;
                                 },
                                 false, "evaluator threw an exception that is not a std::exception"}),
    [](const testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

coro::Task<Outcome> CoEcho(const Value& data) {
  co_return Outcome{data, Failure()};
}

// Keeps a large buffer across a suspension, so that its frame is larger
// than the room a small call keeps for its evaluators' frames, and comes
// from the heap.
coro::Task<Outcome> LargeFrameEcho(const Value& data) {
  std::array<unsigned char, 16384> scratch{};
  Outcome echoed = co_await CoEcho(data);
  volatile unsigned char* kept = scratch.data();
  kept[0] = 1;
  co_return echoed;
}

struct FrameCase {
  const char* name;
  coro::Task<Outcome> (*make)(const Value&);
  std::size_t evaluators;  // every third one is starved
};

class CoroutineFrameWithoutMemoryTest : public testing::TestWithParam<FrameCase> {};

// A coroutine evaluator whose frame cannot be allocated: its task comes back
// empty, and the call reports the evaluator's failure instead of throwing.
TEST_P(CoroutineFrameWithoutMemoryTest, BecomesThatEvaluatorsFailure) {
  const FrameCase& param = GetParam();
  const auto make = param.make;
  const CoEvaluator starved = [make](const Value& data) {
    allocations_fail = true;
    coro::Task<Outcome> task = make(data);
    allocations_fail = false;
    return task;
  };
  std::vector<CoEvaluator> evaluators;
  std::size_t starved_count = 0;
  for (std::size_t i = 0; i < param.evaluators; ++i) {
    const bool starve = i % 3 != 1;
    evaluators.push_back(starve ? starved : CoEvaluator(make));
    starved_count += starve ? 1 : 0;
  }
  const auto [out, errs] = DivideAndConquer(Value::Text("q"), evaluators);
  EXPECT_EQ(out.size(), param.evaluators - starved_count);
  ASSERT_EQ(errs.size(), starved_count);
  for (const Failure& failure : errs) EXPECT_EQ(failure.message(), "std::bad_alloc");
}

INSTANTIATE_TEST_SUITE_P(Frames, CoroutineFrameWithoutMemoryTest,
                         testing::Values(
                             // A small call keeps room for small frames; a larger one comes from the heap.
                             FrameCase{"SmallCallLargeFrames", LargeFrameEcho, 3},
                             // A call too large for room of its own takes every frame from the heap.
                             FrameCase{"LargeCall", CoEcho, 40}),
                         [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Allocations per call, the fewest of a few rounds (a first call, or a
// pool that starts a thread, allocates more).
template <typename Call>
std::size_t AllocationsPerCall(Call call) {
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) call();
  std::size_t fewest = static_cast<std::size_t>(-1);
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = allocations_made.load();
    for (int i = 0; i < kCalls; ++i) call();
    fewest = std::min(fewest, (allocations_made.load() - before) / kCalls);
  }
  return fewest;
}

// A call of up to 16 evaluators takes the same few allocations whatever
// their number, on both paths: the call's state with everything its
// evaluators deliver into and, for coroutines, their frames, in one block,
// which the call before kept for it.
TEST(SmallCallAllocationsTest, AreAsFewWhateverTheNumberOfEvaluators) {
  const Value query = Value::Text("q");
  for (const std::size_t n : {1, 3, 10, 16}) {
    SCOPED_TRACE(n);
    const std::vector<Evaluator> evaluators(n, kEcho);
    const std::vector<CoEvaluator> co_evaluators(n, CoEcho);
    // The report's four arrays.
    EXPECT_EQ(AllocationsPerCall([&] { (void)DivideAndConquer(query, evaluators); }), 4u);
    // And the frames of the blocking call's root and of the gathering.
    EXPECT_EQ(AllocationsPerCall([&] { (void)DivideAndConquer(query, co_evaluators); }), 6u);
  }
}

}  // namespace
}  // namespace fanout
