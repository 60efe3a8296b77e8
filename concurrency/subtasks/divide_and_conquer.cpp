#include "fanout/subtasks/divide_and_conquer.hpp"

#include <atomic>
#include <exception>
#include <optional>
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

// What one call shares with its workers: the input, the two queues and the
// workers' own copies of their evaluators. Each worker holds a reference, as
// does the caller until it returns; the last one to let go frees it. A task
// then carries only a pointer and an index, which std::function stores
// without allocating.
class Call {
 public:
  Call(const Value& data, const std::vector<Evaluator>& evaluators)
      : data_(data),
        gather_(evaluators.size()),
        errors_(evaluators.size()),
        evaluators_(evaluators),
        holders_(evaluators.size() + 1) {}

  ResultQueue& gather() { return gather_; }
  FailureQueue& errors() { return errors_; }

  // Runs worker `index`: delivers exactly one item. The queues have room for
  // every outcome, so the put never waits.
  void Work(std::size_t index) {
    Outcome outcome = Evaluate(evaluators_[index], data_);
    if (outcome.failure) {
      errors_.Put(std::move(outcome.failure));
    } else {
      gather_.Put(std::move(outcome.result));
    }
  }

  void Release() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~Call() = default;

  const Value data_;
  ResultQueue gather_;
  FailureQueue errors_;
  const std::vector<Evaluator> evaluators_;
  std::atomic<std::size_t> holders_;
};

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

Gathered DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter) {
  const std::size_t n = evaluators.size();
  if (n == 0) return {};
  // Everything that allocates comes before the workers start.
  Gathered gathered{List::WithRoom(n), {}};
  gathered.errs.reserve(n);
  Call* call = new Call(data, evaluators);
  for (std::size_t index = 0; index < n; ++index) {
    std::optional<std::string> refusal;
    try {
      if (const std::error_code error = starter.Start([call, index] {
            call->Work(index);
            call->Release();
          })) {
        refusal = error.message();
      }
    } catch (const std::exception& exception) {
      refusal = exception.what();
    }
    if (refusal) {
      // The task will never run: deliver its failure and its release here.
      call->errors().Put(Failure(StartFailureMessage(*refusal)));
      call->Release();
    }
  }
  for (std::size_t taken = 0; taken < n; ++taken) {
    auto item = tasks::TakeEither(call->gather(), call->errors());
    if (item.index() == 0) {
      gathered.out.Append(std::move(std::get<0>(item)));
    } else {
      gathered.errs.push_back(std::move(std::get<1>(item)));
    }
  }
  call->Release();
  return gathered;
}

}  // namespace fanout
