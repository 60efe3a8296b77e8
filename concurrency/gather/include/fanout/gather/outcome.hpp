#pragma once

// What both fan-out paths share: an evaluator's outcome and its failure, the
// options a call may be given, and what a call returns.
//
// Lifecycle and threading: plain values; a Failure is cheap to copy and its
// copies share the message, which is immutable, so copies may be used on any
// threads at once. Failures: making a Failure with a message allocates
// (std::bad_alloc); copying, moving and destroying one never allocate or
// throw.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "fanout/gather/export.hpp"
#include "fanout/value/value.hpp"

namespace fanout {
inline namespace gather {

// Why an evaluator has no result.
enum class FailureKind {
  kEvaluator,         // the evaluator's own failure, returned in its Outcome
  kThrew,             // it threw; Failure::exception() holds what
  kNotStarted,        // its task could not be started
  kDeadlineExceeded,  // the call's deadline passed before it delivered
  kCancelled,         // the call was stopped before it delivered
  kSetAside,          // its back-end is set aside after failing (fanout/gather/resilience.hpp)
  kBudgetRefused,     // the budget for extra attempts refused the retry it needed
};

// Either none (the default) or a failure that carries a message and a kind,
// and for a thrown exception the exception itself. Cheap to copy; copies
// share the message.
class FANOUT_GATHER_EXPORT Failure {
 public:
  Failure() noexcept = default;
  // Throws std::bad_alloc when out of memory.
  explicit Failure(std::string message, FailureKind kind = FailureKind::kEvaluator);
  // A failure whose message is kept for the life of the process: for the
  // few messages made once and handed out many times; copies share the
  // message without counting references. Throws std::bad_alloc.
  static Failure Lasting(std::string message, FailureKind kind = FailureKind::kEvaluator);
  // `failure`, as the failure of an evaluator that threw `exception`.
  static Failure Threw(Failure failure, std::exception_ptr exception) noexcept;

  explicit operator bool() const noexcept { return message_ != nullptr; }
  // The message; empty for none.
  const std::string& message() const noexcept;
  FailureKind kind() const noexcept { return kind_; }
  // What the evaluator threw (kThrew), for std::rethrow_exception; else null.
  const std::exception_ptr& exception() const noexcept { return exception_; }

 private:
  std::shared_ptr<const std::string> message_;
  std::exception_ptr exception_;
  FailureKind kind_ = FailureKind::kEvaluator;
};

// What an evaluator returns: a result, and a failure that is none on success.
// When the failure is present the result is not used.
struct Outcome {
  Value result;
  Failure failure;
};

// One outcome as a call takes it, with the position in the evaluator list of
// the evaluator that produced it.
struct Arrival {
  std::size_t index = 0;
  Outcome outcome;

  bool succeeded() const noexcept { return !outcome.failure; }
};

// When a call has gathered enough: a small value the call consults after
// each outcome it takes, in the order taken. Once it says enough, the call
// ends as it ends on a stop request: every evaluator that has not delivered
// becomes a failure of kind kCancelled (with its index) and is cancelled.
//
//   All()              every outcome (the default)
//   FirstFailure()     the first failure ends the call
//   FirstSuccess()     the first success ends the call; a call whose
//                      evaluators all fail gathers every failure
//   FirstSuccesses(k)  the k-th success ends the call (a quorum)
//   Until(predicate)   the call ends after the arrival for which
//                      predicate(arrival) returns true
//
// First success is not first completion: a failure that comes first does
// not end a FirstSuccess call. For first completion use Until with a
// predicate that returns true.
//
// Threading: the predicate is called on the gathering thread (or
// coroutine), one arrival at a time, never after the call has returned; the
// call holds its own copy of the policy, so state the predicate keeps
// across calls belongs in a capture by reference. Failures: the factories
// allocate only what copying the predicate allocates (FirstSuccesses(0)
// throws std::invalid_argument). A predicate that throws ends the call as a
// stop request does, and the call, or the stream's Next, then throws what it
// threw.
class FANOUT_GATHER_EXPORT GatherPolicy {
 public:
  using Predicate = std::function<bool(const Arrival& arrival)>;
  enum class Kind { kAll, kFirstFailure, kFirstSuccesses, kUntil };

  GatherPolicy() noexcept = default;
  static GatherPolicy All() noexcept { return GatherPolicy(); }
  static GatherPolicy FirstFailure() noexcept;
  static GatherPolicy FirstSuccess() noexcept;
  static GatherPolicy FirstSuccesses(std::size_t count);
  static GatherPolicy Until(Predicate ends_after);

  Kind kind() const noexcept { return kind_; }
  // For kFirstSuccesses: how many successes end the call.
  std::size_t successes() const noexcept { return successes_; }
  // For kUntil.
  const Predicate& predicate() const noexcept { return predicate_; }
  // Whether the policy can end a call before every outcome is in.
  bool may_end_early() const noexcept { return kind_ != Kind::kAll; }

 private:
  Kind kind_ = Kind::kAll;
  std::size_t successes_ = 0;
  Predicate predicate_;
};

// What DivideAndConquer gathered: results and failures in the order taken.
struct Gathered {
  List out;
  std::vector<Failure> errs;
};

// How long a call that ended early waits, unless told otherwise, for the
// coroutine evaluators it cancelled (CallOptions::unwind_grace).
inline constexpr std::chrono::nanoseconds kDefaultUnwindGrace = std::chrono::milliseconds(20);

// What a call may be given beyond its input and evaluators.
struct CallOptions {
  // The call returns by then: every evaluator that has not delivered counts
  // as a failure of kind kDeadlineExceeded.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // A stop request ends the call the same way, with kind kCancelled.
  std::stop_token stop{};
  // The first failure ends the call; the evaluators still running count as
  // kCancelled. The same as policy = GatherPolicy::FirstFailure(); with
  // another policy, whichever ends the call first.
  bool stop_at_first_failure = false;
  // At most this many evaluators run at once; the others wait, in list
  // order, for one to finish (a task that finishes takes the next). 0: all
  // at once.
  std::size_t max_concurrent = 0;
  // When the call has gathered enough (see GatherPolicy): by default, every
  // outcome.
  GatherPolicy policy{};
  // Whether the report says when each evaluator began and when its outcome
  // arrived (Report::timings), as steady clock times: two clock reads an
  // evaluator. Where the kernel keeps the steady clock on the processor's
  // invariant time-stamp counter, those are reads of the counter, converted
  // when the call ends; the first call with timings in a process reads the
  // kernel's clock source name (from /sys) once to know.
  bool timings = false;
  // Coroutine evaluators: once the call has ended early, how long it waits
  // for those it cancelled to unwind before it returns. Those suspended on
  // the runtime's own waits (coro::Sleep, RunBlocking, Completion, a nested
  // call) resume at once, and are done within it unless the machine is
  // overloaded; it bounds the wait for those that wait on something else.
  // Zero: no wait (their frames then go on their workers just after).
  std::chrono::nanoseconds unwind_grace = kDefaultUnwindGrace;
};

// When one evaluator of a call began, and when its outcome arrived (for one
// the call cut short, when the call ended); neither for one that never
// began.
struct EvaluatorTiming {
  std::optional<std::chrono::steady_clock::time_point> began;
  std::optional<std::chrono::steady_clock::time_point> arrived;
};

// Why a call ended.
enum class CallEnd {
  kEveryOutcome,  // it gathered every evaluator's outcome
  kPolicy,        // its policy had enough (or its predicate threw)
  kFirstFailure,  // stop_at_first_failure, or the FirstFailure policy
  kDeadline,      // its deadline passed
  kStopped,       // a stop was requested (the caller's, a stream's, an enclosing call's)
};

// Gathered, and for each entry, in the same order, the position in the
// evaluator list of the evaluator that produced it; and why the call ended.
struct Report {
  List out;
  std::vector<Failure> errs;
  std::vector<std::size_t> out_from;
  std::vector<std::size_t> errs_from;
  CallEnd ended = CallEnd::kEveryOutcome;
  // With CallOptions::timings, one for each evaluator, in list order; else
  // empty.
  std::vector<EvaluatorTiming> timings{};
};

}  // namespace gather
}  // namespace fanout
