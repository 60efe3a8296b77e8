#pragma once

// What a test reads to say that waiting cost no CPU.

#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace fanout_test {

// CPU seconds used, user and system, by the whole process (RUSAGE_SELF) or
// by the calling thread (RUSAGE_THREAD).
inline double CpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the process's other threads use while this thread sleeps for
// `duration`. The sleeper's own share is left out: on a loaded virtual
// machine going to sleep and waking up again alone has cost it over 0.5 ms,
// and that is the measurement's cost, not the waiting threads'.
inline double CpuSecondsOthersUseWhileSleeping(std::chrono::nanoseconds duration) {
  const double before = CpuSeconds() - CpuSeconds(RUSAGE_THREAD);
  std::this_thread::sleep_for(duration);
  return CpuSeconds() - CpuSeconds(RUSAGE_THREAD) - before;
}

}  // namespace fanout_test
