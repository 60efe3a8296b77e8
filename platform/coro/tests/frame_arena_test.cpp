#include "fanout/coro/frame_arena.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fanout/coro/runtime.hpp"
#include "fanout/coro/task.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FANOUT_TEST_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FANOUT_TEST_SANITIZED 1
#endif
#endif

namespace fanout::coro {
namespace {

// Enough expected frames that the arena is used for frames of any size.
constexpr std::size_t kManyFrames = 1 << 20;

Task<long> Twice(long value) {
  co_await Sleep(std::chrono::microseconds(1));  // the frame lives across a suspension
  co_return 2 * value;
}

Task<long> SumOf(std::vector<Task<long>> tasks) {
  long sum = 0;
  for (Task<long>& task : tasks) sum += co_await std::move(task);
  co_return sum;
}

TEST(FrameArenaTest, TasksMadeInAnArenaRunAfterTheArenaIsGone) {
  std::vector<Task<long>> tasks;
  {
    FrameArena arena(kManyFrames);
    const FrameArena::Scope scope(arena);
    for (long i = 0; i < 20000; ++i) tasks.push_back(Twice(i));
  }
  for (const Task<long>& task : tasks) ASSERT_TRUE(task);
  EXPECT_EQ(Runtime::Shared().BlockOn(SumOf(std::move(tasks))), 20000L * 19999L);
}

TEST(FrameArenaTest, ManyThreadsMakeFramesInOneArenaAtOnce) {
  constexpr int kThreads = 4;
  constexpr long kEach = 10000;
  auto arena = std::make_unique<FrameArena>(kManyFrames);
  std::vector<std::vector<Task<long>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const FrameArena::Scope scope(*arena);
      for (long i = 0; i < kEach; ++i) made[t].push_back(Twice(1));
    });
  }
  for (std::thread& thread : threads) thread.join();
  arena.reset();
  for (int t = 0; t < kThreads; ++t) {
    // Half run, half are destroyed without running: both give the memory back.
    made[t].resize(kEach / 2);
    EXPECT_EQ(Runtime::Shared().BlockOn(SumOf(std::move(made[t]))), kEach);
  }
}

TEST(FrameArenaTest, ScopesNestAndRestoreTheOuterArena) {
  FrameArena outer(kManyFrames);
  FrameArena inner(kManyFrames);
  std::vector<Task<long>> tasks;
  {
    const FrameArena::Scope outer_scope(outer);
    {
      const FrameArena::Scope inner_scope(inner);
      tasks.push_back(Twice(1));
    }
    tasks.push_back(Twice(2));
  }
  tasks.push_back(Twice(3));  // from the heap
  EXPECT_EQ(Runtime::Shared().BlockOn(SumOf(std::move(tasks))), 12);
}

[[maybe_unused]] long VirtualMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string field;
  long kib = -1;
  while (status >> field) {
    if (field == "VmSize:" && status >> kib) return kib;
  }
  return -1;
}

// Under a real address-space limit that leaves no room for a chunk, frames
// come from the heap; once that is gone too, tasks come back empty.
TEST(FrameArenaTest, WithoutRoomForAChunkFramesComeFromTheHeapThenNotAtAll) {
#ifdef FANOUT_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve far more address space than any limit leaves";
#else
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FrameArena arena(kManyFrames);
    std::vector<Task<long>> tasks;
    tasks.reserve(1 << 20);
    const rlim_t limit = static_cast<rlim_t>(VirtualMemoryKiB() + 1024) * 1024;  // less than two chunks
    const rlimit address_space{limit, limit};
    if (setrlimit(RLIMIT_AS, &address_space) != 0) _exit(2);
    const FrameArena::Scope scope(arena);
    for (int i = 0; i < 1000; ++i) {
      tasks.push_back(Twice(i));
      if (!tasks.back()) _exit(3);  // the heap still had room
    }
    while (tasks.size() < tasks.capacity()) {
      tasks.push_back(Twice(0));
      if (!tasks.back()) _exit(0);
    }
    _exit(4);  // a million frames in a megabyte?
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace fanout::coro
