#pragma once

// How many entries a directory of /proc lists, for the tests' counts of
// threads and descriptors.

#include <dirent.h>

#include <cstddef>

namespace fanout_test {

// The entries of `directory`, "." and ".." aside.
inline std::size_t EntriesIn(const char* directory) {
  std::size_t count = 0;
  if (DIR* listed = opendir(directory)) {
    while (dirent* entry = readdir(listed)) count += entry->d_name[0] != '.';
    closedir(listed);
  }
  return count;
}

}  // namespace fanout_test
