#pragma once

// The gathering of a call that may end early, one arrival at a time.

#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "fanout/gather/outcome.hpp"
#include "fanout/tasks/detail/checks.hpp"
#include "indexed_outcome.hpp"
#include "policy_check.hpp"
#include "prebuilt_failures.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

// The gathering of a call that may end early, one arrival at a time, for a
// loop or a stream; the path does the waiting. Exactly N arrivals in all:
// the outcomes taken, in the order taken, and once the call has ended early
// (EndEarly: a deadline, a stop, the policy), those that were queued at the
// end, then one failure for each evaluator that had not delivered, in list
// order. Late outcomes stay in the queues and are never yielded. Nothing
// here allocates after construction; the state machine's steps are checked
// in debug builds.
template <typename Call>
class GatherCursor {
 public:
  using Item = std::variant<From<Value>, From<Failure>>;
  enum class Step { kWait, kArrival, kEnd };

  GatherCursor(Call& call, const CallOptions* options) : call_(call), policy_(options), delivered_(call.size()) {}

  // What comes next without waiting: kArrival (in `out`); kWait, when the
  // path must wait for the next item and hand it to Accept (or call EndEarly
  // when the wait gives up); or kEnd, after N arrivals. A put that has its
  // place in a queue but has not moved its item in yet (so the queue says
  // empty in front of the items behind it) is waited for by yielding: such
  // a put never blocks and is over at once unless its thread is held up, so
  // for at most kMostWaitForPuts.
  Step Poll(std::optional<Arrival>& out) noexcept {
    switch (phase_) {
      case Phase::kTaking:
        if (taken_ < call_.size()) return Step::kWait;
        phase_ = Phase::kDone;
        return Step::kEnd;
      case Phase::kDraining:
        if (TakeCounted(call_.gather(), queued_results_, out) || TakeCounted(call_.errors(), queued_failures_, out)) {
          return Step::kArrival;
        }
        phase_ = Phase::kCutShort;
        [[fallthrough]];
      case Phase::kCutShort:
        while (cursor_ < delivered_.size() && delivered_[cursor_]) ++cursor_;
        if (cursor_ < delivered_.size()) {
          out.emplace(Arrival{cursor_++, Outcome{Value(), cut_short_}});
          return Step::kArrival;
        }
        phase_ = Phase::kDone;
        return Step::kEnd;
      case Phase::kDone: break;
    }
    return Step::kEnd;
  }

  // The item the path waited for. When the policy ends the call after it,
  // the call is ended (as cancelled) before it is returned; when the policy
  // throws, the call is ended and the exception propagates.
  Arrival Accept(Item&& item) {
    FANOUT_CHECK(phase_ == Phase::kTaking && taken_ < call_.size());
    ++taken_;
    Arrival arrival = Received(std::move(item));
    bool ends = false;
    try {
      ends = policy_.EndsAfter(arrival);
    } catch (...) {
      EndEarly(PrebuiltFailures::Get().cancelled, CallEnd::kPolicy);
      throw;
    }
    if (ends && taken_ < call_.size()) EndEarly(PrebuiltFailures::Get().cancelled, policy_.why());
    return arrival;
  }

  // An item taken from a queue before the call ended, handed over after it
  // ended (a path that takes items in runs): yielded as one of those queued
  // at the end. Before the end, use Accept.
  Arrival TakenBeforeTheEnd(Item&& item) noexcept {
    FANOUT_CHECK(phase_ != Phase::kTaking);
    return Received(std::move(item));
  }
  bool ended() const noexcept { return phase_ != Phase::kTaking; }

  // Ends the call now: what the queues hold is still yielded, and every
  // other evaluator that has not delivered as `cut_short`. The running ones
  // are told (the call's stop token); those no task has begun are taken
  // back and their copies destroyed here. Does nothing once ended.
  void EndEarly(const Failure& cut_short, CallEnd why) noexcept {
    if (phase_ != Phase::kTaking || taken_ == call_.size()) return;
    cut_short_ = cut_short;
    why_ = why;
    ended_at_ = std::chrono::steady_clock::now();
    // What is there now counts as delivered before the end; what comes once
    // the stop is requested is late, as is anything an evaluator makes of
    // the stop.
    queued_results_ = call_.gather().size();
    queued_failures_ = call_.errors().size();
    give_up_ = std::chrono::steady_clock::now() + kMostWaitForPuts;
    call_.RequestStop();
    taken_back_ = call_.TakeBack();
    phase_ = Phase::kDraining;
  }

  bool ended_early() const noexcept { return phase_ != Phase::kTaking && cut_short_; }
  // Why the call ended (kEveryOutcome unless it ended early), and when it
  // ended early.
  CallEnd why() const noexcept { return why_; }
  std::optional<std::chrono::steady_clock::time_point> ended_at() const noexcept {
    return ended_early() ? std::optional(ended_at_) : std::nullopt;
  }
  // Once done after ending early: how many evaluators may still deliver,
  // late (neither delivered in time nor taken back).
  std::size_t late() const noexcept { return call_.size() - delivered_count_ - taken_back_; }

  // How long the end waits, at most, for puts under way.
  static constexpr std::chrono::milliseconds kMostWaitForPuts{100};

 private:
  enum class Phase { kTaking, kDraining, kCutShort, kDone };

  Arrival Received(Item&& item) noexcept {
    Arrival arrival;
    if (item.index() == 0) {
      auto& [index, result] = std::get<0>(item);
      arrival.index = index;
      arrival.outcome.result = std::move(result);
    } else {
      auto& [index, failure] = std::get<1>(item);
      arrival.index = index;
      arrival.outcome.failure = std::move(failure);
    }
    FANOUT_CHECK(arrival.index < delivered_.size() && !delivered_[arrival.index]);
    delivered_[arrival.index] = true;
    ++delivered_count_;
    return arrival;
  }

  template <typename Queue>
  bool TakeCounted(Queue& queue, std::size_t& count, std::optional<Arrival>& out) noexcept {
    while (count > 0) {
      if (auto item = queue.TryTake()) {
        --count;
        out.emplace(Received(Item(std::move(*item))));
        return true;
      }
      // A put under way, which is over at once unless its thread is held
      // up (or forked away).
      if (std::chrono::steady_clock::now() >= give_up_) {
        count = 0;
        break;
      }
      std::this_thread::yield();
    }
    return false;
  }

  Call& call_;
  PolicyCheck policy_;
  Phase phase_ = Phase::kTaking;
  std::size_t taken_ = 0;
  std::size_t delivered_count_ = 0;
  std::size_t taken_back_ = 0;
  std::size_t queued_results_ = 0;
  std::size_t queued_failures_ = 0;
  std::size_t cursor_ = 0;
  std::chrono::steady_clock::time_point give_up_{};
  Failure cut_short_;
  CallEnd why_ = CallEnd::kEveryOutcome;
  std::chrono::steady_clock::time_point ended_at_{};
  // Which evaluators have delivered.
  std::vector<bool> delivered_;
};

}  // namespace internal
}  // namespace gather
}  // namespace fanout
