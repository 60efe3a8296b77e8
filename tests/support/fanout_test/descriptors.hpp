#pragma once

// What a test reads to say that descriptors are given back.

#include <dirent.h>

#include <cstddef>

namespace fanout_test {

// The descriptors this process has open now.
inline std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
    closedir(fds);
    --count;  // the one that listed them
  }
  return count;
}

}  // namespace fanout_test
