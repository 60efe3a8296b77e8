#pragma once

// Outcomes as they arrive: a fan-out call whose caller pulls one arrival
// (index and outcome) at a time, in the order the call takes them, instead
// of waiting for the whole report.
//
// A stream starts every evaluator when it is made, exactly as the call with
// the same options does (DivideAndConquer, CoDivideAndConquer), and yields
// exactly N arrivals unless its caller stops early: the outcomes in the order
// taken (one per pass, by the fair coin when both queues hold one), and, once
// the call has ended early (the deadline, a stop request, the policy), those
// queued at the end, then one failure for each evaluator that had not
// delivered (kDeadlineExceeded or kCancelled), in list order. The options'
// policy applies as in the call.
//
//   OutcomeStream      a plain thread iterates it (range-for, or Next());
//                      each step blocks without polling until the next
//                      arrival; thread-pool or coroutine evaluators.
//   CoOutcomeStream    a coroutine awaits co_await Next(); coroutine
//                      evaluators, on the runtime of the coroutine that
//                      makes it.
//
// Stopping early: Stop() ends the call at once (the evaluators still pending
// are cancelled; what is left to pull are the arrivals the end leaves), and
// destroying a stream that is not done does the same and drops what is
// left. Then, as after a call that ended early, evaluators that no task has
// begun are never begun (their copies are destroyed before Stop or the
// destructor returns). For OutcomeStream the destructor also waits briefly
// for cancelled coroutine evaluators to unwind, so that as a rule none of
// the caller's code runs once it is gone, except what a blocking evaluator
// still runs on its own thread (as documented for deadlines). A coroutine
// cannot wait in a destructor: co_await CoOutcomeStream::Close() does that
// wait before the stream goes; a CoOutcomeStream destroyed without it lets
// its cancelled evaluators unwind on their workers just after.
// CoWithOutcomeStream is the form that closes it however the code that
// pulls ends, a throw included.
//
// Example: show answers as they come, and stop at the first good one.
//
//   fanout::OutcomeStream stream = fanout::StreamOutcomes(query, backends);
//   for (fanout::Arrival& arrival : stream) {
//     Show(names[arrival.index], arrival.outcome);
//     if (arrival.succeeded()) break;  // the others are cancelled
//   }
//
//   fanout::CoOutcomeStream stream(query, backends);
//   while (std::optional<fanout::Arrival> arrival = co_await stream.Next()) Show(*arrival);
//
// Peers: asyncio's as_completed, Tokio's JoinSet::join_next, the futures
// crate's FuturesUnordered; dropping the stream cancels the rest, as
// dropping a folly unordered generator does.
//
// Threading: a stream is used by one thread (or one coroutine) at a time;
// it may be moved. Memory ordering: what an evaluator wrote before returning
// is visible once its arrival is pulled. Failures: making a stream allocates
// what the call does, and throws std::bad_alloc (nothing runs) as it does;
// after that pulling allocates nothing, and Next throws only what the
// policy's predicate throws (the call has then ended, as on a stop).

#include <coroutine>
#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "fanout/coro/task.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"
#include "fanout/gather/export.hpp"
#include "fanout/gather/outcome.hpp"
#include "fanout/tasks/task_starter.hpp"
#include "fanout/value/value.hpp"

namespace fanout {
inline namespace gather {

namespace internal {
class ArrivalSource;
class CoGathering;
}  // namespace internal

class FANOUT_GATHER_EXPORT OutcomeStream {
 public:
  OutcomeStream(OutcomeStream&&) noexcept;
  OutcomeStream& operator=(OutcomeStream&&) noexcept;
  ~OutcomeStream();

  // The next arrival, waiting for it; none once all N have been pulled (or,
  // after Stop, all the end leaves).
  std::optional<Arrival> Next();
  // Ends the call now, as a stop request does.
  void Stop() noexcept;
  // How many evaluators the call has.
  std::size_t size() const noexcept { return size_; }

  // An input range over the arrivals: each step pulls the next.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Arrival;
    using difference_type = std::ptrdiff_t;
    using pointer = Arrival*;
    using reference = Arrival&;

    iterator() noexcept = default;
    Arrival& operator*() const noexcept { return *stream_->current_; }
    Arrival* operator->() const noexcept { return &*stream_->current_; }
    iterator& operator++() {
      stream_->current_ = stream_->Next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return it.at_end(); }

   private:
    friend class OutcomeStream;
    explicit iterator(OutcomeStream* stream) noexcept : stream_(stream) {}
    bool at_end() const noexcept { return stream_ == nullptr || !stream_->current_; }
    OutcomeStream* stream_ = nullptr;
  };
  // Pulls the first arrival.
  iterator begin() {
    current_ = Next();
    return iterator(this);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

  // For the library's own factories.
  OutcomeStream(std::unique_ptr<internal::ArrivalSource> source, std::size_t size) noexcept;

 private:
  std::unique_ptr<internal::ArrivalSource> source_;
  std::size_t size_ = 0;
  std::optional<Arrival> current_;
};

// A stream over thread-pool evaluators, run as DivideAndConquer with
// `options` runs them (on `starter`, or the process-wide thread pool).
[[nodiscard]] FANOUT_GATHER_EXPORT OutcomeStream StreamOutcomes(const Value& data,
                                                                const std::vector<Evaluator>& evaluators,
                                                                CallOptions options, tasks::TaskStarter& starter);
[[nodiscard]] FANOUT_GATHER_EXPORT OutcomeStream StreamOutcomes(const Value& data,
                                                                const std::vector<Evaluator>& evaluators,
                                                                CallOptions options = {});
// A stream over coroutine evaluators, from a plain thread, on
// coro::Runtime::Shared(). Throws std::logic_error on a worker of a
// coroutine runtime (use CoOutcomeStream there), and std::system_error when
// the runtime has no worker and none can be started (nothing runs).
[[nodiscard]] FANOUT_GATHER_EXPORT OutcomeStream StreamOutcomes(const Value& data,
                                                                const std::vector<CoEvaluator>& evaluators,
                                                                CallOptions options = {});

// A stream over coroutine evaluators for a coroutine. Made inside a
// coroutine evaluator of another fan-out (or under coro::WithStopToken), it
// ends, as cancelled, when that chain is stopped, as a nested call does.
class FANOUT_GATHER_EXPORT CoOutcomeStream {
 public:
  CoOutcomeStream(Value data, std::vector<CoEvaluator> evaluators, CallOptions options = {});
  CoOutcomeStream(CoOutcomeStream&&) noexcept;
  CoOutcomeStream& operator=(CoOutcomeStream&&) noexcept;
  ~CoOutcomeStream();

  // What co_await Next() awaits. An arrival that is there is pulled without
  // suspending and without allocating.
  class NextAwaiter {
   public:
    FANOUT_GATHER_EXPORT bool await_ready();
    FANOUT_GATHER_EXPORT bool await_suspend(std::coroutine_handle<> awaiting);
    FANOUT_GATHER_EXPORT std::optional<Arrival> await_resume();

   private:
    friend class CoOutcomeStream;
    explicit NextAwaiter(internal::CoGathering* gathering) noexcept : gathering_(gathering) {}
    internal::CoGathering* gathering_;
  };

  // co_await Next(): the next arrival; none once all have been pulled. One
  // Next at a time.
  NextAwaiter Next() noexcept;
  // Ends the call now, as a stop request does.
  void Stop() noexcept;
  // co_await Close(): ends the call if it is still going, drops what is left
  // to pull, and waits, briefly (CallOptions::unwind_grace, as the call does), for
  // the cancelled evaluators to unwind. The stream is done afterwards.
  coro::Task<void> Close();
  std::size_t size() const noexcept { return size_; }

 private:
  std::unique_ptr<internal::CoGathering> gathering_;
  std::size_t size_ = 0;
};

namespace internal {
template <typename T>
struct TaskValue;
template <typename T>
struct TaskValue<coro::Task<T>> {
  using type = T;
};
}  // namespace internal

// A stream that cannot be left unclosed: makes a CoOutcomeStream of these
// evaluators, runs co_await body(stream), then closes the stream however
// the body ended, and gives what it returned or, after the close, throws
// what it threw. A coroutine cannot co_await in a catch block, so this is
// the form to use where anything between the pulls may throw (Next itself,
// when the policy's predicate throws).
//
//   co_await fanout::CoWithOutcomeStream(query, backends, {},
//                                        [&](fanout::CoOutcomeStream& stream) -> fanout::coro::Task<void> {
//     while (std::optional<fanout::Arrival> arrival = co_await stream.Next()) Show(*arrival);  // may throw
//   });
//
// `body` is a callable taking CoOutcomeStream& and returning a coro::Task;
// it is kept in the returned task's frame while it runs.
template <typename Body>
auto CoWithOutcomeStream(Value data, std::vector<CoEvaluator> evaluators, CallOptions options, Body body)
    -> coro::Task<typename internal::TaskValue<std::invoke_result_t<Body&, CoOutcomeStream&>>::type> {
  using Result = typename internal::TaskValue<std::invoke_result_t<Body&, CoOutcomeStream&>>::type;
  CoOutcomeStream stream(std::move(data), std::move(evaluators), std::move(options));
  std::exception_ptr thrown;
  if constexpr (std::is_void_v<Result>) {
    try {
      co_await body(stream);
    } catch (...) {
      thrown = std::current_exception();
    }
    co_await stream.Close();
    if (thrown) std::rethrow_exception(thrown);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(co_await body(stream));
    } catch (...) {
      thrown = std::current_exception();
    }
    co_await stream.Close();
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*result);
  }
}

}  // namespace gather
}  // namespace fanout
