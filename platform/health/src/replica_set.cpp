/*
 * Ranks replicas for a call by drawing two at random and taking the better, again and again, so
 * load spreads without every caller rushing to the same best one. The figures behind the choice
 * are each replica's calls in flight and a moving average of its latency, both atomics that
 * callers feed: Began when a call starts, then either Ended or Abandoned, once, when it is over.
 * Order only reads them, so it ranks by figures that may change while it runs.
 */
#include "fanout/health/replica_set.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "fanout/tasks/random_bits.hpp"

namespace fanout::health {

namespace {

// Where the counter the draws advance starts.
std::uint64_t SeedOf(const ReplicaSetOptions& options) noexcept {
  return options.seed != 0 ? options.seed : tasks::RandomBits();
}

constexpr std::int64_t kNoSample = 0;

}  // namespace

ReplicaSet::ReplicaSet(std::size_t replicas, ReplicaSetOptions options)
    : size_(replicas), replicas_(std::make_unique<Replica[]>(replicas)), options_(options), draws_(SeedOf(options)) {}

// Replica i of this set is back-end backends[i] of the group. The group is kept by pointer, not
// copied, so it must outlive the set.
ReplicaSet::ReplicaSet(const HealthGroup& health, std::vector<std::size_t> backends, ReplicaSetOptions options)
    : ReplicaSet(backends.size(), options) {
  const std::size_t known = health.size();
  for (const std::size_t backend : backends) {
    if (backend >= known) throw std::invalid_argument("ReplicaSet: a back-end the health group does not have");
  }
  health_ = &health;
  backends_ = std::move(backends);
}

// A draw is one atomic add to a counter, mixed: no lock.
std::uint64_t ReplicaSet::Draw() const noexcept {
  return tasks::Mix64(draws_.fetch_add(tasks::kMixStep, std::memory_order_relaxed));
}

bool ReplicaSet::Healthy(std::size_t replica) const noexcept {
  // The null test comes first because a set made from a plain count leaves backends_ empty.
  return health_ == nullptr || !health_->set_aside(backends_[replica]);
}

// Fewer calls in flight, then the lower recent latency (none yet counts as
// the lowest).
bool ReplicaSet::Better(std::size_t a, std::size_t b) const noexcept {
  const std::uint32_t busy_a = in_flight(a);
  const std::uint32_t busy_b = in_flight(b);
  if (busy_a != busy_b) return busy_a < busy_b;
  // Replicas still tied go to `a`, which is itself a random pick, so ties favour no position.
  return recent_latency(a) <= recent_latency(b);
}

std::vector<std::size_t> ReplicaSet::Order() const {
  std::vector<std::size_t> healthy;
  std::vector<std::size_t> set_aside;
  healthy.reserve(size_);
  // Health is asked once per replica, so one whose state changes meanwhile still lands in exactly
  // one list.
  for (std::size_t i = 0; i < size_; ++i) (Healthy(i) ? healthy : set_aside).push_back(i);
  std::vector<std::size_t> order;
  order.reserve(size_);
  while (healthy.size() > 1) {
    const std::uint64_t draw = Draw();
    const std::size_t left = healthy.size();
    // Two different positions: the second is drawn from the others.
    const std::size_t a = static_cast<std::size_t>(draw % left);
    // The step from a is 1 to left - 1, so it never wraps back onto a. With left = 4, a = 2 and an
    // upper half giving 2, b is (2 + 1 + 2) % 4 = 1. The loop condition keeps left - 1 above zero.
    const std::size_t b = (a + 1 + static_cast<std::size_t>((draw >> 32) % (left - 1))) % left;
    const std::size_t chosen = Better(healthy[a], healthy[b]) ? a : b;
    order.push_back(healthy[chosen]);
    healthy.erase(healthy.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
  order.insert(order.end(), healthy.begin(), healthy.end());
  // Replicas set aside are still offered, as a last resort, so the order holds all of them even
  // when none is healthy.
  order.insert(order.end(), set_aside.begin(), set_aside.end());
  return order;
}

void ReplicaSet::Began(std::size_t replica) noexcept {
  replicas_[replica].in_flight.fetch_add(1, std::memory_order_relaxed);
}

void ReplicaSet::Ended(std::size_t replica, std::chrono::nanoseconds took, bool succeeded) noexcept {
  Replica& r = replicas_[replica];
  // A sample is at least 1, since a stored 0 would read as never tried.
  const std::int64_t sample = std::max<std::int64_t>(succeeded ? took.count() : options_.failure_latency.count(), 1);
  std::int64_t recent = r.recent_ns.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t next = recent == kNoSample ? sample : recent + (sample - recent) / 8;
    // A failed exchange reloads `recent`, so the average is worked out afresh and no other
    // thread's sample is lost. An average of 100 ms and a sample of 900 ms give 100 + 800 / 8 =
    // 200 ms.
    if (r.recent_ns.compare_exchange_weak(recent, std::max<std::int64_t>(next, 1), std::memory_order_relaxed)) break;
  }
  r.in_flight.fetch_sub(1, std::memory_order_relaxed);
}

void ReplicaSet::Abandoned(std::size_t replica) noexcept {
  replicas_[replica].in_flight.fetch_sub(1, std::memory_order_relaxed);
}

std::uint32_t ReplicaSet::in_flight(std::size_t replica) const noexcept {
  return replicas_[replica].in_flight.load(std::memory_order_relaxed);
}

std::chrono::nanoseconds ReplicaSet::recent_latency(std::size_t replica) const noexcept {
  return std::chrono::nanoseconds(replicas_[replica].recent_ns.load(std::memory_order_relaxed));
}

}  // namespace fanout::health
