#pragma once

// For tests of waits that spin before they sleep: how often a thread has
// given up its processor of its own accord (each wait that really slept),
// and keeping two threads on processors of their own, since a spin can only
// see what a thread on another processor does; and holding a thread busy
// for a few microseconds, less than a sleep could be trusted to take.

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace fanout::tasks::testing {

// From /proc; -1 when unknown.
inline long VoluntarySwitches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Keeps the calling thread busy, without giving up its processor, for
// `span`.
inline void BusyWaitFor(std::chrono::nanoseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The processors the calling thread may run on.
inline std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Keeps the calling thread on one processor; gives it back the ones it had
// when destroyed.
class PinnedToCpu {
 public:
  explicit PinnedToCpu(int cpu) {
    CPU_ZERO(&saved_);
    restore_ = pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0;
    PinCallingThread(cpu);
  }
  ~PinnedToCpu() {
    if (restore_) (void)pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }
  PinnedToCpu(const PinnedToCpu&) = delete;
  PinnedToCpu& operator=(const PinnedToCpu&) = delete;

  static void PinCallingThread(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }

 private:
  cpu_set_t saved_;
  bool restore_ = false;
};

}  // namespace fanout::tasks::testing
