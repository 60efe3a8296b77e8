// DivideAndConquer inside real host processes: after fork(), under a seccomp
// filter, with the address space limited by setrlimit, and with respect to
// when the caller's own code (its evaluators and their captures) may run.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fanout/gather/divide_and_conquer.hpp"
#include "fanout/tasks/thread_pool.hpp"

// Sanitizer builds, as g++ and clang each announce them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FANOUT_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define FANOUT_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// The same definition as in the clang branch above, so a compiler that passes both checks only
// repeats an identical macro, which the language allows.
#define FANOUT_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define FANOUT_TEST_TSAN 1
#endif

namespace fanout {
namespace {

using namespace std::chrono_literals;

// An outcome with an empty Failure counts as an answer, so a call over n of these should give n
// results and no errors.
const Evaluator kEcho = [](const Value& data) { return Outcome{data, Failure()}; };

// How a child process ended.
struct ChildEnd {
  bool hung = false;
  bool exited = false;
  // Stays -1 unless the child exited by itself; a real exit status lies between 0 and 255, so the
  // two can't be confused.
  int exit_status = -1;
  // Zero means no signal ended the child. A child killed for hanging shows SIGKILL here, so read
  // `hung` first.
  int signal = 0;
};

// Runs `body` in a forked child (no exec) and waits for it, at most
// `limit`; a child still running then is killed and reported as hung. The
// child's exit status is what `body` returns.
ChildEnd RunInChild(const std::function<int()>& body, std::chrono::milliseconds limit = 30s) {
  const pid_t pid = fork();
  if (pid < 0) ADD_FAILURE() << "fork failed";
  // _exit ends the child without returning into the test or running the parent's atexit handlers
  // and static destructors. A gtest failure recorded in the child would be lost with it, so `body`
  // has to report through its return value.
  if (pid == 0) _exit(body());
  ChildEnd end;
  // A pidfd becomes readable when the process ends, which gives poll a wait with a time limit;
  // waitpid has none.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    // poll returns 0 only when the time runs out; the default limit of 30s is passed as 30000 ms.
    end.hung = poll(&ready, 1, static_cast<int>(limit.count())) == 0;
    close(pidfd);
  }
  // The kill comes before waitpid, which would otherwise block on a child that is still running.
  // waitpid then reaps the child in either case.
  if (end.hung) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  end.exited = WIFEXITED(status);
  end.exit_status = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

void ExpectCleanExit(const ChildEnd& end) {
  EXPECT_FALSE(end.hung) << "the child hung";
  EXPECT_TRUE(end.exited) << "the child died of signal " << end.signal;
  EXPECT_EQ(end.exit_status, 0);
}

// A fan-out in the child: exit status 0 when all outcomes came back right.
int ChildFanOut(std::size_t n) {
  const std::vector<Evaluator> evaluators(n, kEcho);
  const auto [out, errs] = DivideAndConquer(Value::Text("child"), evaluators);
  // Reads out[0] once the size has matched, so n must be at least 1.
  return out.size() == n && errs.empty() && *out[0].text() == "child" ? 0 : 1;
}

TEST(ForkTest, AChildForkedAfterACallGetsWorkingWorkers) {
  // Leaves idle threads in the shared pool, which the child does not have.
  const std::vector<Evaluator> evaluators(8, kEcho);
  (void)DivideAndConquer(Value::Text("parent"), evaluators);
  // A worker may become idle only some time after the call has returned, so this polls instead of
  // checking once.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tasks::CachedThreadPool::Shared().idle_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Without an idle thread at the moment of the fork, the child would have no stale pool state to
  // recover from and the test would show nothing.
  ASSERT_GT(tasks::CachedThreadPool::Shared().idle_count(), 0u);
  ExpectCleanExit(RunInChild([] { return ChildFanOut(8); }));
  EXPECT_EQ(ChildFanOut(8), 0) << "the parent still works after the fork";
}

// fork copies only the calling thread, so whatever the two callers are in the middle of stays half
// done in the child. The twenty rounds let the fork land at different moments of their work.
TEST(ForkTest, AChildForkedWhileOtherThreadsStartTasksGetsWorkingWorkers) {
#if defined(FANOUT_TEST_ASAN) || defined(FANOUT_TEST_TSAN)
  GTEST_SKIP() << "the sanitizers' own allocators are not fork-safe while other threads allocate";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&stop] {
      const std::vector<Evaluator> evaluators(16, kEcho);
      while (!stop.load()) (void)DivideAndConquer(Value::Text("busy"), evaluators);
    });
  }
  for (int round = 0; round < 20; ++round) {
    ExpectCleanExit(RunInChild([] { return ChildFanOut(16); }));
  }
  stop = true;
  // The callers use `stop` by reference, and destroying a joinable std::thread terminates the
  // process, so both are joined before the locals go.
  for (std::thread& caller : callers) caller.join();
}

TEST(ForkTest, APoolMadeByTheUserIsResetToo) {
  tasks::CachedThreadPool pool;
  std::latch done(1);
  // Start returns an error code, which is false on success. Waiting on the latch ensures that the
  // pool has really run a thread before the fork.
  ASSERT_FALSE(pool.Start([&done] { done.count_down(); }));
  done.wait();
  ExpectCleanExit(RunInChild([&pool] {
    const std::vector<Evaluator> evaluators(4, kEcho);
    const auto [out, errs] = DivideAndConquer(Value::Text("child"), evaluators, pool);
    // The parent's worker doesn't exist in the child. If it were still counted, four new threads
    // would bring the count to 5.
    return out.size() == 4 && pool.thread_count() <= 4 ? 0 : 1;
  }));
}

// A sandbox of the kind browsers use: prctl options outside a short list
// kill the process.
bool InstallPrctlAllowList() {
  constexpr unsigned kAllowed[] = {PR_SET_NAME,     PR_GET_NAME,     PR_SET_PDEATHSIG,    PR_GET_PDEATHSIG,
                                   PR_GET_DUMPABLE, PR_SET_DUMPABLE, PR_SET_NO_NEW_PRIVS, PR_GET_NO_NEW_PRIVS,
                                   PR_CAPBSET_READ, 0x53564d41 /* PR_SET_VMA */};
  constexpr unsigned kAllowedCount = sizeof(kAllowed) / sizeof(kAllowed[0]);
  // The program loads the system call number and allows everything but prctl; for prctl it loads
  // the low 32 bits of the first argument (on a little-endian machine), which is the option.
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
  };
  // Jumps count from the next instruction. With 10 options the tests sit at 4 to 13, the kill at
  // 14 and the allow at 15: the first test jumps 10 from 5, the last jumps 1 from 14, and both
  // reach 15. An offset is one byte, so the list can't grow past 255.
  for (unsigned i = 0; i < kAllowedCount; ++i) {
    // Jumps to the final "allow" when the option matches.
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAllowed[i], static_cast<unsigned char>(kAllowedCount - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // An unprivileged process may install a filter only after setting no_new_privs, hence the order.
  // Neither step can be undone, so call this only in a child.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(SeccompTest, HundredsOfBlockingEvaluatorsRunUnderAPrctlAllowList) {
  ExpectCleanExit(RunInChild([] {
    if (!InstallPrctlAllowList()) return 2;
    constexpr std::ptrdiff_t kEvaluators = 300;
    std::latch all_started(kEvaluators);
    // The latch opens only when all evaluators are running together; with fewer threads the child
    // would hang and be killed at the time limit.
    const Evaluator rendezvous = [&all_started](const Value& data) {
      all_started.arrive_and_wait();  // all 300 threads exist at once
      return Outcome{data, Failure()};
    };
    const std::vector<Evaluator> evaluators(kEvaluators, rendezvous);
    const auto [out, errs] = DivideAndConquer(Value::Text("q"), evaluators);
    return out.size() == static_cast<std::size_t>(kEvaluators) ? 0 : 1;
  }));
}

// The control for the test above: it shows that the filter is in force, so a clean exit there
// means something.
TEST(SeccompTest, TheFilterReallyKillsOnAnOptionOffTheList) {
  const ChildEnd end = RunInChild([] {
    if (!InstallPrctlAllowList()) return 2;
    prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    return 0;
  });
  EXPECT_EQ(end.signal, SIGSYS);
}

// Its only caller is compiled out in sanitizer builds, hence maybe_unused. Returns -1 if the field
// isn't found.
[[maybe_unused]] long VirtualMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    long kib = 0;
    if (field == "VmSize:" && status >> kib) return kib;
  }
  return -1;
}

TEST(AddressSpaceLimitTest, WorkersThatCannotStartBecomeFailures) {
#if defined(FANOUT_TEST_ASAN) || defined(FANOUT_TEST_TSAN)
  GTEST_SKIP() << "sanitizers reserve far more address space than any limit leaves";
#else
  ExpectCleanExit(RunInChild([] {
    constexpr std::size_t kEvaluators = 64;
    const Evaluator slow = [](const Value& data) {
      std::this_thread::sleep_for(200ms);  // holds its thread, so each needs one of its own
      return Outcome{data, Failure()};
    };
    const std::vector<Evaluator> evaluators(kEvaluators, slow);
    const Value query = Value::Text("q");
    // Room for a few more thread stacks, not for 64 of them.
    const rlim_t limit = static_cast<rlim_t>(VirtualMemoryKiB() + 40 * 1024) * 1024;
    // The limit is set in bytes: with 100000 KiB in use it is (100000 + 40960) * 1024 = 144343040.
    // With 8 MiB stacks, the extra 40 MiB can't hold more than five.
    const rlimit address_space{limit, limit};
    if (setrlimit(RLIMIT_AS, &address_space) != 0) return 2;
    const auto [out, errs] = DivideAndConquer(query, evaluators);
    // Every evaluator must be accounted for, as a result or as a failure, and at least one must
    // have been refused. The distinct exit statuses tell which check failed.
    if (out.size() + errs.size() != kEvaluators || errs.empty()) return 3;
    for (const Failure& failure : errs) {
      if (failure.message().rfind("could not start a worker task: ", 0) != 0) return 4;
    }
    return 0;
  }));
#endif
}

// Counts live copies of itself and notes any destroyed on another thread
// once the call has returned.
struct Tracker {
  struct Counts {
    std::atomic<int> live{0};
    std::atomic<bool> returned{false};
    std::atomic<int> destroyed_late{0};
    // Set when Counts is built, so that has to happen on the thread that makes the call.
    std::thread::id caller = std::this_thread::get_id();
  };
  std::shared_ptr<Counts> counts;

  explicit Tracker(std::shared_ptr<Counts> c) : counts(std::move(c)) { ++counts->live; }
  // Declaring this leaves the class without a move constructor, so a move copies too and each live
  // object is counted exactly once.
  Tracker(const Tracker& other) : counts(other.counts) { ++counts->live; }
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker() {
    // A late destruction is noted before `live` drops, so whoever sees the lower count also sees
    // the note.
    if (counts->returned.load() && std::this_thread::get_id() != counts->caller) ++counts->destroyed_late;
    --counts->live;
  }
};

TEST(CallerCodeTest, NoCopyOfAnEvaluatorOutlivesTheCall) {
  for (int round = 0; round < 200; ++round) {
    auto counts = std::make_shared<Tracker::Counts>();
    std::vector<Evaluator> evaluators;
    for (int i = 0; i < 8; ++i) {
      evaluators.push_back([tracker = Tracker(counts)](const Value& data) { return Outcome{data, Failure()}; });
    }
    // Measured rather than assumed, so the check doesn't depend on how many copies the vector
    // itself holds.
    const int held_by_test = counts->live.load();
    const auto [out, errs] = DivideAndConquer(Value::Text("q"), evaluators);
    counts->returned = true;
    ASSERT_EQ(counts->live.load(), held_by_test) << "round " << round << ": the call left copies behind";
    ASSERT_EQ(out.size(), 8u);
    // Destroys the test's own copies after `returned` is set; they go on the caller's thread, so
    // they don't count as late.
    evaluators.clear();
    EXPECT_EQ(counts->destroyed_late.load(), 0);
  }
}

TEST(CallerCodeTest, ARefusedWorkersEvaluatorIsDroppedToo) {
  struct Refusing : tasks::TaskStarter {
    // Throws an int, so a handler for std::exception alone would miss it. The task is taken by
    // value and is destroyed as the exception leaves.
    std::error_code Start(tasks::Task) override { throw 7; }
  } starter;
  auto counts = std::make_shared<Tracker::Counts>();
  const std::vector<Evaluator> evaluators(3, [tracker = Tracker(counts)](const Value&) { return Outcome{}; });
  const int held_by_test = counts->live.load();
  const auto [out, errs] = DivideAndConquer(Value(), evaluators, starter);
  EXPECT_EQ(counts->live.load(), held_by_test);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].message(),
            "could not start a worker task: the starter threw an exception that is not a std::exception");
}

}  // namespace
}  // namespace fanout
