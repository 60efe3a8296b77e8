#pragma once

// Waiting for a forked child in a test, without hanging when it hangs.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace fanout::coro::testing {

// The child's exit status once it has exited; nothing, and the child
// killed, when it has not ended within 30 seconds (or could not be watched).
inline std::optional<int> WaitForChild(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    ended = poll(&ready, 1, 30000) == 1;
    close(pidfd);
  }
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace fanout::coro::testing
