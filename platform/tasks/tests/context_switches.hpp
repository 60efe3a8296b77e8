#pragma once

// How often a thread of this process has given up its processor of its own
// accord (each wait that really slept), from /proc; -1 when unknown.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace fanout::tasks::testing {

inline long VoluntarySwitches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

}  // namespace fanout::tasks::testing
