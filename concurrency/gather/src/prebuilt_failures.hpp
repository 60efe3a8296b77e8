#pragma once

// The failures both fan-out paths deliver when the caller's own cannot be
// made: prebuilt ones for when memory has run out, and those for a worker
// that could not start or an evaluator that threw.

#include <system_error>

#include "fanout/gather/outcome.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

// Failure messages that must be at hand when memory has run out: made once,
// before the first worker of the first call starts, and never freed.
struct PrebuiltFailures {
  PrebuiltFailures();

  // What a starter refuses with when the system runs out of threads or memory.
  static constexpr std::errc kKnownStartErrors[] = {std::errc::resource_unavailable_try_again,
                                                    std::errc::not_enough_memory, std::errc::operation_not_permitted,
                                                    std::errc::invalid_argument, std::errc::function_not_supported};
  Failure start_errors[std::size(kKnownStartErrors)];
  const Failure start_bad_alloc;
  const Failure start_threw_other;
  const Failure start_unknown;
  const Failure threw_bad_alloc;
  const Failure threw_other;
  const Failure threw_unkept;
  const Failure deadline_exceeded;
  const Failure cancelled;

  static const PrebuiltFailures& Get();
};

// The failure for a worker that could not be started.
Failure StartRefusal(const std::error_code& error) noexcept;
// The same, inside a catch block, for a starter that threw.
Failure StartRefusalFromException() noexcept;
// Inside a catch block: the failure for an evaluator that threw.
Failure EvaluatorThrew() noexcept;

}  // namespace internal
}  // namespace gather
}  // namespace fanout
