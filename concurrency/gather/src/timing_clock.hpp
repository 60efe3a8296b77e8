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

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace fanout::gather::internal {

// Whether timings read the time-stamp counter: decided once per process,
// the first time a call with timings asks.
bool TimingsReadTheCounter() noexcept;

class TimingClock {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Starts the clock of one call.
  TimingClock() noexcept
      : counter_(TimingsReadTheCounter()), start_ticks_(Now()), start_(std::chrono::steady_clock::now()) {}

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
    const std::int64_t end_ticks = Now();
    const Time end = std::chrono::steady_clock::now();
    converter.start_ticks_ = start_ticks_;
    converter.start_ = start_;
    // Between the two pairs, the counter runs at a constant rate: a reading
    // maps by the line through them, off by no more than the time between
    // the two reads of a pair.
    const double ticks = static_cast<double>(end_ticks - start_ticks_);
    const double nanoseconds = std::chrono::duration<double, std::nano>(end - start_).count();
    converter.nanoseconds_per_tick_ = ticks > 0 ? nanoseconds / ticks : 0.0;
    return converter;
  }

 private:
  bool counter_;
  std::int64_t start_ticks_;
  Time start_;
};

}  // namespace fanout::gather::internal
