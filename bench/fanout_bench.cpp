// DivideAndConquer on its thread pool against the same job with a new thread
// per evaluator and with std::async per evaluator, in one binary so that the
// ratios come from one run.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/gather/divide_and_conquer.hpp"
#include "fanout/gather/outcome_stream.hpp"
#include "fanout/tasks/parker.hpp"
#include "fanout/tasks/thread_pool.hpp"

namespace {

using fanout::Evaluator;
using fanout::Failure;
using fanout::Outcome;
using fanout::Value;

// A new detached thread per task: what one gets with std::thread by hand.
// Created detached, never detached later, so no thread has exited before it
// is detached.
class NewThreadStarter : public fanout::tasks::TaskStarter {
 public:
  std::error_code Start(fanout::tasks::Task task) override {
    auto* owned = new fanout::tasks::Task(std::move(task));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          std::unique_ptr<fanout::tasks::Task> t(static_cast<fanout::tasks::Task*>(argument));
          (*t)();
          return nullptr;
        },
        owned);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
      delete owned;
      return std::error_code(error, std::generic_category());
    }
    return {};
  }
};

// std::async per task; the futures are kept until the call's end, as a user
// of std::async must (a future's destructor waits for its task).
class AsyncStarter : public fanout::tasks::TaskStarter {
 public:
  std::error_code Start(fanout::tasks::Task task) override {
    futures_.push_back(std::async(std::launch::async, std::move(task)));
    return {};
  }
  void Finish() { futures_.clear(); }

 private:
  std::vector<std::future<void>> futures_;
};

const Evaluator kEcho = [](const Value& data) { return Outcome{data, Failure()}; };

void SetPerEvaluator(benchmark::State& state, std::size_t n) {
  state.counters["per_eval"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

using Pool = fanout::tasks::CachedThreadPool;
using NewThread = NewThreadStarter;
using Async = AsyncStarter;

template <typename Starter>
Starter& StarterFor() {
  if constexpr (std::is_same_v<Starter, Pool>) {
    return Pool::Shared();  // what DivideAndConquer uses by default
  } else {
    static Starter starter;
    return starter;
  }
}

template <typename Starter>
void Call(const Value& query, const std::vector<Evaluator>& evaluators) {
  Starter& starter = StarterFor<Starter>();
  benchmark::DoNotOptimize(fanout::DivideAndConquer(query, evaluators, starter));
  if constexpr (std::is_same_v<Starter, Async>) starter.Finish();
}

template <typename Starter>
void BM_Trivial(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Evaluator> evaluators(n, kEcho);
  const Value query = Value::Text("Query");
  for (auto _ : state) Call<Starter>(query, evaluators);
  SetPerEvaluator(state, n);
}

#define FANOUT_TRIVIAL_SIZES ->Arg(1)->Arg(3)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()
BENCHMARK_TEMPLATE(BM_Trivial, Pool) FANOUT_TRIVIAL_SIZES;
BENCHMARK_TEMPLATE(BM_Trivial, NewThread) FANOUT_TRIVIAL_SIZES;
BENCHMARK_TEMPLATE(BM_Trivial, Async) FANOUT_TRIVIAL_SIZES;

// Resident memory from /proc/self/status, in KiB.
long ReadStatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

constexpr auto kSleep = std::chrono::milliseconds(100);

template <typename Starter>
void BM_Sleeping(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Evaluator sleepy = [](const Value& data) {
    std::this_thread::sleep_for(kSleep);
    return Outcome{data, Failure()};
  };
  const std::vector<Evaluator> evaluators(n, sleepy);
  const Value query = Value::Text("Query");
  const long rss_before = ReadStatusKiB("VmRSS");
  ResetPeakRss();
  Call<Starter>(query, evaluators);  // warm-up: repeated calls are what is measured
  for (auto _ : state) Call<Starter>(query, evaluators);
  const long peak = ReadStatusKiB("VmHWM");
  state.counters["x_sleep"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * std::chrono::duration<double>(kSleep).count(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["KiB_per_eval"] = static_cast<double>(peak - rss_before) / static_cast<double>(n);
}

#define FANOUT_SLEEPING_SIZES ->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8)
BENCHMARK_TEMPLATE(BM_Sleeping, Pool) FANOUT_SLEEPING_SIZES;
BENCHMARK_TEMPLATE(BM_Sleeping, NewThread) FANOUT_SLEEPING_SIZES;
BENCHMARK_TEMPLATE(BM_Sleeping, Async) FANOUT_SLEEPING_SIZES;

// What a deadline costs when it is not hit: the trivial fan-out with one far
// away, beside BM_Trivial<Pool>.
void BM_TrivialWithDeadline(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Evaluator> evaluators(n, kEcho);
  const Value query = Value::Text("Query");
  for (auto _ : state) {
    const fanout::CallOptions options{.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1)};
    benchmark::DoNotOptimize(fanout::DivideAndConquer(query, evaluators, options));
  }
  SetPerEvaluator(state, n);
}
BENCHMARK(BM_TrivialWithDeadline)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

// Calls with a 20 ms deadline that one evaluator never meets, and reports
// how late each call returned: mean and worst over the iterations.
template <typename Evaluators>
void MeasureLateness(benchmark::State& state, const Evaluators& evaluators) {
  double total_us = 0;
  double worst_us = 0;
  for (auto _ : state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    benchmark::DoNotOptimize(fanout::DivideAndConquer(Value(), evaluators, fanout::CallOptions{.deadline = deadline}));
    const double late_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - deadline).count();
    total_us += late_us;
    worst_us = std::max(worst_us, late_us);
  }
  state.counters["late_mean_us"] = total_us / static_cast<double>(state.iterations());
  state.counters["late_worst_us"] = worst_us;
}

// How late a call returns after its deadline when an evaluator never
// answers in time: mean and worst over the iterations.
void BM_DeadlineLateness(benchmark::State& state) {
  const Evaluator waits_for_stop = [](const Value&) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, fanout::CurrentStopToken(), [] { return false; });
    return Outcome{};
  };
  const std::vector<Evaluator> evaluators{kEcho, waits_for_stop, kEcho};
  MeasureLateness(state, evaluators);
}
BENCHMARK(BM_DeadlineLateness)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// Coroutine evaluators on the coroutine runtime, called from a plain thread.
fanout::coro::Task<Outcome> CoEcho(const Value& data) {
  co_return Outcome{data, Failure()};
}

void BM_CoTrivial(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<fanout::CoEvaluator> evaluators(n, CoEcho);
  const Value query = Value::Text("Query");
  for (auto _ : state) benchmark::DoNotOptimize(fanout::DivideAndConquer(query, evaluators));
  SetPerEvaluator(state, n);
}
BENCHMARK(BM_CoTrivial)->Arg(3)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

// The same fan-out on a runtime with a given number of workers: does the
// work spread?
void BM_CoTrivialWorkers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  fanout::coro::Runtime runtime(fanout::coro::Runtime::Options{.workers = static_cast<std::size_t>(state.range(1))});
  const std::vector<fanout::CoEvaluator> evaluators(n, CoEcho);
  const Value query = Value::Text("Query");
  for (auto _ : state) benchmark::DoNotOptimize(runtime.BlockOn(fanout::CoDivideAndConquer(query, evaluators)));
  SetPerEvaluator(state, n);
}
BENCHMARK(BM_CoTrivialWorkers)->Args({10000, 1})->Args({10000, 2})->UseRealTime();

// CPU-bound coroutine evaluators (about 50 us of work each) on a runtime of
// two workers: both workers must run a fair share of them. Reports the share
// of the evaluators that the less busy worker ran.
fanout::coro::Task<Outcome> CoSpin(const Value& data, std::mutex& mutex,
                                   std::vector<std::pair<std::thread::id, int>>& ran_on) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (std::chrono::steady_clock::now() < until) benchmark::ClobberMemory();
  {
    const std::lock_guard lock(mutex);
    const std::thread::id here = std::this_thread::get_id();
    auto found = std::find_if(ran_on.begin(), ran_on.end(), [&](const auto& entry) { return entry.first == here; });
    if (found == ran_on.end()) found = ran_on.insert(ran_on.end(), {here, 0});
    ++found->second;
  }
  co_return Outcome{data, Failure()};
}

void BM_CoCpuBound(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  fanout::coro::Runtime runtime(fanout::coro::Runtime::Options{.workers = 2});
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, int>> ran_on;
  const std::vector<fanout::CoEvaluator> evaluators(n, [&](const Value& data) { return CoSpin(data, mutex, ran_on); });
  const Value query = Value::Text("Query");
  double least_share = 1;
  for (auto _ : state) {
    ran_on.clear();
    benchmark::DoNotOptimize(runtime.BlockOn(fanout::CoDivideAndConquer(query, evaluators)));
    // The two threads that ran the most are the workers (the caller may run
    // a few while the workers wake).
    std::sort(ran_on.begin(), ran_on.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const int second = ran_on.size() > 1 ? ran_on[1].second : 0;
    least_share = std::min(least_share, static_cast<double>(second) / static_cast<double>(n));
  }
  state.counters["least_worker_share"] = least_share;
  SetPerEvaluator(state, n);
}
BENCHMARK(BM_CoCpuBound)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A deadline that is not hit, on the coroutine path; compare with
// BM_CoTrivial. Such a call does not lend the calling thread to evaluators.
void BM_CoTrivialWithDeadline(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<fanout::CoEvaluator> evaluators(n, CoEcho);
  const Value query = Value::Text("Query");
  for (auto _ : state) {
    const fanout::CallOptions options{.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1)};
    benchmark::DoNotOptimize(fanout::DivideAndConquer(query, evaluators, options));
  }
  SetPerEvaluator(state, n);
}
BENCHMARK(BM_CoTrivialWithDeadline)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

// Outcomes pulled one at a time through a stream; compare with
// BM_CoTrivial and BM_CoTrivialWithDeadline at the same size: from a plain
// thread (OutcomeStream), and from a coroutine (CoOutcomeStream).
void BM_CoStreamFromAThread(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<fanout::CoEvaluator> evaluators(n, CoEcho);
  const Value query = Value::Text("Query");
  for (auto _ : state) {
    std::size_t pulled = 0;
    for (fanout::Arrival& arrival : fanout::StreamOutcomes(query, evaluators)) {
      benchmark::DoNotOptimize(arrival);
      ++pulled;
    }
    if (pulled != n) state.SkipWithError("lost an arrival");
  }
  SetPerEvaluator(state, n);
}
BENCHMARK(BM_CoStreamFromAThread)->Arg(10000)->UseRealTime();

fanout::coro::Task<std::size_t> PullEvery(Value query, std::vector<fanout::CoEvaluator> evaluators) {
  fanout::CoOutcomeStream stream(std::move(query), std::move(evaluators));
  std::size_t pulled = 0;
  for (;;) {
    std::optional<fanout::Arrival> arrival = co_await stream.Next();
    if (!arrival) break;
    benchmark::DoNotOptimize(*arrival);
    ++pulled;
  }
  co_return pulled;
}

void BM_CoStreamAwaited(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<fanout::CoEvaluator> evaluators(n, CoEcho);
  const Value query = Value::Text("Query");
  for (auto _ : state) {
    if (fanout::coro::Runtime::Shared().BlockOn(PullEvery(query, evaluators)) != n) {
      state.SkipWithError("lost an arrival");
    }
  }
  SetPerEvaluator(state, n);
}
BENCHMARK(BM_CoStreamAwaited)->Arg(10000)->UseRealTime();

// First success among N coroutine evaluators: the first answers at once and
// the others sleep for a second. Reports how long the call takes to return
// (the time per iteration) and, as "cancelled_ms", how long until every
// other evaluator's frame is gone.
struct FrameCount {
  std::atomic<std::size_t> live{0};
};

fanout::coro::Task<Outcome> AnswerOrSleep(std::size_t index, std::shared_ptr<FrameCount> frames) {
  struct Live {
    FrameCount& frames;
    explicit Live(FrameCount& f) : frames(f) { frames.live.fetch_add(1, std::memory_order_relaxed); }
    ~Live() { frames.live.fetch_sub(1, std::memory_order_release); }
  } live(*frames);
  if (index != 0) co_await fanout::coro::Sleep(std::chrono::seconds(1));
  co_return Outcome{Value::Text("answer"), Failure()};
}

void BM_CoFirstSuccess(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto frames = std::make_shared<FrameCount>();
  std::vector<fanout::CoEvaluator> evaluators;
  for (std::size_t i = 0; i < n; ++i) {
    evaluators.push_back([i, frames](const Value&) { return AnswerOrSleep(i, frames); });
  }
  const Value query = Value::Text("Query");
  double cancelled_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const fanout::Report report = fanout::DivideAndConquer(
        query, evaluators, fanout::CallOptions{.policy = fanout::GatherPolicy::FirstSuccess()});
    state.PauseTiming();
    while (frames->live.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    cancelled_ms = std::max(
        cancelled_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (report.out.size() != 1) state.SkipWithError("no first success");
    state.ResumeTiming();
  }
  state.counters["cancelled_ms"] = cancelled_ms;
}
BENCHMARK(BM_CoFirstSuccess)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// How late a coroutine call returns after its deadline when an evaluator
// never answers in time (it sleeps for an hour, and is cancelled).
fanout::coro::Task<Outcome> CoSleepLong(const Value&) {
  co_await fanout::coro::Sleep(std::chrono::hours(1));
  co_return Outcome{};
}

void BM_CoDeadlineLateness(benchmark::State& state) {
  const std::vector<fanout::CoEvaluator> evaluators{CoEcho, CoSleepLong, CoEcho};
  MeasureLateness(state, evaluators);
}
BENCHMARK(BM_CoDeadlineLateness)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// Starting and joining N std::threads: the baseline for a small call.
void BM_NewThreads(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([] { benchmark::ClobberMemory(); });
    for (std::thread& thread : threads) thread.join();
  }
}
BENCHMARK(BM_NewThreads)->Arg(3)->Arg(10)->UseRealTime();

// When the call being timed began, and the latest any of its evaluators
// began after it, to 50 us (nanoseconds of the steady clock): a call is late
// when its evaluators start late, which the sleep itself does not show.
std::atomic<std::int64_t> sleepy_call_began{0};
std::atomic<std::int64_t> sleepy_latest_start{0};

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Notes when an evaluator began. A function of its own: the locals of a
// coroutine body take room in its frame (with g++, even those that do not
// live across a suspension), and the frame is what the memory figure
// counts.
void NoteStart() noexcept {
  // Written only when later by 50 us or more: a write per evaluator would
  // make a million of them contend for one line and slow the very starts
  // it measures.
  constexpr std::int64_t kGrain = 50'000;
  const std::int64_t late = SteadyNanos() - sleepy_call_began.load(std::memory_order_relaxed);
  std::int64_t latest = sleepy_latest_start.load(std::memory_order_relaxed);
  while (late >= latest + kGrain &&
         !sleepy_latest_start.compare_exchange_weak(latest, late, std::memory_order_relaxed)) {
  }
}

template <typename Rep, typename Period>
fanout::coro::Task<Outcome> CoSleepy(std::chrono::duration<Rep, Period> sleep, const Value& data) {
  NoteStart();
  co_await fanout::coro::Sleep(sleep);
  co_return Outcome{data, Failure()};
}

void BM_CoSleeping(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto sleep = std::chrono::milliseconds(state.range(1));
  const std::vector<fanout::CoEvaluator> evaluators(n, [sleep](const Value& data) { return CoSleepy(sleep, data); });
  const Value query = Value::Text("Query");
  // The calls timed are the ones that follow a first, untimed one: a
  // process's first large call also pays for the system handing it memory
  // it has never touched, which on a virtual machine can double the call
  // and depends on what the machine did before.
  // What the first call keeps for reuse counts toward the memory.
  // The first call's own figure is reported apart (first_x_sleep).
  const long rss_before = ReadStatusKiB("VmRSS");
  const auto first_start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(fanout::DivideAndConquer(query, evaluators));
  const std::chrono::duration<double> first = std::chrono::steady_clock::now() - first_start;
  ResetPeakRss();
  std::int64_t latest_start = 0;
  for (auto _ : state) {
    sleepy_latest_start.store(0, std::memory_order_relaxed);
    sleepy_call_began.store(SteadyNanos(), std::memory_order_relaxed);
    benchmark::DoNotOptimize(fanout::DivideAndConquer(query, evaluators));
    latest_start = std::max(latest_start, sleepy_latest_start.load(std::memory_order_relaxed));
  }
  const long peak = ReadStatusKiB("VmHWM");
  state.counters["last_start_ms"] = static_cast<double>(latest_start) / 1e6;
  state.counters["x_sleep"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * std::chrono::duration<double>(sleep).count(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["first_x_sleep"] = first.count() / std::chrono::duration<double>(sleep).count();
  state.counters["KiB_per_eval"] = static_cast<double>(peak - rss_before) / static_cast<double>(n);
}
BENCHMARK(BM_CoSleeping)
    ->Args({10000, 100})
    ->Args({100000, 100})
    ->Args({1000000, 1000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The floor under the sleeping benchmarks: N threads parked on their own
// Parker, all unparked one after another; the time until every one of them
// runs again. Every evaluator that blocks needs a thread of its own, and each
// such thread must be woken once per call.
void BM_WakeParkedThreads(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<fanout::tasks::Parker>> parkers;
    for (std::size_t i = 0; i < n; ++i) parkers.push_back(std::make_unique<fanout::tasks::Parker>());
    std::latch parked(static_cast<std::ptrdiff_t>(n));
    std::latch woken(static_cast<std::ptrdiff_t>(n));
    std::latch release(1);
    std::latch ended(static_cast<std::ptrdiff_t>(n));
    for (auto& parker : parkers) {
      StarterFor<NewThread>().Start([&, p = parker.get()] {
        parked.count_down();
        p->Park();
        woken.count_down();
        release.wait();  // stay blocked, as a sleeping evaluator does
        ended.count_down();
      });
    }
    parked.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the last ones reach their futex wait
    state.ResumeTiming();
    for (auto& parker : parkers) parker->Unpark();
    woken.wait();
    state.PauseTiming();
    release.count_down();
    ended.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the threads are gone before the next round
    state.ResumeTiming();
  }
  SetPerEvaluator(state, n);
}
BENCHMARK(BM_WakeParkedThreads)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
