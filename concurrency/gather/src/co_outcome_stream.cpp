#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "arrival_source.hpp"
#include "co_gathering.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/gather/outcome_stream.hpp"

namespace fanout {
inline namespace gather {

namespace {

// Pulls the next arrival, waiting for it, and then those that are settled
// without waiting, up to `out.size()`; a none among them is the end. An
// exception from the first pull propagates; one from a later pull ends the
// run and is kept in `thrown`, for after the arrivals before it.
coro::Task<std::size_t> PullRun(internal::CoGathering& gathering, std::span<std::optional<Arrival>> out,
                                std::exception_ptr& thrown) {
  out[0] = co_await internal::Pull{gathering};
  std::size_t got = 1;
  try {
    // A pull that would wait is left before it waits, with nothing to undo.
    while (out[got - 1] && got < out.size() && gathering.PullReady()) out[got++] = gathering.PullResume();
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return got;
}

// A blocking stream over a coroutine call on the shared runtime: a step
// that finds nothing pulled blocks this thread until the call's coroutine
// has taken the next arrival, and brings back with it what else has
// arrived, so that a stream that keeps up costs one hand-over a run rather
// than one an arrival.
class BlockingCoGathering final : public internal::ArrivalSource {
 public:
  explicit BlockingCoGathering(std::unique_ptr<internal::CoGathering> gathering) noexcept
      : gathering_(std::move(gathering)) {}
  ~BlockingCoGathering() override {
    try {
      coro::Runtime::Shared().BlockOn(gathering_->Close(), false);
    } catch (...) {
      // No memory for the wait: the call still ends, as the gathering goes.
    }
  }
  std::optional<Arrival> Next() override {
    if (next_ == size_) {
      if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
      if (ended_) return std::nullopt;
      next_ = 0;
      size_ = 0;
      size_ = coro::Runtime::Shared().BlockOn(PullRun(*gathering_, pulled_, thrown_), false);
    }
    std::optional<Arrival> arrival = std::move(pulled_[next_++]);
    if (!arrival) ended_ = true;
    return arrival;
  }
  void Stop() noexcept override { gathering_->Stop(); }

 private:
  std::unique_ptr<internal::CoGathering> gathering_;
  std::array<std::optional<Arrival>, internal::kGatherRun> pulled_;
  std::size_t next_ = 0;
  std::size_t size_ = 0;
  std::exception_ptr thrown_;
  bool ended_ = false;
};

// Starts the call on a worker, where it finds its runtime.
coro::Task<std::unique_ptr<internal::CoGathering>> StartGathering(const Value& data,
                                                                  const std::vector<CoEvaluator>& evaluators,
                                                                  CallOptions options) {
  co_return std::make_unique<internal::CoGathering>(data, &evaluators, std::vector<CoEvaluator>(), nullptr,
                                                    std::move(options));
}

}  // namespace

OutcomeStream StreamOutcomes(const Value& data, const std::vector<CoEvaluator>& evaluators, CallOptions options) {
  if (coro::Runtime::Current() != nullptr) {
    throw std::logic_error("StreamOutcomes would block a coroutine worker; use CoOutcomeStream instead");
  }
  auto source = std::make_unique<BlockingCoGathering>(
      coro::Runtime::Shared().BlockOn(StartGathering(data, evaluators, std::move(options)), false));
  return OutcomeStream(std::move(source), evaluators.size());
}

CoOutcomeStream::CoOutcomeStream(Value data, std::vector<CoEvaluator> evaluators, CallOptions options)
    : gathering_(std::make_unique<internal::CoGathering>(std::move(data), nullptr, std::move(evaluators), nullptr,
                                                         std::move(options))),
      size_(gathering_->size()) {}
CoOutcomeStream::CoOutcomeStream(CoOutcomeStream&&) noexcept = default;
CoOutcomeStream& CoOutcomeStream::operator=(CoOutcomeStream&&) noexcept = default;
CoOutcomeStream::~CoOutcomeStream() = default;

bool CoOutcomeStream::NextAwaiter::await_ready() {
  return gathering_ == nullptr || gathering_->PullReady();
}
bool CoOutcomeStream::NextAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  return gathering_->PullSuspend(awaiting);
}
std::optional<Arrival> CoOutcomeStream::NextAwaiter::await_resume() {
  if (gathering_ == nullptr) return std::nullopt;
  return gathering_->PullResume();
}

CoOutcomeStream::NextAwaiter CoOutcomeStream::Next() noexcept {
  return NextAwaiter(gathering_.get());
}

void CoOutcomeStream::Stop() noexcept {
  if (gathering_ != nullptr) gathering_->Stop();
}

coro::Task<void> CoOutcomeStream::Close() {
  if (gathering_ == nullptr) return []() -> coro::Task<void> { co_return; }();
  return gathering_->Close();
}

}  // namespace gather
}  // namespace fanout
