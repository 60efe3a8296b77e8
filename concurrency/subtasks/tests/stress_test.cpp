#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/subtasks/co_divide_and_conquer.hpp"
#include "fanout/subtasks/divide_and_conquer.hpp"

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
            got_results.insert(*v.text());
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
