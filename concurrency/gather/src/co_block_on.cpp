#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "co_gather.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "plain_options.hpp"
#include "prebuilt_failures.hpp"

namespace fanout {
inline namespace gather {

namespace {

Report BlockOnGather(const Value& data, const std::vector<CoEvaluator>& evaluators, const CallOptions* options) {
  if (coro::Runtime::Current() != nullptr) {
    throw std::logic_error("DivideAndConquer would block a coroutine worker; co_await CoDivideAndConquer instead");
  }
  try {
    // With options the call must end in time, so this thread is not lent to
    // evaluators, one of which might block it.
    // A plain thread is in no stoppable chain: without options, or with
    // options that ask for nothing more, the call cannot end early.
    if (options == nullptr || internal::AsksNothing(*options)) {
      return coro::Runtime::Shared().BlockOn(internal::GatherAll(data, &evaluators, {}), true);
    }
    return coro::Runtime::Shared().BlockOn(internal::Gather(data, &evaluators, {}, options), false);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::resource_unavailable_try_again) throw;
    // No worker could be started, so nothing ran: each evaluator is refused.
    const std::size_t n = evaluators.size();
    Report report{List::WithRoom(n), {}, {}, {}};
    report.errs.assign(n, internal::StartRefusal(error.code()));
    report.errs_from.resize(n);
    for (std::size_t index = 0; index < n; ++index) report.errs_from[index] = index;
    return report;
  }
}

}  // namespace

Report BlockOnCoDivideAndConquerReport(const Value& data, const std::vector<CoEvaluator>& evaluators) {
  return BlockOnGather(data, evaluators, nullptr);
}

Report BlockOnCoDivideAndConquer(const Value& data, const std::vector<CoEvaluator>& evaluators,
                                 const CallOptions& options) {
  return BlockOnGather(data, evaluators, &options);
}

Gathered BlockOnCoDivideAndConquer(const Value& data, const std::vector<CoEvaluator>& evaluators) {
  Report report = BlockOnCoDivideAndConquerReport(data, evaluators);
  return {std::move(report.out), std::move(report.errs)};
}

}  // namespace gather
}  // namespace fanout
