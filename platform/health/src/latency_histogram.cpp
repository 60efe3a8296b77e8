#include "fanout/health/latency_histogram.hpp"

#include <bit>
#include <cmath>

namespace fanout::health {
namespace {

constexpr int kSubBits = 6;       // 64 sub-buckets to each power of two
constexpr int kTopExponent = 40;  // 2^40 ns: about 18 minutes

}  // namespace

// Below 64 ns each nanosecond has a bucket of its own; from there, the
// power of two (its exponent e >= 6) and the next six bits below its top
// bit pick the bucket, which is then 2^(e-6) ns wide: under 1/64 of what
// it holds.
std::size_t LatencyHistogram::BucketOf(std::int64_t nanoseconds) noexcept {
  if (nanoseconds < 1) nanoseconds = 1;
  const auto value = static_cast<std::uint64_t>(nanoseconds);
  if (value < kSubBuckets) return static_cast<std::size_t>(value);
  int exponent = std::bit_width(value) - 1;
  if (exponent > kTopExponent) return kBuckets - 1;
  const std::uint64_t sub = (value >> (exponent - kSubBits)) & (kSubBuckets - 1);
  return kSubBuckets + static_cast<std::size_t>(exponent - kSubBits) * kSubBuckets + static_cast<std::size_t>(sub);
}

std::int64_t LatencyHistogram::BucketLow(std::size_t bucket) noexcept {
  if (bucket < kSubBuckets) return static_cast<std::int64_t>(bucket);
  const std::size_t above = bucket - kSubBuckets;
  const int shift = static_cast<int>(above / kSubBuckets);  // exponent - 6
  const std::uint64_t sub = above % kSubBuckets;
  return static_cast<std::int64_t>((kSubBuckets + sub) << shift);
}

std::int64_t LatencyHistogram::BucketHigh(std::size_t bucket) noexcept {
  if (bucket < kSubBuckets) return static_cast<std::int64_t>(bucket) + 1;
  const int shift = static_cast<int>((bucket - kSubBuckets) / kSubBuckets);
  return BucketLow(bucket) + (std::int64_t{1} << shift);
}

namespace {

// Each thread's stripe, dealt out in turn as threads first record.
std::size_t StripeOfThisThread() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % LatencyHistogram::kStripes;
  return stripe;
}

}  // namespace

void LatencyHistogram::Record(std::chrono::nanoseconds latency) noexcept {
  Stripe& stripe = stripes_[StripeOfThisThread()];
  stripe.counts[BucketOf(latency.count())].fetch_add(1, std::memory_order_relaxed);
  stripe.total.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t LatencyHistogram::CountOf(std::size_t bucket) const noexcept {
  std::uint64_t total = 0;
  for (const Stripe& stripe : stripes_) total += stripe.counts[bucket].load(std::memory_order_relaxed);
  return total;
}

std::uint64_t LatencyHistogram::count() const noexcept {
  std::uint64_t total = 0;
  for (const Stripe& stripe : stripes_) total += stripe.total.load(std::memory_order_relaxed);
  return total;
}

std::chrono::nanoseconds LatencyHistogram::Percentile(double fraction) const noexcept {
  std::array<std::uint64_t, kBuckets> counts;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) total += counts[i] = CountOf(i);
  if (total == 0) return std::chrono::nanoseconds(0);
  if (!(fraction > 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  // The sample of that rank (1-based), as a nearest-rank percentile.
  auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total)));
  if (rank == 0) rank = 1;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += counts[i];
    if (seen >= rank) {
      if (i < kSubBuckets) return std::chrono::nanoseconds(BucketLow(i));  // exact
      return std::chrono::nanoseconds((BucketLow(i) + BucketHigh(i)) / 2);
    }
  }
  return std::chrono::nanoseconds(BucketLow(kBuckets - 1));
}

LatencyHistogram& LatencyRegistry::For(std::string_view backend) {
  std::lock_guard lock(mutex_);
  auto found = histograms_.find(backend);
  if (found == histograms_.end()) {
    found = histograms_.emplace(std::string(backend), std::make_unique<LatencyHistogram>()).first;
  }
  return *found->second;
}

}  // namespace fanout::health
