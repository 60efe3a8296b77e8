#include "fanout/subtasks/divide_and_conquer.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "fanout/tasks/bounded_queue.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace fanout {
namespace {

using ResultQueue = tasks::BoundedQueue<Value>;
using FailureQueue = tasks::BoundedQueue<Failure>;

Outcome Evaluate(const Evaluator& e, const Value& data) {
  try {
    return e(data);
  } catch (const std::exception& exception) {
    return {Value(), Failure(exception.what())};
  } catch (...) {
    return {Value(), Failure("evaluator threw an exception that is not a std::exception")};
  }
}

// Delivers exactly one item; the queues have room for every outcome, so the
// put never waits.
void Work(const Value& data, FailureQueue& errors, ResultQueue& gather, const Evaluator& e) {
  Outcome outcome = Evaluate(e, data);
  if (outcome.failure) {
    errors.Put(std::move(outcome.failure));
  } else {
    gather.Put(std::move(outcome.result));
  }
}

std::string StartFailureMessage(const std::string& reason) {
  return "could not start a worker task: " + reason;
}

}  // namespace

Failure::Failure(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

const std::string& Failure::message() const noexcept {
  static const std::string kNone;
  return message_ ? *message_ : kNone;
}

Gathered DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators) {
  return DivideAndConquer(data, evaluators, tasks::CachedThreadPool::Shared());
}

Gathered DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators,
                          tasks::TaskStarter& starter) {
  const std::size_t n = evaluators.size();
  if (n == 0) return {};
  auto gather = std::make_shared<ResultQueue>(n);
  auto errors = std::make_shared<FailureQueue>(n);
  for (const Evaluator& evaluator : evaluators) {
    std::error_code refused;
    try {
      refused = starter.Start([data, errors, gather, e = evaluator] { Work(data, *errors, *gather, e); });
    } catch (const std::exception& exception) {
      errors->Put(Failure(StartFailureMessage(exception.what())));
      continue;
    }
    if (refused) errors->Put(Failure(StartFailureMessage(refused.message())));
  }
  Gathered gathered{List::WithRoom(n), {}};
  gathered.errs.reserve(n);
  for (std::size_t taken = 0; taken < n; ++taken) {
    auto item = tasks::TakeEither(*gather, *errors);
    if (item.index() == 0) {
      gathered.out.Append(std::move(std::get<0>(item)));
    } else {
      gathered.errs.push_back(std::move(std::get<1>(item)));
    }
  }
  return gathered;
}

}  // namespace fanout
