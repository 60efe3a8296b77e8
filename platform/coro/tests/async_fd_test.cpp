/*
 * Drives AsyncFd against a live Runtime: coroutines read, or wait for readiness, while pipe and
 * socket writes, deadlines, stop requests and forked children act on them. Simple cases run one
 * coroutine through BlockOn on the shared runtime. Tests that depend on the number of workers
 * build their own Runtime and schedule detached readers, which count their results in atomics and
 * unpark the test thread when the last one is done. Cases with refused system calls run in a child
 * process and report only through its exit status. An AsyncFd has to be destroyed before its
 * descriptor is closed, so pipes are declared first.
 */
#include "fanout/coro/async_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/coro/task.hpp"
#include "fanout_test/cpu_time.hpp"
#include "fanout_test/sanitizers.hpp"
#include "fanout_test/threads.hpp"

namespace fanout::coro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns both ends and closes them in its destructor. Pass it by reference: a copy would close the
// same two descriptors again.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close(read);
    close(write);
  }
  // The texts are a few bytes long and fit an empty pipe, so a single write takes them whole. A
  // failed assertion returns from Put only, and the caller goes on.
  void Put(const std::string& text) const { ASSERT_EQ(::write(write, text.data(), text.size()), ssize_t(text.size())); }
};

// Reads what is there, waiting for readiness only after EAGAIN.
Task<std::string> ReadSome(AsyncFd& fd) {
  char buffer[256];
  for (;;) {
    // Zero bytes means the write end is closed and gives an empty string, so an empty result is
    // end of input and not a reason to wait.
    const ssize_t got = ::read(fd.fd(), buffer, sizeof buffer);
    if (got >= 0) co_return std::string(buffer, std::size_t(got));
    if (errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "read");
    // The result is not needed: the loop reads again, and a wakeup without input costs one more
    // EAGAIN and another wait.
    co_await fd.Readable();
  }
}

// Wraps the bare wait in a task for BlockOn. It does not read, so a test sees the result of the
// wait itself and the input stays in the pipe.
Task<bool> WaitReadable(AsyncFd& fd, Clock::time_point deadline) {
  co_return co_await fd.Readable(deadline);
}

TEST(AsyncFdTest, AWaitEndsWhenInputComesFromAnotherThread) {
  Pipe pipe;
  AsyncFd watched(pipe.read);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    pipe.Put("hello");
  });
  const auto start = Clock::now();
  EXPECT_EQ(Runtime::Shared().BlockOn(ReadSome(watched)), "hello");
  // The writer's 50 ms may begin before `start` is taken, so the bound leaves 10 ms of slack.
  EXPECT_GE(Clock::now() - start, 40ms);
  writer.join();
}

TEST(AsyncFdTest, ReadinessThatCameBeforeTheWaitIsKeptForIt) {
  Pipe pipe;
  AsyncFd watched(pipe.read);
  pipe.Put("x");
  std::this_thread::sleep_for(20ms);  // the edge reaches the reactor, or not: either way
  // The deadline turns a lost edge into a false result instead of a test that hangs.
  EXPECT_TRUE(Runtime::Shared().BlockOn(WaitReadable(watched, Clock::now() + 3s)));
}

TEST(AsyncFdTest, ADeadlineEndsTheWaitWithFalseAndLaterInputStillWakes) {
  Pipe pipe;
  AsyncFd watched(pipe.read);
  const auto start = Clock::now();
  EXPECT_FALSE(Runtime::Shared().BlockOn(WaitReadable(watched, start + 50ms)));
  const auto elapsed = Clock::now() - start;
  // No slack is needed here: the deadline was computed from the same `start`, so a false result
  // before 50 ms would be a wait that ended early.
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, 3s);
  // A deadline already passed does not wait, and does not take readiness.
  EXPECT_FALSE(Runtime::Shared().BlockOn(WaitReadable(watched, start)));
  pipe.Put("late");
  EXPECT_EQ(Runtime::Shared().BlockOn(ReadSome(watched)), "late");
}

Task<std::string> ReadOrCancelled(AsyncFd& fd) {
  try {
    co_return co_await ReadSome(fd);
  } catch (const Cancelled&) {
    co_return "cancelled";
  }
}

TEST(AsyncFdTest, AStopRequestEndsTheWaitAtOnceAndLeavesTheDescriptorUsable) {
  Pipe pipe;
  AsyncFd watched(pipe.read);
  // With 0 ms the stop is requested before the coroutine starts, and the thread's second request
  // changes nothing. With 30 ms it arrives while the coroutine is waiting.
  for (const auto delay : {0ms, 30ms}) {
    std::stop_source stop;
    if (delay == 0ms) stop.request_stop();
    std::thread stopper([&] {
      std::this_thread::sleep_for(delay);
      stop.request_stop();
    });
    const auto start = Clock::now();
    // ReadOrCancelled turns the Cancelled exception into a string, so BlockOn returns normally and
    // both rounds can use the same descriptor.
    EXPECT_EQ(Runtime::Shared().BlockOn(WithStopToken(stop.get_token(), ReadOrCancelled(watched))), "cancelled");
    EXPECT_LT(Clock::now() - start, 3s);
    stopper.join();
  }
  pipe.Put("after");
  EXPECT_EQ(Runtime::Shared().BlockOn(ReadSome(watched)), "after");
}

Task<void> FillThenWaitBoth(AsyncFd& fd, std::atomic<int>& resumed) {
  // Fills the send buffer, then waits to write and to read at once.
  std::vector<char> block(65536, 'x');
  // A short write counts as progress. The loop ends at the first write that takes nothing, and the
  // errno check then confirms that the buffer was full and nothing else failed.
  while (::write(fd.fd(), block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, EAGAIN);
  struct Both {
    static Task<void> Write(AsyncFd& fd, std::atomic<int>& resumed) {
      EXPECT_TRUE(co_await fd.Writable(Clock::now() + 10s));
      ++resumed;
    }
  };
  Task<void> writing = Both::Write(fd, resumed);
  EXPECT_TRUE(co_await fd.Readable(Clock::now() + 10s));
  ++resumed;
  // Keeps this coroutine from finishing before the writer, so that `resumed` has both increments,
  // 2 in total, when BlockOn returns.
  co_await std::move(writing);
}

TEST(AsyncFdTest, OneReaderAndOneWriterWaitAtOnce) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<int> resumed{0};
  std::thread peer([&] {
    std::this_thread::sleep_for(50ms);
    std::vector<char> sink(1 << 20);
    // Both ends were created nonblocking. The peer makes its own end blocking so that its read
    // waits for data instead of failing with EAGAIN.
    const int flags = fcntl(pair[1], F_GETFL);
    fcntl(pair[1], F_SETFL, flags & ~O_NONBLOCK);
    ASSERT_GT(::read(pair[1], sink.data(), sink.size()), 0);  // room to write
    ASSERT_EQ(::write(pair[1], "y", 1), 1);                   // something to read
  });
  {
    // The inner block destroys the AsyncFd before pair[0] is closed below.
    AsyncFd watched(pair[0]);
    Runtime::Shared().BlockOn(FillThenWaitBoth(watched, resumed));
  }
  peer.join();
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(resumed.load(), 2);
}

// Waits on `pipes` at once from detached coroutines; returns how many read
// what was written.
detail::Detached DetachedReader(AsyncFd& fd, std::atomic<int>& good, std::atomic<int>& left, tasks::Parker& all_done) {
  const std::string got = co_await ReadSome(fd);
  if (got == "ping") ++good;
  // fetch_sub returns the value before the subtraction, so only the last reader sees 1 and
  // unparks. `good` is raised first, so the woken thread finds the full count.
  if (left.fetch_sub(1) == 1) all_done.Unpark();
}

TEST(AsyncFdTest, AThousandWaitsHoldNoThreadEach) {
  constexpr int kWaits = 1000;
  std::vector<rlimit> restore(1);
  getrlimit(RLIMIT_NOFILE, &restore[0]);
  // Each pipe takes two descriptors: 1000 waits need 2000, and 100 more are left for the rest of
  // the process.
  if (restore[0].rlim_cur < 2 * kWaits + 100) GTEST_SKIP() << "needs " << 2 * kWaits + 100 << " file descriptors";
  Runtime runtime(Runtime::Options{.workers = 2});
  std::vector<Pipe> pipes(kWaits);
  std::vector<AsyncFd> watched;
  // With the room set aside, growing the vector moves no element. The coroutines later hold
  // references into it, so it must not change once they are scheduled.
  watched.reserve(kWaits);
  for (Pipe& pipe : pipes) watched.emplace_back(pipe.read, runtime);
  std::atomic<int> good{0};
  std::atomic<int> left{kWaits};
  tasks::Parker all_done;
  // Starting the workers first puts them in the baseline, so a higher count later can only come
  // from threads started after it.
  ASSERT_TRUE(runtime.StartWorkers());
  const std::size_t threads_before = fanout_test::ThreadCount();  // every worker
  for (AsyncFd& fd : watched) {
    detail::Detached reader = DetachedReader(fd, good, left, all_done);
    ASSERT_TRUE(reader);
    detail::Schedule(runtime, reader.runnable());
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fanout_test::ThreadCount(), threads_before) << "waits started threads";
  for (Pipe& pipe : pipes) pipe.Put("ping");
  all_done.Park();
  EXPECT_EQ(good.load(), kWaits);
}

// A coroutine on `runtime` waiting to read a pipe, until Finish writes to it.
struct OnePendingReader {
  explicit OnePendingReader(Runtime& runtime) : watched(pipe.read, runtime) {
    detail::Detached reader = DetachedReader(watched, good, left, done);
    detail::Schedule(runtime, reader.runnable());
  }
  // Call this before the object goes away: the detached coroutine holds references to the fields
  // until it has unparked `done`.
  void Finish() {
    pipe.Put("ping");
    done.Park();
    EXPECT_EQ(good.load(), 1);
  }
  // The order of the fields matters: `watched` is built from `pipe.read`, and it is destroyed
  // before `pipe` closes the descriptor.
  Pipe pipe;
  AsyncFd watched;
  std::atomic<int> good{0};
  std::atomic<int> left{1};
  tasks::Parker done;
};

Task<int> Forty() {
  co_return 40;
}

// Resumed by a worker, whose timer it needs.
Task<int> FortyAfterASleep() {
  co_await Sleep(1ms);
  co_return 40;
}

TEST(AsyncFdTest, WorkFromOutsideWakesTheWorkerWaitingInTheReactor) {
  // One worker, waiting in epoll for a pipe that never becomes readable:
  // work queued from this thread must reach it through the reactor.
  Runtime runtime(Runtime::Options{.workers = 1});
  OnePendingReader reader(runtime);
  std::this_thread::sleep_for(50ms);  // the worker is in epoll now
  // Repeated so that the worker has to be reached again after earlier wakeups, not just once.
  for (int round = 0; round < 20; ++round) EXPECT_EQ(runtime.BlockOn(FortyAfterASleep(), false), 40);
  reader.Finish();
}

// Runs `body` in a child whose seccomp filter fails `system_call` with
// `error`, as sandboxes that predate a call, or refuse it, do; the child
// must return true.
template <typename Body>
void ExpectChildPassesWithSystemCallRefused(int system_call, int error, Body body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Loads the system call number and compares it. On a match the jump skips 0 instructions and
    // reaches the errno return; otherwise it skips 1 and reaches the allow return.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(system_call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{sizeof program / sizeof program[0], program};
    // Without no_new_privs an unprivileged process may not install a filter. A filter cannot be
    // taken off again, which is why this happens in a child. Status 2 tells a failed setup from a
    // body that returned false, which gives 1.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      _exit(2);
    }
    // _exit skips the exit handlers and static destructors copied from the parent. A failed EXPECT
    // inside `body` does not reach the parent, so `body` must put what it checks into its result.
    _exit(body() ? 0 : 1);
  }
  const std::optional<int> status = testing::WaitForChild(pid);
  ASSERT_TRUE(status.has_value()) << "the child hung or was killed";
  EXPECT_EQ(*status, 0);
}

Task<void> SleepFor(std::chrono::microseconds duration) {
  co_await Sleep(duration);
}

// The median time a Sleep(200 us) takes on `runtime`, whose one worker
// waits in the reactor for a descriptor meanwhile.
std::chrono::microseconds MedianShortSleep(Runtime& runtime) {
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 51; ++i) {
    const auto start = std::chrono::steady_clock::now();
    runtime.BlockOn(SleepFor(200us), false);
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  // Of 51 samples, index 25 has 25 on either side. The median keeps a few samples delayed by a
  // loaded machine from deciding the result.
  std::nth_element(took.begin(), took.begin() + 25, took.end());
  return took[25];
}

TEST(AsyncFdTest, TimersStayPreciseWhileADescriptorIsWatched) {
  // A wait in epoll with a whole-millisecond timeout would make every one
  // of them take a millisecond or more.
  Runtime runtime(Runtime::Options{.workers = 1});
  // Measured before a descriptor is watched; it is printed for comparison and not checked.
  const std::chrono::microseconds without = MedianShortSleep(runtime);
  OnePendingReader reader(runtime);
  std::this_thread::sleep_for(50ms);  // the worker is in epoll now
  const std::chrono::microseconds median = MedianShortSleep(runtime);
  reader.Finish();
  EXPECT_LT(median, 1000us);
  std::printf("a 200 us sleep took %lld us (median) with a descriptor watched, %lld us without\n",
              static_cast<long long>(median.count()), static_cast<long long>(without.count()));
}

TEST(AsyncFdTest, ASandboxThatRefusesThePreciseWaitStillWaits) {
  if (fanout_test::kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while another thread frees";
  ExpectChildPassesWithSystemCallRefused(SYS_epoll_pwait2, ENOSYS, [] {
    Runtime runtime(Runtime::Options{.workers = 1});
    OnePendingReader reader(runtime);
    const auto start = std::chrono::steady_clock::now();
    runtime.BlockOn(SleepFor(2ms), false);
    // Checks only that the sleep was not cut short; how late it may end is left open, since a
    // fallback wait can be coarser.
    const bool slept = std::chrono::steady_clock::now() - start >= 2ms;
    reader.Finish();
    // Repeats the check made in Finish, because an EXPECT that fails in the child would not change
    // its exit status.
    return slept && reader.good.load() == 1;
  });
}

TEST(AsyncFdTest, AnIdleRuntimeWaitingOnADescriptorCostsNoCpu) {
  if (fanout_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's own background thread uses CPU";
  Runtime runtime(Runtime::Options{.workers = 2});
  OnePendingReader reader(runtime);
  // Gives the workers time to start and go idle, so that their startup is not measured.
  std::this_thread::sleep_for(100ms);
  const double spent = fanout_test::CpuSecondsOthersUseWhileSleeping(1s);
  reader.Finish();
  EXPECT_LT(spent, 0.001) << spent * 1e3 << " ms of CPU while idle";
}

TEST(AsyncFdTest, ADescriptorEpollDoesNotTakeIsAClearError) {
  // epoll refuses regular files with EPERM, which is the error expected below. It must come from
  // the constructor, before anything can wait.
  const int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  try {
    AsyncFd watched(file);
    ADD_FAILURE() << "a regular file was accepted";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
  }
  close(file);
}

// The pauses give the reads time to find their pipes empty and wait. The order matches the child's
// reads: the new pipe first, then the one from before the fork. Both pipes must outlive the
// coroutine.
detail::Detached WriteLater(const Pipe& first, const Pipe& second) {
  co_await Sleep(20ms);
  first.Put("child");
  co_await Sleep(20ms);
  second.Put("again");
}

TEST(AsyncFdTest, AForkedChildGetsAWorkingReactor) {
  if (fanout_test::kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while another thread frees";
  Pipe before_fork;
  AsyncFd outlives_fork(before_fork.read);
  before_fork.Put("parent");
  // Uses the shared runtime before the fork, so the child inherits one that has already run, along
  // with a registered descriptor.
  EXPECT_EQ(Runtime::Shared().BlockOn(ReadSome(outlives_fork)), "parent");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No std::thread here: ThreadSanitizer cannot follow new threads in a
    // forked child. A coroutine writes once the reads wait.
    Pipe fresh;
    AsyncFd watched(fresh.read);
    detail::Detached writer = WriteLater(fresh, before_fork);
    detail::Schedule(Runtime::Shared(), writer.runnable());
    const std::string child = Runtime::Shared().BlockOn(ReadSome(watched));
    // This AsyncFd was made in the parent, so the child's reactor has to watch it as well. Both
    // processes share the pipe, but the parent only waits for the child and does not take the
    // text.
    const std::string again = Runtime::Shared().BlockOn(ReadSome(outlives_fork));
    _exit(child == "child" && again == "again" ? 0 : 1);
  }
  const std::optional<int> status = testing::WaitForChild(pid);
  ASSERT_TRUE(status.has_value()) << "the child hung or was killed";
  EXPECT_EQ(*status, 0);
}

// A sandbox that refuses epoll: waiting on descriptors fails clearly, and
// the rest of the runtime goes on.
TEST(AsyncFdTest, ASandboxThatRefusesEpollGivesAClearErrorAndSleepsStillWork) {
  if (fanout_test::kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while another thread frees";
  ExpectChildPassesWithSystemCallRefused(SYS_epoll_create1, EPERM, [] {
    Runtime runtime(Runtime::Options{.workers = 1});
    Pipe pipe;
    bool refused = false;
    try {
      AsyncFd watched(pipe.read, runtime);
    } catch (const std::system_error& error) {
      refused = error.code() == std::errc::operation_not_permitted;
    }
    // Runs after the constructor has thrown, to show that the refusal leaves the runtime able to
    // run a coroutine.
    const bool slept = runtime.BlockOn(Forty()) == 40;
    return refused && slept;
  });
}

}  // namespace
}  // namespace fanout::coro
