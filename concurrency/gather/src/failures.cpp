/*
 * Turns refused starts and thrown exceptions into Failure values inside noexcept functions, so
 * that running out of memory costs the message text and not the outcome. Failures with fixed text
 * are built once, while memory can still be had, and shared through PrebuiltFailures::Get. The
 * conversions return one of these, or build a new text and fall back on a prebuilt one when that
 * throws. StartRefusalFromException and EvaluatorThrew rethrow the exception being handled, so
 * they must be called from a catch block.
 */
#include <new>
#include <string>
#include <string_view>

#include "prebuilt_failures.hpp"

namespace fanout {
inline namespace gather {
namespace internal {
namespace {

constexpr std::string_view kStartPrefix = "could not start a worker task: ";

Failure Lasting(std::string_view prefix, std::string_view message, FailureKind kind) {
  std::string text(prefix);
  text += message;
  return Failure::Lasting(std::move(text), kind);
}

// A failure with `message` and the kind of `fallback`, or `fallback` itself
// when there is no memory to copy the message.
Failure FailureOrFallback(const std::string_view prefix, const char* message, const Failure& fallback) noexcept {
  // Both the string and the Failure may allocate; a throw that escaped this noexcept function
  // would end the program.
  try {
    std::string text(prefix);
    text += message;
    return Failure(std::move(text), fallback.kind());
  } catch (...) {
    return fallback;
  }
}

}  // namespace

PrebuiltFailures::PrebuiltFailures()
    : start_bad_alloc(Lasting(kStartPrefix, std::bad_alloc().what(), FailureKind::kNotStarted)),
      start_threw_other(Lasting(kStartPrefix, "the starter threw an exception that is not a std::exception",
                                FailureKind::kNotStarted)),
      start_unknown(Lasting(kStartPrefix, "the starter refused (no memory left to say why)", FailureKind::kNotStarted)),
      threw_bad_alloc(Lasting({}, std::bad_alloc().what(), FailureKind::kThrew)),
      threw_other(Lasting({}, "evaluator threw an exception that is not a std::exception", FailureKind::kThrew)),
      threw_unkept(Lasting({}, "evaluator threw an exception whose message could not be kept (out of memory)",
                           FailureKind::kThrew)),
      deadline_exceeded(Lasting({}, "deadline exceeded", FailureKind::kDeadlineExceeded)),
      cancelled(Lasting({}, "cancelled", FailureKind::kCancelled)) {
  // Entry i holds the text for kKnownStartErrors[i]; StartRefusal relies on the two arrays sharing
  // their index.
  for (std::size_t i = 0; i < std::size(kKnownStartErrors); ++i) {
    start_errors[i] = Lasting(kStartPrefix, std::generic_category().message(static_cast<int>(kKnownStartErrors[i])),
                              FailureKind::kNotStarted);
  }
}

const PrebuiltFailures& PrebuiltFailures::Get() {
  static const PrebuiltFailures* failures = new PrebuiltFailures();  // never freed: workers may outlive exit
  return *failures;
}

namespace {
// Made while the program loads, so that no fork() can find them half-made.
[[maybe_unused]] const PrebuiltFailures& made_at_load = PrebuiltFailures::Get();
}  // namespace

Failure StartRefusal(const std::error_code& error) noexcept {
  const PrebuiltFailures& failures = PrebuiltFailures::Get();
  for (std::size_t i = 0; i < std::size(PrebuiltFailures::kKnownStartErrors); ++i) {
    // A match at i = 2, say, returns start_errors[2] without building any text.
    if (error == PrebuiltFailures::kKnownStartErrors[i]) return failures.start_errors[i];
  }
  // error.message() makes its string before FailureOrFallback is entered, so its own failure to
  // allocate must be caught here.
  try {
    return FailureOrFallback(kStartPrefix, error.message().c_str(), failures.start_unknown);
  } catch (...) {
    return failures.start_unknown;
  }
}

Failure StartRefusalFromException() noexcept {
  const PrebuiltFailures& failures = PrebuiltFailures::Get();
  try {
    // With no exception being handled, a bare throw calls std::terminate. The handlers below run
    // from derived to base: std::exception placed first would also take bad_alloc and
    // system_error.
    throw;
  } catch (const std::bad_alloc&) {
    return failures.start_bad_alloc;
  } catch (const std::system_error& error) {
    // A thrown code gets the same failure as one the starter returned.
    return StartRefusal(error.code());
  } catch (const std::exception& exception) {
    return FailureOrFallback(kStartPrefix, exception.what(), failures.start_unknown);
  } catch (...) {
    return failures.start_threw_other;
  }
}

Failure EvaluatorThrew() noexcept {
  const PrebuiltFailures& failures = PrebuiltFailures::Get();
  // Holding the exception takes a reference to it, not a copy.
  std::exception_ptr exception = std::current_exception();
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Failure::Threw(failures.threw_bad_alloc, std::move(exception));
  } catch (const std::exception& thrown) {
    // The fallback gives up only the message; the exception itself is still attached.
    return Failure::Threw(FailureOrFallback({}, thrown.what(), failures.threw_unkept), std::move(exception));
  } catch (...) {
    return Failure::Threw(failures.threw_other, std::move(exception));
  }
}

}  // namespace internal
}  // namespace gather
}  // namespace fanout
