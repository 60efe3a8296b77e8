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

#include "fanout/tasks/bounded_queue.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace fanout {
namespace {

using ResultQueue = tasks::BoundedQueue<Value>;
using FailureQueue = tasks::BoundedQueue<Failure>;

constexpr std::string_view kStartPrefix = "could not start a worker task: ";

// Failure messages that must be at hand when memory has run out: made once,
// before the first worker of the first call starts, and never freed.
struct PrebuiltFailures {
  PrebuiltFailures() {
    for (std::size_t i = 0; i < std::size(kKnownStartErrors); ++i) {
      start_errors[i] = Failure::Lasting(std::string(kStartPrefix) +
                                         std::generic_category().message(static_cast<int>(kKnownStartErrors[i])));
    }
  }

  // What a starter refuses with when the system runs out of threads or memory.
  static constexpr std::errc kKnownStartErrors[] = {std::errc::resource_unavailable_try_again,
                                                    std::errc::not_enough_memory, std::errc::operation_not_permitted,
                                                    std::errc::invalid_argument, std::errc::function_not_supported};
  Failure start_errors[std::size(kKnownStartErrors)];
  const Failure start_bad_alloc = Failure::Lasting(std::string(kStartPrefix) + std::bad_alloc().what());
  const Failure start_threw_other =
      Failure::Lasting(std::string(kStartPrefix) + "the starter threw an exception that is not a std::exception");
  const Failure start_unknown =
      Failure::Lasting(std::string(kStartPrefix) + "the starter refused (no memory left to say why)");
  const Failure threw_bad_alloc = Failure::Lasting(std::bad_alloc().what());
  const Failure threw_other = Failure::Lasting("evaluator threw an exception that is not a std::exception");
  const Failure threw_unkept =
      Failure::Lasting("evaluator threw an exception whose message could not be kept (out of memory)");

  static const PrebuiltFailures& Get() {
    static const PrebuiltFailures* failures = new PrebuiltFailures();  // never freed: workers may outlive exit
    return *failures;
  }
};

// A failure with `message`, or `fallback` when there is no memory to copy it.
Failure FailureOrFallback(const std::string_view prefix, const char* message, const Failure& fallback) noexcept {
  try {
    std::string text(prefix);
    text += message;
    return Failure(std::move(text));
  } catch (...) {
    return fallback;
  }
}

Failure StartRefusal(const std::error_code& error) noexcept {
  const PrebuiltFailures& failures = PrebuiltFailures::Get();
  for (std::size_t i = 0; i < std::size(PrebuiltFailures::kKnownStartErrors); ++i) {
    if (error == PrebuiltFailures::kKnownStartErrors[i]) return failures.start_errors[i];
  }
  try {
    return FailureOrFallback(kStartPrefix, error.message().c_str(), failures.start_unknown);
  } catch (...) {
    return failures.start_unknown;
  }
}

// The failure for a starter that threw instead of returning an error.
Failure StartRefusalFromException() noexcept {
  const PrebuiltFailures& failures = PrebuiltFailures::Get();
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return failures.start_bad_alloc;
  } catch (const std::system_error& error) {
    return StartRefusal(error.code());
  } catch (const std::exception& exception) {
    return FailureOrFallback(kStartPrefix, exception.what(), failures.start_unknown);
  } catch (...) {
    return failures.start_threw_other;
  }
}

Outcome Evaluate(const Evaluator& e, const Value& data) noexcept {
  const PrebuiltFailures& failures = PrebuiltFailures::Get();
  try {
    return e(data);
  } catch (const std::bad_alloc&) {
    return {Value(), failures.threw_bad_alloc};
  } catch (const std::exception& exception) {
    return {Value(), FailureOrFallback({}, exception.what(), failures.threw_unkept)};
  } catch (...) {
    return {Value(), failures.threw_other};
  }
}

// What one call shares with its workers: the input, the two queues and the
// workers' own copies of their evaluators. Each worker holds a reference, as
// does the caller until it returns; the last one to let go frees it. A task
// then carries only a pointer and an index, which std::function stores
// without allocating. Everything a worker needs to deliver is allocated
// here, before any worker starts.
class Call {
 public:
  Call(const Value& data, const std::vector<Evaluator>& evaluators)
      : data_(data),
        gather_(evaluators.size()),
        errors_(evaluators.size()),
        evaluators_(std::make_unique<std::optional<Evaluator>[]>(evaluators.size())),
        holders_(evaluators.size() + 1) {
    for (std::size_t i = 0; i < evaluators.size(); ++i) evaluators_[i].emplace(evaluators[i]);
  }

  ResultQueue& gather() { return gather_; }
  FailureQueue& errors() { return errors_; }

  // Runs worker `index`: delivers exactly one item. Its copy of the
  // evaluator, and all it captured, is gone before the outcome is handed
  // over, so none of the caller's code runs once the call has returned. The
  // queues have room for every outcome, so the put never waits, and it
  // allocates nothing.
  void Work(std::size_t index) noexcept {
    Outcome outcome = Evaluate(*evaluators_[index], data_);
    DropEvaluator(index);
    if (outcome.failure) {
      errors_.Put(std::move(outcome.failure));
    } else {
      gather_.Put(std::move(outcome.result));
    }
  }

  // For a worker that never started: its failure, delivered by the caller.
  void Refuse(std::size_t index, Failure failure) noexcept {
    DropEvaluator(index);
    errors_.Put(std::move(failure));
  }

  void Release() noexcept {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~Call() = default;

  // An evaluator's destructor that throws ends the process, as it would
  // anywhere in the standard library.
  void DropEvaluator(std::size_t index) noexcept { evaluators_[index].reset(); }

  const Value data_;
  ResultQueue gather_;
  FailureQueue errors_;
  const std::unique_ptr<std::optional<Evaluator>[]> evaluators_;
  std::atomic<std::size_t> holders_;
};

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
  PrebuiltFailures::Get();
  Gathered gathered{List::WithRoom(n), {}};
  gathered.errs.reserve(n);
  Call* call = new Call(data, evaluators);
  for (std::size_t index = 0; index < n; ++index) {
    std::error_code refusal;
    bool threw = false;
    try {
      refusal = starter.Start([call, index] {
        call->Work(index);
        call->Release();
      });
    } catch (...) {
      threw = true;
      call->Refuse(index, StartRefusalFromException());
    }
    if (refusal && !threw) call->Refuse(index, StartRefusal(refusal));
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
