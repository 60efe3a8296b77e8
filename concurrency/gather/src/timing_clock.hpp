#pragma once

// The clock that timings read on every evaluator's begin and arrival, and
// its conversion to the steady clock.
//
// Where the kernel keeps the steady clock on the processor's time-stamp
// counter (an invariant one, the same on every processor), timings read
// that counter, which costs less than half of a steady clock read, and a
// call converts its readings once, at the end, from two pairs of readings
// of both clocks: one when the call began and one when its timings are
// filled in. Elsewhere the ticks are the steady clock's own.

#include <chrono>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace fanout {
inline namespace gather {
namespace internal {

// Whether timings read the time-stamp counter: decided once per process,
// the first time a call with timings asks.
bool TimingsReadTheCounter() noexcept;

class TimingClock {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Starts the clock of one call.
  TimingClock() noexcept : counter_(TimingsReadTheCounter()) {
    if (counter_) ReadPair(start_ticks_, start_);
  }

  std::int64_t Now() const noexcept {
#if defined(__x86_64__)
    if (counter_) return static_cast<std::int64_t>(__rdtsc());
#endif
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }

  // Converts readings of Now into steady clock times, from the pair of
  // readings made when it was made.
  class Converter {
   public:
    Time operator()(std::int64_t ticks) const noexcept {
      if (!counter_) return Time(std::chrono::steady_clock::duration(ticks));
      const double elapsed = static_cast<double>(ticks - start_ticks_) * nanoseconds_per_tick_;
      return start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double, std::nano>(elapsed));
    }

   private:
    friend class TimingClock;
    bool counter_ = false;
    std::int64_t start_ticks_ = 0;
    Time start_{};
    double nanoseconds_per_tick_ = 0;
  };

  // A converter for the readings made so far and those to come soon.
  Converter Convert() const noexcept {
    Converter converter;
    converter.counter_ = counter_;
    if (!counter_) return converter;
    std::int64_t end_ticks = 0;
    Time end{};
    ReadPair(end_ticks, end);
    converter.start_ticks_ = start_ticks_;
    converter.start_ = start_;
    // Between the two pairs, the counter runs at a constant rate: a reading
    // maps by the line through them.
    const double ticks = static_cast<double>(end_ticks - start_ticks_);
    const double nanoseconds = std::chrono::duration<double, std::nano>(end - start_).count();
    converter.nanoseconds_per_tick_ = ticks > 0 ? nanoseconds / ticks : 0.0;
    return converter;
  }

 private:
  // A reading of the counter and one of the steady clock, taken together:
  // the steady clock is read between two reads of the counter, whose middle
  // it pairs with. A pair is off by no more than half the time between the
  // two counter reads, so one that a preemption spread apart is read again
  // (a few times at most; then the closest is kept).
  void ReadPair(std::int64_t& ticks, Time& time) const noexcept {
    // About 10 us at today's clock rates: far more than the three reads
    // take unless the thread was stopped between them.
    constexpr std::int64_t kCloseEnough = 20'000;
    std::int64_t best_spread = std::numeric_limits<std::int64_t>::max();
    for (int attempt = 0; attempt < 4 && best_spread > kCloseEnough; ++attempt) {
      const std::int64_t before = Now();
      const Time steady = std::chrono::steady_clock::now();
      const std::int64_t after = Now();
      if (after - before < best_spread) {
        best_spread = after - before;
        ticks = before + (after - before) / 2;
        time = steady;
      }
    }
  }

  bool counter_;
  std::int64_t start_ticks_ = 0;
  Time start_{};
};

}  // namespace internal
}  // namespace gather
}  // namespace fanout
