#pragma once

// Choosing among equivalent replicas by the power of two choices: of two
// replicas drawn at random, the one with fewer calls in flight, then the one
// with the lower recent latency. Two random draws are enough to steer load
// away from a replica that is slow or busy, without the herd that always
// picking the best one makes when many callers see the same figures.
//
//   health::ReplicaSet replicas(3);            // or (group, {east, west, north})
//   std::vector<std::size_t> order = replicas.Order();
//   replicas.Began(order[0]);
//   ...call replica order[0]...
//   replicas.Ended(order[0], took, succeeded);
//
// Hedging takes it (HedgeOptions::replica_set) to order its replicas and
// counts their calls into it.
//
// Recent latency: a moving average, each sample weighing 1/8; a failed call
// counts as `failure_latency` (1 s by default), so that a replica that fails
// fast does not look fast. Zero until the first sample, so that a replica
// never tried is tried soon. With a health group, a replica its back-end
// set aside is ranked after every healthy one.
//
// Lifecycle: a fixed number of replicas; the set must outlive the calls that
// use it, and the health group its set. Threading: any threads at once,
// without a lock (each figure is an atomic; a choice may see figures a
// moment old). Failures: constructing and Order allocate (std::bad_alloc);
// nothing else throws.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fanout/health/export.hpp"
#include "fanout/health/health_group.hpp"

namespace fanout::health {

struct ReplicaSetOptions {
  std::chrono::nanoseconds failure_latency = std::chrono::seconds(1);
  // The random draws' seed; 0 takes one from tasks::RandomBits.
  std::uint64_t seed = 0;
};

class FANOUT_HEALTH_EXPORT ReplicaSet {
 public:
  explicit ReplicaSet(std::size_t replicas, ReplicaSetOptions options = {});
  // Replica i is back-end backends[i] of `health`.
  ReplicaSet(const HealthGroup& health, std::vector<std::size_t> backends, ReplicaSetOptions options = {});

  std::size_t size() const noexcept { return size_; }

  // Every replica once, in the order to try them: each next one, of two
  // drawn at random from the healthy ones not yet placed, the one with fewer
  // calls in flight, then with the lower recent latency (the last one alone);
  // then those set aside, in list order.
  std::vector<std::size_t> Order() const;

  // Around each call of a replica: Began before it, Ended after, with how
  // long it took and whether it answered. A call cancelled before it could
  // answer ends with no sample: Abandoned.
  void Began(std::size_t replica) noexcept;
  void Ended(std::size_t replica, std::chrono::nanoseconds took, bool succeeded) noexcept;
  void Abandoned(std::size_t replica) noexcept;

  std::uint32_t in_flight(std::size_t replica) const noexcept;
  std::chrono::nanoseconds recent_latency(std::size_t replica) const noexcept;

 private:
  struct Replica {
    std::atomic<std::uint32_t> in_flight{0};
    std::atomic<std::int64_t> recent_ns{0};  // 0: no sample yet
  };
  bool Healthy(std::size_t replica) const noexcept;
  bool Better(std::size_t a, std::size_t b) const noexcept;
  std::uint64_t Draw() const noexcept;

  std::size_t size_;
  std::unique_ptr<Replica[]> replicas_;
  const HealthGroup* health_ = nullptr;
  std::vector<std::size_t> backends_;
  ReplicaSetOptions options_;
  mutable std::atomic<std::uint64_t> draws_;
};

}  // namespace fanout::health
