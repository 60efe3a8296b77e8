/*
 * Checks the histogram from its bucket arithmetic up to the percentiles read from it, then its
 * counts under concurrent recording, and last the registry that hands out one histogram per name.
 * The percentile tests use samples whose true ranks can be worked out by hand, so the error
 * allowed is that of the bucket width alone.
 */
#include "fanout/health/latency_histogram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace fanout::health {
namespace {

using std::chrono::nanoseconds;

TEST(LatencyHistogramTest, EveryBucketIsWithinOnePercentAndTheyTileTheRange) {
  // The buckets follow one another with no gap, and each is narrow enough
  // that its middle is within 1 % of anything in it.
  for (std::size_t bucket = 1; bucket + 1 < LatencyHistogram::kBuckets; ++bucket) {  // 0 ns counts as 1
    const std::int64_t low = LatencyHistogram::BucketLow(bucket);
    const std::int64_t high = LatencyHistogram::BucketHigh(bucket);
    ASSERT_EQ(high, LatencyHistogram::BucketLow(bucket + 1)) << bucket;
    ASSERT_EQ(LatencyHistogram::BucketOf(low), bucket);
    ASSERT_EQ(LatencyHistogram::BucketOf(high - 1), bucket);
    const double middle = static_cast<double>(low + high) / 2;
    if (bucket >= LatencyHistogram::kSubBuckets) {
      // The error is largest relative to the low end. The bucket from 64 to 65 has its middle at
      // 64.5, and 0.5 / 64 is about 0.78 %. Smaller buckets are left out because Percentile
      // returns their exact value.
      ASSERT_LE((middle - static_cast<double>(low)) / static_cast<double>(low), 0.01) << bucket;
    }
  }
  EXPECT_EQ(LatencyHistogram::BucketOf(0), LatencyHistogram::BucketOf(1));
  EXPECT_EQ(LatencyHistogram::BucketOf(-5), LatencyHistogram::BucketOf(1));
  // Latencies beyond the top power of two, 2^40 ns, all share the last bucket.
  EXPECT_EQ(LatencyHistogram::BucketOf(std::int64_t{1} << 50), LatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogramTest, PercentilesOfAKnownSpreadAreWithinOnePercent) {
  LatencyHistogram histogram;
  EXPECT_EQ(histogram.Percentile(0.5), nanoseconds(0));
  // 1 ms to 100 ms in steps of 1 µs: the true p-th percentile is known.
  std::vector<std::int64_t> samples;
  for (std::int64_t us = 1000; us <= 100'000; ++us) samples.push_back(us * 1000);
  // Arrival order must not matter; the fixed seed keeps a run repeatable.
  std::shuffle(samples.begin(), samples.end(), std::mt19937(7));
  for (const std::int64_t sample : samples) histogram.Record(nanoseconds(sample));
  EXPECT_EQ(histogram.count(), samples.size());
  struct Case {
    double fraction;
    double truth;
  };
  // There are 99,001 samples, so 0.5 asks for rank 49,501, which is 1,000 + 49,500 = 50,500 µs.
  // Fraction 0.0 is raised to rank 1, the smallest sample.
  for (const Case c : {Case{0.5, 50.5e6}, Case{0.9, 90.1e6}, Case{0.95, 95.05e6}, Case{0.99, 99.01e6},
                       Case{0.999, 99.901e6}, Case{1.0, 100e6}, Case{0.0, 1e6}}) {
    const double got = static_cast<double>(histogram.Percentile(c.fraction).count());
    EXPECT_NEAR(got, c.truth, c.truth * 0.01) << c.fraction;
  }
}

TEST(LatencyHistogramTest, SmallLatenciesAreExact) {
  LatencyHistogram histogram;
  for (int ns = 1; ns <= 10; ++ns) histogram.Record(nanoseconds(ns));
  // Rank ceil(0.5 * 10) = 5, and below 64 ns a bucket holds a single value.
  EXPECT_EQ(histogram.Percentile(0.5), nanoseconds(5));
  EXPECT_EQ(histogram.Percentile(1.0), nanoseconds(10));
}

// Many threads at once, no lock: not one sample is lost.
TEST(LatencyHistogramTest, ConcurrentRecordingLosesNothing) {
  LatencyHistogram histogram;
  constexpr int kThreads = 8;
  constexpr int kEach = 50'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&histogram, t] {
      // The values differ by thread only in the last few nanoseconds, so threads often hit the
      // same bucket: 1000 to 1007 ns is one.
      for (int i = 0; i < kEach; ++i) histogram.Record(nanoseconds(1000 + (i % 7) * 100 + t));
    });
  }
  // The counters are relaxed atomics; joining first is what makes the total final.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(histogram.count(), std::uint64_t{kThreads} * kEach);
}

TEST(LatencyRegistryTest, OneHistogramPerBackEndAtAStableAddress) {
  LatencyRegistry registry;
  LatencyHistogram& east = registry.For("east");
  east.Record(nanoseconds(5));
  // Enough new names to make the map grow, which must not move a histogram already handed out.
  for (int i = 0; i < 100; ++i) (void)registry.For("other" + std::to_string(i));
  EXPECT_EQ(&registry.For("east"), &east);
  EXPECT_EQ(registry.For("east").count(), 1u);
  EXPECT_EQ(registry.For("west").count(), 0u);
}

}  // namespace
}  // namespace fanout::health
