#include "search_backends.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The three back-ends called at once, each with a different kind of value:
// each gives back exactly what it got, and together they take about three
// seconds, not nine.
TEST(SearchBackendsTest, AnswerWithTheirInputAfterThreeOverlappingSeconds) {
  fanout::List list = fanout::List::WithRoom(2);
  list.Append(fanout::Value::Text("inner"));
  const fanout::Value inputs[] = {fanout::Value::Text("Query"), fanout::Value(),
                                  fanout::Value::FromList(std::move(list))};
  const fanout::CoEvaluator* backends[] = {&google, &yahoo, &bing};
  fanout::Outcome outcomes[3];
  std::chrono::steady_clock::duration took[3];
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < 3; ++i) {
      calls.emplace_back([&, i] {
        const auto begin = std::chrono::steady_clock::now();
        outcomes[i] = fanout::coro::Runtime::Shared().BlockOn((*backends[i])(inputs[i]));
        took[i] = std::chrono::steady_clock::now() - begin;
      });
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(outcomes[i].failure);
    EXPECT_TRUE(outcomes[i].result.SameAs(inputs[i]));
    EXPECT_GE(took[i], 3s);
  }
  EXPECT_LT(elapsed, 6s);
}

}  // namespace
