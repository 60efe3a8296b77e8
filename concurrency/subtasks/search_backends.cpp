#include "search_backends.hpp"

#include <chrono>

#include "fanout/coro/runtime.hpp"

namespace {

// Waits on a timer of the coroutine runtime, so a pending back-end holds no
// thread.
fanout::coro::Task<fanout::Outcome> AnswerAfterThreeSeconds(const fanout::Value& data) {
  co_await fanout::coro::Sleep(std::chrono::nanoseconds(3'000'000'000));
  co_return fanout::Outcome{data, fanout::Failure()};
}

}  // namespace

fanout::CoEvaluator google = AnswerAfterThreeSeconds;
fanout::CoEvaluator yahoo = AnswerAfterThreeSeconds;
fanout::CoEvaluator bing = AnswerAfterThreeSeconds;
