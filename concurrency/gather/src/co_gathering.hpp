#pragma once

// A coroutine call that may end early, gathered one arrival at a time: the
// loop of a call with options or in a stoppable chain, and the source of a
// stream.

#include <algorithm>
#include <array>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "co_call.hpp"
#include "fanout/coro/bounded_queue.hpp"
#include "fanout/coro/task.hpp"
#include "fanout/gather/outcome_stream.hpp"
#include "gather_cursor.hpp"
#include "prebuilt_failures.hpp"
#include "report_builder.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

// A call that may end early, gathered one arrival at a time (for the call
// with options or in a stoppable chain, and for a stream). The options are
// the caller's (`options`, which outlive it) or, for a stream, its own copy.
class CoGathering {
 public:
  CoGathering(Value data, const std::vector<CoEvaluator>* borrowed, std::vector<CoEvaluator> owned,
              const CallOptions* options, std::optional<CallOptions> owned_options = {})
      : owned_options_(std::move(owned_options)) {
    if (owned_options_) options = &*owned_options_;
    deadline_ = options != nullptr ? options->deadline.value_or(std::chrono::steady_clock::time_point::max())
                                   : std::chrono::steady_clock::time_point::max();
    if (options != nullptr) unwind_grace_ = options->unwind_grace;
    size_ = borrowed != nullptr ? borrowed->size() : owned.size();
    if (size_ == 0) return;
    (void)PrebuiltFailures::Get();
    CoCall* call = MakeCall(std::move(data), borrowed, owned, options, true);
    const std::stop_token* chain = coro::detail::StoppableRunningStop();
    // What must keep time or may end at any outcome needs every outcome at
    // once; a stream that gathers everything takes them in runs.
    call->task_state().deliver_at_once = options == nullptr || options->deadline || options->stop.stop_possible() ||
                                         options->max_concurrent != 0 || options->stop_at_first_failure ||
                                         options->policy.may_end_early() || chain != nullptr;
    try {
      cursor_.emplace(*call, options);
      // A call inside a coroutine evaluator ends when that evaluator is
      // cancelled.
      if (options != nullptr && options->stop.stop_possible()) on_caller_stop_.emplace(options->stop, StopCall{call});
      if (chain != nullptr) on_chain_stop_.emplace(*chain, StopCall{call});
    } catch (...) {
      on_caller_stop_.reset();
      cursor_.reset();
      call->Release(call->tasks() + 1);
      throw;
    }
    call_ = call;
    StartTasks(call);
  }
  CoGathering(const CoGathering&) = delete;
  CoGathering& operator=(const CoGathering&) = delete;

  // Without Close: ends the call, and lets the cancelled evaluators unwind
  // on their own.
  ~CoGathering() {
    if (call_ == nullptr) return;
    cursor_->EndEarly(PrebuiltFailures::Get().cancelled, CallEnd::kStopped);
    LetGo();
  }

  std::size_t size() const noexcept { return size_; }
  // Why the call ended, once it has.
  CallEnd why() const noexcept { return cursor_ ? cursor_->why() : CallEnd::kEveryOutcome; }
  // For a call made with timings, before Close.
  void FillTimings(std::vector<EvaluatorTiming>& out) const {
    if (call_ != nullptr) call_->FillTimings(out, cursor_->ended_at());
  }

  // One pull, as an awaiter's three steps, without a frame of its own (so
  // that pulling what has arrived costs no allocation and, where the
  // compiler makes no tail calls, no stack). One pull at a time.
  //
  // Ready: true when the next arrival (or the end) is settled without
  // waiting.
  bool PullReady() {
    pulled_.reset();
    if (call_ == nullptr) return true;
    return Settle();
  }
  // Not ready: waits for the next item; false when it came meanwhile.
  bool PullSuspend(std::coroutine_handle<> awaiting) {
    for (;;) {
      waiting_.emplace(call_->gather(), call_->errors(), deadline_, call_->stop_token());
      if (waiting_->await_suspend(awaiting)) return true;
      if (Taken() || Settle()) return false;
    }
  }
  std::optional<Arrival> PullResume() {
    if (waiting_ && !Taken()) (void)Settle();  // after the end nothing waits
    return std::move(pulled_);
  }

  void Stop() noexcept {
    if (call_ != nullptr) cursor_->EndEarly(PrebuiltFailures::Get().cancelled, CallEnd::kStopped);
  }

  // Ends the call if it is still going, drops what is left to pull, and
  // waits a little for the cancelled evaluators to let go, so that as a rule
  // none of the caller's code is left to run; their outcomes are dropped.
  coro::Task<void> Close() {
    if (call_ == nullptr) co_return;
    cursor_->EndEarly(PrebuiltFailures::Get().cancelled, CallEnd::kStopped);
    while (run_next_ < run_size_) (void)cursor_->TakenBeforeTheEnd(std::move(*run_[run_next_++]));
    for (std::optional<Arrival> dropped; cursor_->Poll(dropped) == Cursor::Step::kArrival;) dropped.reset();
    if (cursor_->ended_early()) {
      // The late outcomes are dropped as they come, what is there in runs.
      const auto now = std::chrono::steady_clock::now();
      const auto grace_end = unwind_grace_ < std::chrono::steady_clock::time_point::max() - now
                                 ? now + unwind_grace_
                                 : std::chrono::steady_clock::time_point::max();
      for (std::size_t late = cursor_->late(); late > 0;) {
        const std::size_t got =
            coro::TryTakeEither(call_->gather(), call_->errors(), std::span(run_).first(std::min(run_.size(), late)));
        for (std::size_t i = 0; i < got; ++i) run_[i].reset();
        late -= got;
        if (got != 0 || late == 0) continue;
        auto taken = co_await coro::TakeEitherUntil(call_->gather(), call_->errors(), grace_end, std::stop_token());
        if (!taken.taken()) break;
        --late;
      }
    }
    LetGo();
  }

 private:
  using Cursor = GatherCursor<CoCall>;
  using Waiting = coro::detail::TakeEitherUntilAwaiter<From<Value>, From<Failure>>;
  using Item = ReportBuilder::Item;

  // Polls the cursor: true when an arrival or the end is settled, false when
  // the pull must wait for an item.
  //
  // What has arrived is taken in runs, each item as one pass would take it,
  // so that the queues' locks are taken once a run; the items of a run are
  // handed out one by one, and those still in hand when the call ends are
  // among the ones queued at the end.
  bool Settle() {
    for (;;) {
      if (run_next_ < run_size_) {
        Item& item = *run_[run_next_++];
        pulled_ = cursor_->ended() ? cursor_->TakenBeforeTheEnd(std::move(item)) : cursor_->Accept(std::move(item));
        return true;
      }
      if (cursor_->Poll(pulled_) != Cursor::Step::kWait) return true;
      run_next_ = 0;
      run_size_ = coro::TryTakeEither(call_->gather(), call_->errors(), std::span(run_).first(run_.size()));
      if (run_size_ == 0) return false;
    }
  }
  // The wait's outcome: true when it took an item (now pulled); otherwise
  // the call has ended early, and Settle yields the rest.
  bool Taken() {
    auto result = waiting_->await_resume();
    waiting_.reset();
    if (result.taken()) {
      pulled_ = cursor_->Accept(std::move(*result.item));
      return true;
    }
    const PrebuiltFailures& failures = PrebuiltFailures::Get();
    const bool stopped = call_->stop_token().stop_requested();
    cursor_->EndEarly(stopped ? failures.cancelled : failures.deadline_exceeded,
                      stopped ? CallEnd::kStopped : CallEnd::kDeadline);
    return false;
  }

  void LetGo() noexcept {
    on_caller_stop_.reset();  // both point at the call
    on_chain_stop_.reset();
    cursor_.reset();
    std::exchange(call_, nullptr)->Release();
  }

  std::optional<CallOptions> owned_options_;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::nanoseconds unwind_grace_ = kDefaultUnwindGrace;
  std::size_t size_ = 0;
  CoCall* call_ = nullptr;
  std::optional<Cursor> cursor_;
  std::optional<std::stop_callback<StopCall>> on_caller_stop_;
  std::optional<std::stop_callback<StopCall>> on_chain_stop_;
  std::optional<Waiting> waiting_;
  std::optional<Arrival> pulled_;
  std::array<std::optional<Item>, kGatherRun> run_;
  std::size_t run_next_ = 0;
  std::size_t run_size_ = 0;
};

// co_await gathering.Pull(): the next arrival.
struct Pull {
  CoGathering& gathering;
  bool await_ready() { return gathering.PullReady(); }
  bool await_suspend(std::coroutine_handle<> awaiting) { return gathering.PullSuspend(awaiting); }
  std::optional<Arrival> await_resume() { return gathering.PullResume(); }
};

}  // namespace internal
}  // namespace gather
}  // namespace fanout
