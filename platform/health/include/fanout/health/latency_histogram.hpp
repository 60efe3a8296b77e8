#pragma once

// A fixed-memory latency histogram: log-linear buckets, 64 to each power of
// two, so that a percentile read from it is within 1 % of the true value
// (it reports the middle of its bucket), from 1 ns up to about 18 minutes
// (longer latencies count as that). And a registry that keeps one per
// back-end.
//
// Lifecycle: a histogram holds 16 stripes of 18 KiB of counters (each thread
// records into one of them, so that threads recording at once seldom share
// a cache line) and never allocates; a registry's histograms live as long
// as the registry, at stable addresses. Threading: Record may be called
// from any threads at once, without a lock (two relaxed atomic increments);
// count and Percentile may be read meanwhile and then see some of the
// concurrent samples.
// Registry::For may be called from any threads at once (it takes a lock).
// Failures: none but std::bad_alloc from Registry::For.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fanout/health/export.hpp"

namespace fanout::health {

class FANOUT_HEALTH_EXPORT LatencyHistogram {
 public:
  LatencyHistogram() noexcept = default;
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  // Counts one sample; a negative or zero latency counts as 1 ns.
  void Record(std::chrono::nanoseconds latency) noexcept;

  // How many samples have been recorded.
  std::uint64_t count() const noexcept;

  // The latency that `fraction` (0 to 1) of the samples do not exceed: 0.5
  // the median, 0.95 the 95th percentile. Zero without samples. It reads
  // every counter (some tens of microseconds); count() reads 16.
  std::chrono::nanoseconds Percentile(double fraction) const noexcept;

  // For the tests: the bucket a latency falls in, and that bucket's bounds.
  static constexpr std::size_t kSubBuckets = 64;
  static constexpr std::size_t kBuckets = kSubBuckets + (40 - 6) * kSubBuckets + kSubBuckets;
  static constexpr std::size_t kStripes = 16;
  static std::size_t BucketOf(std::int64_t nanoseconds) noexcept;
  static std::int64_t BucketLow(std::size_t bucket) noexcept;
  static std::int64_t BucketHigh(std::size_t bucket) noexcept;  // one past

 private:
  // The bucket's count is the sum over the stripes.
  std::uint64_t CountOf(std::size_t bucket) const noexcept;
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> total{0};  // of this stripe's counts, for count()
    std::array<std::atomic<std::uint64_t>, kBuckets> counts{};
  };
  std::array<Stripe, kStripes> stripes_{};
};

// One histogram per back-end name.
class FANOUT_HEALTH_EXPORT LatencyRegistry {
 public:
  // The histogram of `backend`, made on first use.
  LatencyHistogram& For(std::string_view backend);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<LatencyHistogram>, std::less<>> histograms_;
};

}  // namespace fanout::health
