#pragma once

// What --stats reports of each back-end: its attempts (hedges and retries
// each count), how many failed, and their latency.

#include <atomic>
#include <cstdint>
#include <string>

#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/health/latency_histogram.hpp"

namespace subtasks {

struct BackendStats {
  std::atomic<std::uint64_t> attempts{0};  // begun, a cancelled hedge's too
  std::atomic<std::uint64_t> failures{0};
  fanout::health::LatencyHistogram latency;  // one sample each that ended
};

// `evaluator`, counting each of its calls into `stats` (which must outlive
// every call).
fanout::CoEvaluator Counted(fanout::CoEvaluator evaluator, BackendStats& stats);

// "NAME: 3 attempts, 1 failed, latency p50 12.1 ms, p95 80.0 ms, p99 80.0 ms"
std::string StatsLine(const std::string& name, const BackendStats& stats);

}  // namespace subtasks
