#include "fanout/subtasks/divide_and_conquer.hpp"

#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "call_state.hpp"
#include "fanout/tasks/bounded_queue.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace fanout {
namespace {

using Call = internal::CallState<Evaluator, tasks::BoundedQueue<Value>, tasks::BoundedQueue<Failure>>;

Outcome Evaluate(const Evaluator& e, const Value& data) noexcept {
  try {
    return e(data);
  } catch (...) {
    return {Value(), internal::EvaluatorThrew()};
  }
}

}  // namespace

Failure::Failure(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

Failure Failure::Lasting(std::string message) {
  Failure failure;
  // Owned by nothing: it stays for the life of the process, and copies of
  // the failure share it without a reference count.
  failure.message_ = std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(),
                                                        new const std::string(std::move(message)));
  return failure;
}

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
  // Everything that allocates comes before the workers start; from here on
  // nothing allocates or throws, so all N outcomes always come back.
  internal::PrebuiltFailures::Get();
  Gathered gathered{List::WithRoom(n), {}};
  gathered.errs.reserve(n);
  Call* call = new Call(data, evaluators);
  for (std::size_t index = 0; index < n; ++index) {
    std::error_code refusal;
    bool threw = false;
    try {
      // A pointer and an index, which std::function keeps without allocating.
      refusal = starter.Start([call, index] {
        call->Deliver(index, Evaluate(call->evaluator(index), call->data()));
        call->Release();
      });
    } catch (...) {
      threw = true;
      call->Refuse(index, internal::StartRefusalFromException());
    }
    if (refusal && !threw) call->Refuse(index, internal::StartRefusal(refusal));
    if (refusal || threw) call->Release();  // the task will never run: release its hold here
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
