#pragma once

// A fixed-memory latency histogram: log-linear buckets, 64 to each power of
// two, so that a percentile read from it is within 1 % of the true value
// (it reports the middle of its bucket), from 1 ns up to about 18 minutes
// (longer latencies count as that). And a registry that keeps one per
// back-end.
//
// Lifecycle: a histogram holds about 18 KiB of counters and never
// allocates; a registry's histograms live as long as the registry, at
// stable addresses. Threading: Record may be called from any threads at
// once, without a lock (one relaxed atomic increment); count and Percentile
// may be read meanwhile and then see some of the concurrent samples.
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
  // the median, 0.95 the 95th percentile. Zero without samples.
  std::chrono::nanoseconds Percentile(double fraction) const noexcept;

  // For the tests: the bucket a latency falls in, and that bucket's bounds.
  static constexpr std::size_t kSubBuckets = 64;
  static constexpr std::size_t kBuckets = kSubBuckets + (40 - 6) * kSubBuckets + kSubBuckets;
  static std::size_t BucketOf(std::int64_t nanoseconds) noexcept;
  static std::int64_t BucketLow(std::size_t bucket) noexcept;
  static std::int64_t BucketHigh(std::size_t bucket) noexcept;  // one past

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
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
