#include "timing_clock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace fanout {
inline namespace gather {
namespace internal {
namespace {

bool DecideOnTheCounter() noexcept {
#if defined(__x86_64__)
  // An invariant counter runs at one rate in every power state.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 8)) == 0) return false;
  // The kernel keeps the steady clock on it only once it has found the
  // processors' counters in step; otherwise it chose another source.
  const int fd = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[16] = {};
  const ssize_t got = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  return got >= 3 && std::strncmp(name, "tsc", 3) == 0 && (got == 3 || name[3] == '\n');
#else
  return false;
#endif
}

}  // namespace

bool TimingsReadTheCounter() noexcept {
  static const bool counter = DecideOnTheCounter();
  return counter;
}

}  // namespace internal
}  // namespace gather
}  // namespace fanout
