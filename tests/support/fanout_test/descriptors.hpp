#pragma once

// What a test reads to say that descriptors are given back.

#include <cstddef>

#include "fanout_test/proc_entries.hpp"

namespace fanout_test {

// The descriptors this process has open now, less the one that lists them.
inline std::size_t OpenDescriptors() {
  const std::size_t listed = EntriesIn("/proc/self/fd");
  return listed > 0 ? listed - 1 : 0;
}

}  // namespace fanout_test
