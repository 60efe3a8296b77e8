#include "fanout/tasks/large_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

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
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&array[0]) % detail::kLargeBlockBytes, 0u);
  EXPECT_EQ(array[(std::size_t{1} << 20) - 1], 0u);
}

std::uintptr_t HugePageOf(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) & ~(detail::kLargeBlockBytes - 1);
}

TEST(LargeArrayScopeTest, MidSizedArraysShareAHugePageAndOutliveTheScope) {
  std::unique_ptr<LargeArray<std::uint64_t>> first;
  std::unique_ptr<LargeArray<std::uint64_t>> second;
  {
    LargeArrayScope scope(LargeArrayScope::kMinBytes);
    first = std::make_unique<LargeArray<std::uint64_t>>(std::size_t{100} << 10 >> 3);  // 100 KiB
    second = std::make_unique<LargeArray<std::uint64_t>>(std::size_t{300} << 10 >> 3);
  }
  EXPECT_EQ(HugePageOf(&(*first)[0]), HugePageOf(&(*second)[0]));
  (*second)[second->size() - 1] = 5;
  std::thread([&first] { first.reset(); }).join();  // the page stays for the other
  EXPECT_EQ((*second)[second->size() - 1], 5u);
  EXPECT_EQ((*second)[0], 0u);
}

}  // namespace
}  // namespace fanout::tasks
