#pragma once

// What a test reads to say that waiting holds no thread.

#include <cstddef>

#include "fanout_test/proc_entries.hpp"

namespace fanout_test {

// The threads this process has now.
inline std::size_t ThreadCount() {
  return EntriesIn("/proc/self/task");
}

}  // namespace fanout_test
