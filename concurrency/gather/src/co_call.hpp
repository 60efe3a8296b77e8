#pragma once

// The coroutine path's call: the state both paths share, with tasks of its
// own that run the evaluators on a coroutine runtime and deliver their
// outcomes. Used by the gathering loops, the blocking entry points and the
// streams.

#include <chrono>
#include <cstddef>
#include <vector>

#include "call_state.hpp"
#include "fanout/coro/bounded_queue.hpp"
#include "fanout/coro/extension.hpp"
#include "fanout/coro/frame_arena.hpp"
#include "fanout/coro/task.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/tasks/large_array.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

struct EvaluatorTask;

// The tasks of a call, and the memory for their evaluators' frames: a call
// without a limit has every frame pending at once.
struct CoTasks {
  // Room for an evaluator's frame in a small call's embedded block: the
  // frames of evaluators that keep little across their waits fit.
  static constexpr std::size_t kEmbeddedBytesPerEvaluator = 256;

  CoTasks(std::size_t tasks, std::size_t evaluators, tasks::detail::CarvedBlock* embedded);
  ~CoTasks();
  tasks::LargeArray<EvaluatorTask> slots;
  coro::FrameArena frames;
  coro::Runtime* runtime = nullptr;  // where the tasks run
  // Whether each outcome goes into the queues at once, rather than in runs:
  // for a call that must see every outcome in time (a deadline, a stop
  // token, a limit, a stoppable chain). Set before the tasks start.
  bool deliver_at_once = true;
};

using CoCall = CallState<CoEvaluator, coro::BoundedQueue, CoTasks>;

// The most outcomes the gathering loop takes under one hold of the queues'
// locks.
inline constexpr std::size_t kGatherRun = 32;

// One task of its own: runs evaluator `index`, and with a limit the next ones
// no task has taken yet. It needs no coroutine frame of its own: the run
// queue starts the evaluator's task straight away, and when that task ends,
// Ended delivers its outcome and queues the task again for the next
// evaluator (not a direct transfer, which compilers do not promise to make
// without growing the stack). Each outcome is delivered once the evaluator's
// frame and its copy of the evaluator are gone.
struct EvaluatorTask : coro::detail::Runnable, coro::detail::TaskDone {
  CoCall* call = nullptr;
  std::size_t index = 0;
  coro::Task<Outcome> evaluation;
};

// Ends the call when a stop is requested on a token it watches.
struct StopCall {
  CoCall* call;
  void operator()() const noexcept { call->RequestStop(); }
};

// The state of a call, whose evaluators are `borrowed` (they outlive the
// call, as a blocking caller's do: each is copied once, into the call) or
// else `owned`. The caller holds one reference.
CoCall* MakeCall(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator>& owned,
                 const CallOptions* options, bool stoppable);

// Starts every task of the call, together, in list order, with one
// hand-over to the runtime of the running coroutine.
void StartTasks(CoCall* call) noexcept;

}  // namespace internal
}  // namespace gather
}  // namespace fanout
