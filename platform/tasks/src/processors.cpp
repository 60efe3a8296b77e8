#include "processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace fanout::tasks::detail {
namespace {

// The processors in the affinity mask of thread `thread` (0 for the
// calling one); 0 when it cannot be read.
std::size_t AllowedTo(pid_t thread) noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(thread, sizeof allowed, &allowed) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&allowed));
}

std::size_t ReadProcessorsToRunOn() noexcept {
  // One thread pinned to a single processor, the one asking or the main
  // one, does not make the whole process count as one.
  const std::size_t allowed = std::max(AllowedTo(0), AllowedTo(getpid()));
  if (allowed > 0) return allowed;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t ProcessorsToRunOn() noexcept {
  static const std::size_t processors = ReadProcessorsToRunOn();
  return processors;
}

}  // namespace fanout::tasks::detail
