// Runs DivideAndConquer while every allocation on one thread fails, through a
// replaced global operator new that each thread arms for itself: the calling
// thread once the workers start, or a worker once its evaluator has run. The
// call must still return exactly one outcome per evaluator.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fanout/coro/task.hpp"
#include "fanout/subtasks/co_divide_and_conquer.hpp"
#include "fanout/subtasks/divide_and_conquer.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace {
thread_local bool allocations_fail = false;
}  // namespace

// The replacements pair malloc with free; g++ sees the inlined new and delete
// expressions in the headers and would take them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Every form of new and delete is replaced, so that all of them pair malloc
// with free, under the sanitizers too.
void* operator new(std::size_t bytes) {
  if (allocations_fail) throw std::bad_alloc();
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
  return operator new(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocations_fail ? nullptr : std::malloc(bytes == 0 ? 1 : bytes);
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

// A coroutine evaluator whose frame cannot be allocated: its task comes back
// empty, and the call reports the evaluator's failure instead of throwing.
TEST(CoroutineFrameWithoutMemoryTest, BecomesThatEvaluatorsFailure) {
  const CoEvaluator starved = [](const Value& data) {
    allocations_fail = true;
    coro::Task<Outcome> task = CoEcho(data);
    allocations_fail = false;
    return task;
  };
  const std::vector<CoEvaluator> evaluators{starved, CoEcho, starved};
  const auto [out, errs] = DivideAndConquer(Value::Text("q"), evaluators);
  EXPECT_EQ(out.size(), 1u);
  ASSERT_EQ(errs.size(), 2u);
  for (const Failure& failure : errs) EXPECT_EQ(failure.message(), "std::bad_alloc");
}

}  // namespace
}  // namespace fanout
