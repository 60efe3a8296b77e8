/*
 * Coroutine entry points that own their data and evaluators and pass them to internal::Gather,
 * with or without options, returning the full report or just its two lists.
 */
#include "fanout/gather/co_divide_and_conquer.hpp"

#include <utility>

#include "co_gather.hpp"

namespace fanout {
inline namespace gather {

coro::Task<Report> CoDivideAndConquerReport(Value data, std::vector<CoEvaluator> evaluators) {
  return internal::Gather(std::move(data), nullptr, std::move(evaluators), nullptr);
}

coro::Task<Report> CoDivideAndConquer(Value data, std::vector<CoEvaluator> evaluators, CallOptions options) {
  // Awaiting here, not returning the task, keeps this frame and so `options` alive while Gather
  // uses the pointer.
  co_return co_await internal::Gather(std::move(data), nullptr, std::move(evaluators), &options);
}

coro::Task<Gathered> CoDivideAndConquer(Value data, std::vector<CoEvaluator> evaluators) {
  Report report = co_await CoDivideAndConquerReport(std::move(data), std::move(evaluators));
  co_return Gathered{std::move(report.out), std::move(report.errs)};
}

}  // namespace gather
}  // namespace fanout
