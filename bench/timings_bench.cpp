// What noting each evaluator's timings costs: the calls of
// BM_TrivialWithDeadline and BM_CoTrivialWithDeadline (fanout_bench.cpp),
// with CallOptions::timings.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"

namespace {

using fanout::Evaluator;
using fanout::Failure;
using fanout::Outcome;
using fanout::Value;

// Times whole fan-out calls with timings switched on, over evaluators that only echo their input,
// so that the cost measured is the library's own. One template drives both the thread-pool and the
// coroutine path; the evaluator type given to it picks the DivideAndConquer overload.
const Evaluator kEcho = [](const Value& data) { return Outcome{data, Failure()}; };

fanout::coro::Task<Outcome> CoEcho(const Value& data) {
  co_return Outcome{data, Failure()};
}

// Inverting the rate gives seconds per evaluator: 100 iterations of 1000 evaluators in 0.1 s show
// as 1 µs. Call it after the timing loop, once iterations() has its final count.
void SetPerEvaluator(benchmark::State& state, std::size_t n) {
  state.counters["per_eval"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Calls with timings on `n` copies of `evaluator`, n being the argument.
template <typename EvaluatorType, typename Echo>
void CallWithTimings(benchmark::State& state, const Echo& echo) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<EvaluatorType> evaluators(n, echo);
  const Value query = Value::Text("Query");
  for (auto _ : state) {
    // An hour away, the deadline does not end a call but still puts it on the path that has to
    // watch one.
    const fanout::CallOptions options{.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1),
                                      .timings = true};
    benchmark::DoNotOptimize(fanout::DivideAndConquer(query, evaluators, options));
  }
  SetPerEvaluator(state, n);
}

void BM_TrivialWithTimings(benchmark::State& state) {
  CallWithTimings<Evaluator>(state, kEcho);
}
// Real time, because the calling thread mostly waits while workers run the evaluators.
BENCHMARK(BM_TrivialWithTimings)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

void BM_CoTrivialWithTimings(benchmark::State& state) {
  CallWithTimings<fanout::CoEvaluator>(state, CoEcho);
}
BENCHMARK(BM_CoTrivialWithTimings)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace
