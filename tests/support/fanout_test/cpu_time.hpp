#pragma once

// What a test reads to say that waiting cost no CPU.

#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace fanout_test {

// CPU seconds the whole process has used, user and system.
inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the process uses while this thread sleeps for `duration`.
inline double CpuSecondsWhileSleeping(std::chrono::nanoseconds duration) {
  const double before = CpuSeconds();
  std::this_thread::sleep_for(duration);
  return CpuSeconds() - before;
}

}  // namespace fanout_test
