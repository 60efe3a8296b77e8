#pragma once

// What tests of cut-short calls count about their evaluators: the live
// copies (a copy that outlives the call is the caller's code left running),
// how many run at once, and how they ended. Shared with the copies, which may
// outlive the test's call.

#include <atomic>
#include <memory>
#include <utility>

namespace fanout::testing {

struct Probe {
  std::atomic<int> copies{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};  // the peak of `running`
  std::atomic<int> finished{0};
  std::atomic<int> saw_the_stop{0};
};
using ProbePtr = std::shared_ptr<Probe>;

// Held by each evaluator: counts the copies.
class Tracked {
 public:
  explicit Tracked(ProbePtr probe) : probe_(std::move(probe)) { ++probe_->copies; }
  Tracked(const Tracked& other) : probe_(other.probe_) { ++probe_->copies; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --probe_->copies; }
  Probe& probe() const { return *probe_; }

 private:
  ProbePtr probe_;
};

// Counts an evaluator as running for as long as it lives.
class Running {
 public:
  explicit Running(Probe& probe) : probe_(probe) {
    const int now = ++probe_.running;
    int seen = probe_.most.load();
    while (now > seen && !probe_.most.compare_exchange_weak(seen, now)) {
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { --probe_.running; }

 private:
  Probe& probe_;
};

}  // namespace fanout::testing
