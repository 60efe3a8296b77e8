#pragma once

// The coroutine path's two gathering loops.

#include <vector>

#include "fanout/coro/task.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

// A call without options outside a stoppable chain: it cannot end early.
coro::Task<Report> GatherAll(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator> owned);

// Any call: without `options` and outside a stoppable chain, it is
// GatherAll, which neither ends early nor makes a stop source.
coro::Task<Report> Gather(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator> owned,
                          const CallOptions* options);

}  // namespace internal
}  // namespace gather
}  // namespace fanout
