// Started by the tasks tests as a process of its own, with the affinity
// mask it was given at its start (as by taskset or a cpuset): checks
// whether the library's waits spin there. Exits 0 when they do what
// EXPECT says ("spins" or "does-not-spin"), and prints what went wrong
// otherwise.
// Usage: tasks_spin_probe EXPECT

#include <chrono>
#include <cstdio>
#include <string>

#include "fanout/tasks/parker.hpp"
#include "fanout/tasks/thread_pool.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tasks_spin_probe spins|does-not-spin\n");
    return 64;
  }
  const bool expect_spin = std::string(argv[1]) == "spins";
  // The shared pool, made as the program loads, is part of the process, as
  // in any program that uses the library.
  (void)fanout::tasks::CachedThreadPool::Shared();
  constexpr std::chrono::milliseconds kSpin(300);
  fanout::tasks::Parker parker;
  const auto start = std::chrono::steady_clock::now();
  const bool unparked = parker.SpinFor(kSpin);
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  if (unparked) {
    std::fprintf(stderr, "unparked with nobody to unpark it\n");
    return 1;
  }
  // Either it spun the whole time, or it returned at once: half the time
  // apart, whatever the machine's load.
  const bool spun = spent >= kSpin;
  const bool returned_at_once = spent < kSpin / 2;
  if (expect_spin ? !spun : !returned_at_once) {
    std::fprintf(stderr, "SpinFor(300 ms) took %.1f ms, expected it to %s\n", spent.count(), argv[1]);
    return 1;
  }
  return 0;
}
