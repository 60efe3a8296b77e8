#pragma once

// What a test reads to say that waiting holds no thread.

#include <dirent.h>

#include <cstddef>

namespace fanout_test {

// The threads this process has now.
inline std::size_t ThreadCount() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

}  // namespace fanout_test
