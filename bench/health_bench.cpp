// What recording a latency costs: one thread alone, and every processor at
// once into the same histogram.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "fanout/health/latency_histogram.hpp"

namespace {

fanout::health::LatencyHistogram shared_histogram;

void BM_HistogramRecord(benchmark::State& state) {
  // Latencies spread over a few hundred buckets, as a back-end's are.
  std::int64_t latency = 1'000'000 + state.thread_index() * 7919;
  for (auto _ : state) {
    shared_histogram.Record(std::chrono::nanoseconds(latency));
    latency = latency * 1103515245 % 50'000'000 + 1'000'000;
  }
}
BENCHMARK(BM_HistogramRecord)->Threads(1)->ThreadPerCpu()->UseRealTime();

}  // namespace
