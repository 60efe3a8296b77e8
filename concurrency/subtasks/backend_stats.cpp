/*
 * Wraps a back-end's evaluator so that its calls feed shared counters and a latency histogram,
 * then formats those as one line of text. The counters are relaxed atomics, so a line made while
 * calls are running may mix figures from slightly different moments.
 */
#include "backend_stats.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "fanout/gather/resilience.hpp"

namespace subtasks {

fanout::CoEvaluator Counted(fanout::CoEvaluator evaluator, BackendStats& stats) {
  fanout::CoEvaluator timed = fanout::Guarded(std::move(evaluator), {.latency = &stats.latency});
  return [timed = std::move(timed), &stats](const fanout::Value& data) -> fanout::coro::Task<fanout::Outcome> {
    // Counted before the await, so an attempt cancelled midway still shows, whereas a failure
    // counts only once an outcome arrives.
    stats.attempts.fetch_add(1, std::memory_order_relaxed);
    fanout::Outcome outcome = co_await timed(data);
    if (outcome.failure) stats.failures.fetch_add(1, std::memory_order_relaxed);
    co_return outcome;
  };
}

std::string StatsLine(const std::string& name, const BackendStats& stats) {
  const auto milliseconds = [&stats](double fraction) {
    return std::chrono::duration<double, std::milli>(stats.latency.Percentile(fraction)).count();
  };
  // Loaded once, so that the number and its plural agree.
  const std::uint64_t attempts = stats.attempts.load(std::memory_order_relaxed);
  char figures[160];
  std::snprintf(figures, sizeof figures, "%llu attempt%s, %llu failed, latency p50 %.1f ms, p95 %.1f ms, p99 %.1f ms",
                static_cast<unsigned long long>(attempts), attempts == 1 ? "" : "s",
                static_cast<unsigned long long>(stats.failures.load(std::memory_order_relaxed)), milliseconds(0.5),
                milliseconds(0.95), milliseconds(0.99));
  return name + ": " + figures;
}

}  // namespace subtasks
