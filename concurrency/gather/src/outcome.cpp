/*
 * Builds the failures and the early-end policies of a gathering call. A failure holds its message
 * through a shared pointer, so copies share one text. Each policy factory sets a kind on a default
 * policy, plus the count or predicate that kind needs.
 */
#include "fanout/gather/outcome.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace fanout {
inline namespace gather {

Failure::Failure(std::string message, FailureKind kind)
    : message_(std::make_shared<const std::string>(std::move(message))), kind_(kind) {}

// Works on its own copy and keeps the message, so a shared prebuilt failure can be passed in
// unchanged.
Failure Failure::Threw(Failure failure, std::exception_ptr exception) noexcept {
  failure.kind_ = FailureKind::kThrew;
  failure.exception_ = std::move(exception);
  return failure;
}

Failure Failure::Lasting(std::string message, FailureKind kind) {
  Failure failure;
  failure.kind_ = kind;
  // Owned by nothing: it stays for the life of the process, and copies of
  // the failure share it without a reference count.
  failure.message_ = std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(),
                                                        new const std::string(std::move(message)));
  return failure;
}

// Without a message this refers to one static empty string, so the reference is valid either way.
const std::string& Failure::message() const noexcept {
  static const std::string kNone;
  return message_ ? *message_ : kNone;
}

GatherPolicy GatherPolicy::FirstFailure() noexcept {
  GatherPolicy policy;
  policy.kind_ = Kind::kFirstFailure;
  return policy;
}

GatherPolicy GatherPolicy::FirstSuccess() noexcept {
  GatherPolicy policy;
  policy.kind_ = Kind::kFirstSuccesses;
  policy.successes_ = 1;
  return policy;
}

// PolicyCheck counts a success before comparing: 3 ends the call at the third success, and 0 would
// act like 1.
GatherPolicy GatherPolicy::FirstSuccesses(std::size_t count) {
  if (count == 0) throw std::invalid_argument("GatherPolicy::FirstSuccesses: a call cannot end on zero successes");
  GatherPolicy policy;
  policy.kind_ = Kind::kFirstSuccesses;
  policy.successes_ = count;
  return policy;
}

GatherPolicy GatherPolicy::Until(Predicate ends_after) {
  if (!ends_after) throw std::invalid_argument("GatherPolicy::Until: an empty predicate");
  GatherPolicy policy;
  policy.kind_ = Kind::kUntil;
  policy.predicate_ = std::move(ends_after);
  return policy;
}

}  // namespace gather
}  // namespace fanout
