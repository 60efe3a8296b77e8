#include "search_backends.hpp"

#include <chrono>
#include <thread>

namespace {

fanout::Outcome AnswerAfterThreeSeconds(const fanout::Value& data) {
  std::this_thread::sleep_for(std::chrono::nanoseconds(3'000'000'000));
  return {data, fanout::Failure()};
}

}  // namespace

fanout::Evaluator google = AnswerAfterThreeSeconds;
fanout::Evaluator yahoo = AnswerAfterThreeSeconds;
fanout::Evaluator bing = AnswerAfterThreeSeconds;
