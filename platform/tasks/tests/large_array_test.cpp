#include "fanout/tasks/large_array.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "fanout_test/sanitizers.hpp"

namespace fanout::tasks {
namespace {

struct Counted {
  static inline int live = 0;
  static inline int made = 0;
  static inline int throw_at = -1;
  int value = 7;
  Counted() {
    if (made++ == throw_at) throw std::runtime_error("made enough");
    ++live;
  }
  Counted(const Counted&) = delete;
  ~Counted() { --live; }
};

class LargeArrayTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { Counted::live = Counted::made = 0, Counted::throw_at = -1; }
};

// Below and above the size that comes straight from the system.
INSTANTIATE_TEST_SUITE_P(Sizes, LargeArrayTest, ::testing::Values(std::size_t{100}, std::size_t{1} << 20));

TEST_P(LargeArrayTest, MakesEveryElementAndDestroysThemWithIt) {
  {
    LargeArray<Counted> array(GetParam());
    ASSERT_EQ(array.size(), GetParam());
    EXPECT_EQ(Counted::live, static_cast<int>(GetParam()));
    for (std::size_t i = 0; i < array.size(); ++i) ASSERT_EQ(array[i].value, 7);
    array[GetParam() - 1].value = 8;
    LargeArray<Counted> moved = std::move(array);
    EXPECT_EQ(moved[GetParam() - 1].value, 8);
    EXPECT_EQ(array.size(), 0u);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST_P(LargeArrayTest, AnElementThatThrowsUndoesTheOthers) {
  Counted::throw_at = static_cast<int>(GetParam() / 2);
  EXPECT_THROW(LargeArray<Counted>{GetParam()}, std::runtime_error);
  EXPECT_EQ(Counted::live, 0);
}

TEST(LargeArrayAlignmentTest, ALargeArrayStartsOnAHugePageBoundary) {
  LargeArray<std::uint64_t> array(std::size_t{1} << 20);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&array[0]) % detail::kHugePageBytes, 0u);
  EXPECT_EQ(array[(std::size_t{1} << 20) - 1], 0u);
}

std::uintptr_t HugePageOf(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) & ~(detail::kHugePageBytes - 1);
}

TEST(LargeArrayScopeTest, MidSizedArraysShareAHugePageAndOutliveTheScope) {
  std::unique_ptr<LargeArray<std::uint64_t>> first;
  std::unique_ptr<LargeArray<std::uint64_t>> second;
  {
    LargeArrayScope scope(std::size_t{1} << 20);                                       // expects a huge page's worth
    first = std::make_unique<LargeArray<std::uint64_t>>(std::size_t{100} << 10 >> 3);  // 100 KiB
    second = std::make_unique<LargeArray<std::uint64_t>>(std::size_t{300} << 10 >> 3);
  }
  EXPECT_EQ(HugePageOf(&(*first)[0]), HugePageOf(&(*second)[0]));
  (*second)[second->size() - 1] = 5;
  std::thread([&first] { first.reset(); }).join();  // the page stays for the other
  EXPECT_EQ((*second)[second->size() - 1], 5u);
  EXPECT_EQ((*second)[0], 0u);
}

TEST(LargeArrayScopeTest, AScopeCarvesFromABlockSizedForWhatItExpects) {
  LargeArrayScope scope(LargeArrayScope::kMinBytes);
  LargeArray<std::uint64_t> first(std::size_t{8} << 10 >> 3);  // 8 KiB
  LargeArray<std::uint64_t> second(std::size_t{8} << 10 >> 3);
  LargeArray<std::uint64_t> too_big(std::size_t{1} << 20 >> 3);  // more than the block: from the heap
  EXPECT_EQ(&second[0], &first[0] + first.size());
  too_big[too_big.size() - 1] = 7;
  EXPECT_EQ(too_big[too_big.size() - 1], 7u);
}

// Room in place takes the arrays that fit, small ones too, one after another
// on cache lines; one that does not fit comes from elsewhere, and the room
// is handed out only once.
TEST(LargeArrayScopeTest, RoomInPlaceTakesTheArraysThatFit) {
  alignas(detail::kCacheLine) unsigned char room[512];
  const auto in_room = [&room](const void* p) {
    const auto* byte = static_cast<const unsigned char*>(p);
    return byte >= room && byte < room + sizeof room;
  };
  std::unique_ptr<LargeArray<std::uint64_t>> kept;
  {
    LargeArrayScope scope(0, room, sizeof room);
    LargeArray<std::uint64_t> first(3);  // 24 bytes, a cache line of room
    LargeArray<std::uint64_t> second(40);
    LargeArray<std::uint64_t> too_big(40);  // 320 bytes, more than is left
    EXPECT_EQ(static_cast<const void*>(&first[0]), static_cast<const void*>(room));
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&second[0]), room + detail::kCacheLine);
    EXPECT_FALSE(in_room(&too_big[0]));
    too_big[39] = 9;
    EXPECT_EQ(too_big[39], 9u);
    kept = std::make_unique<LargeArray<std::uint64_t>>(8);  // a cache line, still in the room
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&(*kept)[0]), room + 6 * detail::kCacheLine);
  }
  (*kept)[7] = 3;
  EXPECT_EQ((*kept)[7], 3u);
  kept.reset();  // gives nothing back: the room is the caller's
  LargeArray<std::uint64_t> after_the_scope(3);
  EXPECT_FALSE(in_room(&after_the_scope[0]));
}

// A freed block keeps what was written in it when it is kept for reuse; a
// fresh one from the system is all zeros. The mark goes past the header,
// which a block's user does not own.
constexpr unsigned char kMark = 0xA5;

unsigned char& MarkOf(detail::CarvedBlock* block) {
  return reinterpret_cast<unsigned char*>(block)[detail::kCarvedHeaderBytes];
}

detail::CarvedBlock* MapHugePage() {
  return detail::CarvedBlock::Map(detail::kHugePageBytes);
}

TEST(KeptBlocksTest, AFewFreedHugePagesAreReusedAndTheRestGoBack) {
  constexpr std::size_t kBlocks = 2 * detail::kKeptHugePageBlocks;
  detail::CarvedBlock* blocks[kBlocks];
  for (detail::CarvedBlock*& block : blocks) {
    block = MapHugePage();
    ASSERT_NE(block, nullptr);
    MarkOf(block) = kMark;
  }
  for (detail::CarvedBlock* block : blocks) block->Unreference();
  std::size_t reused = 0;
  for (detail::CarvedBlock*& block : blocks) {
    block = MapHugePage();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % detail::kHugePageBytes, 0u);
    if (MarkOf(block) == kMark) ++reused;
  }
  for (detail::CarvedBlock* block : blocks) block->Unreference();
  EXPECT_EQ(reused, detail::kKeptHugePageBlocks);
}

// Pieces hold their block: it goes back only once the last one has.
TEST(KeptBlocksTest, ABlockGoesBackOnlyWithItsLastPiece) {
  detail::CarvedBlock* block = detail::CarvedBlock::Map(detail::kSmallestBlockBytes);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->bytes, detail::kSmallestBlockBytes);
  void* first = block->Carve(1024);
  void* second = block->Carve(1024);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(second) - static_cast<unsigned char*>(first), 1024);
  EXPECT_EQ(block->Carve(detail::kSmallestBlockBytes), nullptr) << "a piece larger than what is left";
  block->Unreference();  // the carver's
  block->Unreference();  // the first piece's
  EXPECT_EQ(block->references.load(), 1u);
  static_cast<unsigned char*>(second)[0] = 1;  // still the block's
  block->Unreference();
}

// A child made by fork() has copies of the blocks its parent kept: it may
// reuse them, and what it writes there stays its own.
TEST(KeptBlocksTest, AForkedChildReusesItsCopiesOfTheKeptBlocks) {
  detail::CarvedBlock* kept = MapHugePage();
  ASSERT_NE(kept, nullptr);
  MarkOf(kept) = kMark;
  kept->Unreference();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    detail::CarvedBlock* block = MapHugePage();
    if (block == nullptr || MarkOf(block) != kMark) _exit(1);
    MarkOf(block) = 0;
    reinterpret_cast<unsigned char*>(block)[detail::kHugePageBytes - 1] = 1;
    block->Unreference();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not get the kept block";
  detail::CarvedBlock* block = MapHugePage();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(MarkOf(block), kMark) << "the child's write reached the parent";
  block->Unreference();
}

// The address space the process holds now, in bytes.
[[maybe_unused]] std::size_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Under an address-space limit that leaves room for the array but not for
// the huge-page-aligned mapping it would rather have (its size rounded up
// to huge pages, plus one to align it), the array comes from the heap.
TEST(LargeArrayLimitTest, UnderAnAddressSpaceLimitALargeArrayComesFromTheHeap) {
#ifdef FANOUT_TEST_SANITIZED
  GTEST_SKIP() << "sanitizers reserve far more address space than any limit leaves";
#else
  constexpr std::size_t kBytes = std::size_t{3} << 20;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlim_t limit = static_cast<rlim_t>(AddressSpaceInUse() + kBytes + (std::size_t{1} << 20));
    const rlimit address_space{limit, limit};
    if (setrlimit(RLIMIT_AS, &address_space) != 0) _exit(2);
    try {
      LargeArray<unsigned char> array(kBytes);
      array[0] = 1;
      array[kBytes - 1] = 1;
      _exit(array[0] + array[kBytes - 1] == 2 ? 0 : 3);
    } catch (const std::bad_alloc&) {
      _exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: std::bad_alloc where the heap had room";
#endif
}

}  // namespace
}  // namespace fanout::tasks
