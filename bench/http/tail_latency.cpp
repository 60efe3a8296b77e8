// Tail latency of calls to a back-end whose answers take 10 ms, 5 % of them
// 500 ms (nginx answers from /tail-fast or /tail-slow; each request draws
// which, so that each hedge draws afresh): p50, p99 and p99.9 of a call,
// and the extra requests, without hedging, with a fixed 50 ms hedge, and
// with a hedge after the back-end's 95th (and 90th) percentile within a
// 10 % budget. The figures are of the steady state, after a first wave that
// fills the histogram (until it holds enough samples, a percentile hedge
// waits its floor, 50 ms); the first wave's p99 is shown apart, and the
// extra requests are of the whole run, over which the budget holds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/hedge.hpp"
#include "fanout/gather/resilience.hpp"
#include "fanout/health/latency_histogram.hpp"
#include "fanout/health/retry_budget.hpp"
#include "fanout/http/client.hpp"
#include "fanout_test/nginx.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 4000;
constexpr int kWaves = 8;  // calls go in waves, so that the server is not the bottleneck

struct Result {
  std::vector<double> call_ms;        // after the first wave
  std::vector<double> first_wave_ms;  // while the histogram fills
  std::atomic<int> requests{0};
};

fanout::CoEvaluator Replica(fanout::http::Client& client, const fanout_test::NginxServer& server, Result& result,
                            fanout::health::LatencyHistogram& latency) {
  return fanout::Guarded(
      [&client, &server, &result](const fanout::Value&) -> fanout::coro::Task<fanout::Outcome> {
        thread_local std::mt19937 random(std::random_device{}());
        const bool slow = random() % 100 < 5;
        ++result.requests;
        fanout::http::Response response = co_await client.Get(server.url(slow ? "/tail-slow" : "/tail-fast"),
                                                              {.deadline = Clock::now() + std::chrono::seconds(10)});
        co_return fanout::Outcome{fanout::Value::Text(std::move(response.body)), fanout::Failure()};
      },
      {.latency = &latency});
}

double Percentile(std::vector<double> sorted, double fraction) {
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[rank];
}

enum class Hedging { kNone, kFixed, kPercentile };

void Run(const char* name, Hedging hedging, fanout::http::Client& client, const fanout_test::NginxServer& server,
         double percentile = 0.95) {
  // A losing replica that answers just as its call ends may still record
  // into these after the call returned (a call waits only 20 ms for those
  // it cancelled, and under this load some take longer): they live on.
  static std::deque<Result> results;
  static std::deque<fanout::health::LatencyHistogram> latencies;
  static std::deque<fanout::health::RetryBudget> budgets;
  static std::deque<std::mutex> mutexes;
  Result& result = results.emplace_back();
  fanout::health::LatencyHistogram& latency = latencies.emplace_back();
  fanout::health::RetryBudget& budget =
      budgets.emplace_back(fanout::health::RetryBudgetOptions{.ratio = 0.1, .floor_per_second = 0});
  std::mutex& mutex = mutexes.emplace_back();
  const std::vector<fanout::CoEvaluator> replicas{Replica(client, server, result, latency),
                                                  Replica(client, server, result, latency)};
  for (int wave = 0; wave <= kWaves; ++wave) {
    std::vector<fanout::CoEvaluator> calls;
    for (int i = 0; i < kCalls / kWaves; ++i) {
      calls.push_back([&](const fanout::Value& data) -> fanout::coro::Task<fanout::Outcome> {
        const auto start = Clock::now();
        fanout::Outcome outcome;
        if (hedging == Hedging::kNone) {
          outcome = co_await replicas[0](data);
        } else {
          fanout::HedgeOptions options{.delay = std::chrono::milliseconds(50)};
          if (hedging == Hedging::kPercentile) {
            options.budget = &budget;
            options.latency = &latency;
            options.percentile = percentile;
          }
          outcome = (co_await fanout::CoHedge(data, replicas, options)).outcome;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::lock_guard lock(mutex);
        (wave == 0 ? result.first_wave_ms : result.call_ms).push_back(ms);
        co_return outcome;
      });
    }
    (void)fanout::DivideAndConquer(fanout::Value(), calls);
  }
  std::vector<double> all = result.call_ms;
  all.insert(all.end(), result.first_wave_ms.begin(), result.first_wave_ms.end());
  std::printf(
      "%-28s p50 %7.1f ms  p99 %7.1f ms  p99.9 %7.1f ms  extra requests %5.1f %%  (first wave: p99 %.1f ms; "
      "all waves: p50 %.1f ms, p99 %.1f ms)",
      name, Percentile(result.call_ms, 0.5), Percentile(result.call_ms, 0.99), Percentile(result.call_ms, 0.999),
      // Over the whole run: the budget spans the waves.
      100.0 * (result.requests.load() - kCalls - kCalls / kWaves) / (kCalls + kCalls / kWaves),
      Percentile(result.first_wave_ms, 0.99), Percentile(all, 0.5), Percentile(all, 0.99));
  if (hedging == Hedging::kPercentile) {
    std::printf("  (delay at the end %.1f ms)",
                std::chrono::duration<double, std::milli>(latency.Percentile(percentile)).count());
  }
  std::printf("\n");
}

}  // namespace

int main() {
  fanout_test::NginxServer server;
  fanout::http::Client client;
  std::printf("%d calls after a first wave, in waves of %d; answers take 10 ms, 5 %% of them 500 ms\n", kCalls,
              kCalls / kWaves);
  Run("no hedging", Hedging::kNone, client, server);
  Run("hedge after 50 ms", Hedging::kFixed, client, server);
  Run("hedge after p95, 10 % budget", Hedging::kPercentile, client, server);
  // With a tail of 5 %, the 95th percentile sits on its edge; the 90th
  // does not.
  Run("hedge after p90, 10 % budget", Hedging::kPercentile, client, server, 0.90);
  // Losers of the last calls may still be on their way out: let them end
  // before the client, the server and the results go.
  std::this_thread::sleep_for(std::chrono::seconds(1));
}
