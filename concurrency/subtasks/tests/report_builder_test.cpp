// The report an early end builds: what it keeps of the queues.

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "call_state.hpp"

namespace fanout::internal {
namespace {

// A queue whose oldest put is under way for a few looks: it has its place,
// so the item behind it, whose put has returned, is held back until it is
// in.
template <typename T>
class QueueWithAPutUnderWay {
 public:
  QueueWithAPutUnderWay(std::deque<T> items, int looks_until_in) : items_(std::move(items)), looks_(looks_until_in) {}

  std::optional<T> TryTake() {
    if (looks_ > 0 || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  bool PutInProgress() const {
    if (looks_ == 0) return false;
    --looks_;
    return true;
  }

 private:
  std::deque<T> items_;
  mutable int looks_;
};

TEST(ReportBuilderTest, AnEarlyEndKeepsOutcomesQueuedBehindAPutUnderWay) {
  ReportBuilder report(4, true);
  QueueWithAPutUnderWay<From<Value>> results({{0, Value::Text("under way")}, {2, Value::Text("returned")}}, 3);
  QueueWithAPutUnderWay<From<Failure>> failures({}, 0);
  const std::size_t cut = report.CutShort(results, failures, Failure("deadline exceeded"));
  EXPECT_EQ(cut, 2u);
  const Report taken = report.Take();
  ASSERT_EQ(taken.out.size(), 2u);
  EXPECT_EQ(taken.out_from, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(taken.errs_from, (std::vector<std::size_t>{1, 3}));
}

// A put that never finishes (its thread is gone) is not waited for without
// end: its outcome, and what is behind it, count as cut short.
TEST(ReportBuilderTest, APutThatNeverFinishesIsWaitedForOnlyBriefly) {
  ReportBuilder report(2, true);
  QueueWithAPutUnderWay<From<Value>> results({{0, Value::Text("never in")}}, 1 << 30);
  QueueWithAPutUnderWay<From<Failure>> failures({}, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(report.CutShort(results, failures, Failure("deadline exceeded")), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace fanout::internal
