#include "fanout/subtasks/outcome.hpp"

#include <memory>
#include <string>
#include <utility>

namespace fanout {

Failure::Failure(std::string message, FailureKind kind)
    : message_(std::make_shared<const std::string>(std::move(message))), kind_(kind) {}

// Works on a by-value failure and only moves into it, so it allocates nothing and can keep its
// noexcept promise. The message stays as the caller made it.
Failure Failure::Threw(Failure failure, std::exception_ptr exception) noexcept {
  failure.kind_ = FailureKind::kThrew;
  failure.exception_ = std::move(exception);
  return failure;
}

// Allocates here, so it must be called while memory is still available; copying the result later
// needs none.
Failure Failure::Lasting(std::string message, FailureKind kind) {
  Failure failure;
  failure.kind_ = kind;
  // Owned by nothing: it stays for the life of the process, and copies of
  // the failure share it without a reference count.
  failure.message_ = std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(),
                                                        new const std::string(std::move(message)));
  return failure;
}

const std::string& Failure::message() const noexcept {
  static const std::string kNone;
  // A failure without a message yields a static empty string, so the returned reference is valid
  // in that case too.
  return message_ ? *message_ : kNone;
}

}  // namespace fanout
