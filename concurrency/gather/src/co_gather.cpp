#include "co_gather.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "co_call.hpp"
#include "co_gathering.hpp"
#include "fanout/coro/bounded_queue.hpp"
#include "plain_options.hpp"
#include "prebuilt_failures.hpp"
#include "report_builder.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

coro::Task<Report> GatherAll(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator> owned) {
  const std::size_t n = borrowed != nullptr ? borrowed->size() : owned.size();
  if (n == 0) co_return Report{};
  (void)PrebuiltFailures::Get();
  ReportBuilder report(n);
  CoCall* call = MakeCall(std::move(data), borrowed, owned, nullptr, false);
  call->task_state().deliver_at_once = false;
  StartTasks(call);
  // What has arrived is taken in runs, each item as one pass would take it,
  // so that the queues' locks are taken once a run; the loop waits only when
  // nothing is there.
  std::array<std::optional<ReportBuilder::Item>, kGatherRun> arrived;
  std::size_t taken = 0;
  while (taken < n) {
    const std::size_t run = std::min(arrived.size(), n - taken);
    const std::size_t got = coro::TryTakeEither(call->gather(), call->errors(), std::span(arrived).first(run));
    for (std::size_t i = 0; i < got; ++i) report.Record(std::move(*arrived[i]));
    taken += got;
    if (got == 0) {
      report.Record(co_await coro::TakeEither(call->gather(), call->errors()));
      ++taken;
    }
  }
  call->Release();
  co_return report.Take();
}

coro::Task<Report> Gather(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator> owned,
                          const CallOptions* options) {
  const std::size_t n = borrowed != nullptr ? borrowed->size() : owned.size();
  if (n == 0) co_return Report{};
  if ((options == nullptr || AsksNothing(*options)) && coro::detail::StoppableRunningStop() == nullptr) {
    co_return co_await GatherAll(std::move(data), borrowed, std::move(owned));
  }
  ReportBuilder report(n);
  CoGathering gathering(std::move(data), borrowed, std::move(owned), options);
  // A policy's predicate that throws has ended the call: its exception
  // goes to the caller once the cancelled evaluators have unwound.
  std::exception_ptr thrown;
  for (;;) {
    std::optional<Arrival> arrival;
    try {
      arrival = co_await Pull{gathering};
    } catch (...) {
      thrown = std::current_exception();
      break;
    }
    if (!arrival) break;
    report.Record(std::move(*arrival));
  }
  report.Ended(gathering.why());
  Report taken = report.Take();
  if (options != nullptr && options->timings) gathering.FillTimings(taken.timings);
  co_await gathering.Close();
  if (thrown) std::rethrow_exception(thrown);
  co_return taken;
}

}  // namespace internal
}  // namespace gather
}  // namespace fanout
