#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fanout/subtasks/divide_and_conquer.hpp"

namespace fanout {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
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
TEST(DivideAndConquerStressTest, ConcurrentCallsGetExactlyTheirOwnOutcomes) {
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallerThreads; ++t) {
    callers.emplace_back([t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int call = 0; call < kCallsPerThread; ++call) {
        const int n = static_cast<int>(random() % 40);
        std::vector<Evaluator> evaluators;
        std::multiset<std::string> results, failures;
        std::size_t absent = 0;
        for (int i = 0; i < n; ++i) {
          const auto kind = static_cast<Kind>(random() % 4);
          const std::string id = std::to_string(t) + "/" + std::to_string(call) + "/" + std::to_string(i);
          evaluators.push_back(Make(kind, id));
          if (kind == Kind::kResult) results.insert(id);
          if (kind == Kind::kAbsent) ++absent;
          if (kind == Kind::kFailure || kind == Kind::kThrow) failures.insert(id);
        }
        const auto [out, errs] = DivideAndConquer(Value::Text("q"), evaluators);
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

}  // namespace
}  // namespace fanout
