#include "fanout/tasks/parker.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "context_switches.hpp"

extern char** environ;

namespace fanout::tasks {
namespace {

using namespace std::chrono_literals;

TEST(ParkerTest, UnparkBeforeParkIsNotLost) {
  Parker parker;
  parker.Unpark();
  parker.Park();  // returns at once
  EXPECT_FALSE(parker.ParkFor(1ms)) << "the unpark was consumed by the first park";
}

TEST(ParkerTest, ParkForGivesUpAfterTheTimeout) {
  Parker parker;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(parker.ParkFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(ParkerTest, WakesAThreadParkedElsewhereAndPublishesWrites) {
  for (int round = 0; round < 200; ++round) {
    Parker parker;
    int message = 0;
    std::thread waiter([&] {
      parker.Park();
      EXPECT_EQ(message, 42);
    });
    message = 42;
    parker.Unpark();
    waiter.join();
  }
}

TEST(ParkerTest, UnparkDuringATimedParkReturnsTrue) {
  Parker parker;
  std::thread waker([&] { parker.Unpark(); });
  EXPECT_TRUE(parker.ParkFor(60s));
  waker.join();
}

TEST(ParkerTest, ParkForTheLongestTimeoutWaitsUntilUnparked) {
  Parker parker;
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    parker.Unpark();
  });
  EXPECT_TRUE(parker.ParkFor(std::chrono::nanoseconds::max()));
  waker.join();
}

// Runs the spin probe as taskset would: a child keeps the first
// `processors` processors of this process's affinity mask and then
// becomes the probe. Returns its wait status.
int RunSpinProbe(int processors, const char* expect) {
  cpu_set_t kept;
  CPU_ZERO(&kept);
  int left = processors;
  for (const int cpu : testing::AllowedCpus()) {
    if (left-- > 0) CPU_SET(cpu, &kept);
  }
  std::string probe = FANOUT_SPIN_PROBE;
  std::string expectation = expect;
  char* argv[] = {probe.data(), expectation.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls until exec
    if (sched_setaffinity(0, sizeof kept, &kept) == 0) execve(argv[0], argv, environ);
    _exit(127);
  }
  int status = -1;
  if (pid > 0) (void)waitpid(pid, &status, 0);
  return status;
}

// A spin can only see what a thread on another processor does: where the
// process may run on one processor only, SpinFor returns at once, and
// where it may run on two it spins.
TEST(ParkerTest, SpinsOnlyWhereTheProcessMayRunOnAnotherProcessor) {
  const struct {
    int processors;
    const char* expect;
  } cases[] = {{1, "does-not-spin"}, {2, "spins"}};
  const std::size_t allowed = testing::AllowedCpus().size();
  for (const auto& c : cases) {
    if (static_cast<std::size_t>(c.processors) > allowed) {
      GTEST_SKIP() << "the tests may run on " << allowed << " processor(s) here, fewer than " << c.processors;
    }
    const int status = RunSpinProbe(c.processors, c.expect);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "on " << c.processors << " processor(s), expected " << c.expect << "; wait status " << status;
  }
}

}  // namespace
}  // namespace fanout::tasks
