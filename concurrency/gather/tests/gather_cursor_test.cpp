// What an early end keeps of the queues.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gather_cursor.hpp"
#include "report_builder.hpp"

namespace fanout {
inline namespace gather {
namespace internal {
namespace {

// A queue whose oldest put is under way for a few looks: it has its place
// (size counts it), so the item behind it, whose put has returned, is held
// back until it is in.
template <typename T>
class QueueWithAPutUnderWay {
 public:
  QueueWithAPutUnderWay(std::deque<T> items, int looks_until_in) : items_(std::move(items)), looks_(looks_until_in) {}

  std::size_t size() const { return items_.size(); }
  std::optional<T> TryTake() {
    if (looks_ > 0) {
      --looks_;
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::deque<T> items_;
  int looks_;
};

// The call a cursor gathers: its queues, and nothing begun to take back.
struct FakeCall {
  std::size_t n;
  QueueWithAPutUnderWay<From<Value>> results;
  QueueWithAPutUnderWay<From<Failure>> failures;

  std::size_t size() const { return n; }
  QueueWithAPutUnderWay<From<Value>>& gather() { return results; }
  QueueWithAPutUnderWay<From<Failure>>& errors() { return failures; }
  void RequestStop() {}
  std::size_t TakeBack() { return 0; }
};

// Ends the call at once and gathers what the end leaves; returns how many
// were cut short.
std::size_t EndAndGather(FakeCall& call, ReportBuilder& report) {
  const CallOptions options;
  GatherCursor<FakeCall> cursor(call, &options);
  cursor.EndEarly(Failure("deadline exceeded"), CallEnd::kDeadline);
  std::size_t cut = 0;
  for (std::optional<Arrival> arrival; cursor.Poll(arrival) == GatherCursor<FakeCall>::Step::kArrival;) {
    if (arrival->outcome.failure.message() == "deadline exceeded") ++cut;
    report.Record(std::move(*arrival));
  }
  return cut;
}

TEST(GatherCursorTest, AnEarlyEndKeepsOutcomesQueuedBehindAPutUnderWay) {
  ReportBuilder report(4);
  FakeCall call{4, {{{0, Value::Text("under way")}, {2, Value::Text("returned")}}, 3}, {{}, 0}};
  const std::size_t cut = EndAndGather(call, report);
  EXPECT_EQ(cut, 2u);
  const Report taken = report.Take();
  ASSERT_EQ(taken.out.size(), 2u);
  EXPECT_EQ(taken.out_from, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(taken.errs_from, (std::vector<std::size_t>{1, 3}));
}

// A put that never finishes (its thread is gone) is not waited for without
// end: its outcome, and what is behind it, count as cut short.
TEST(GatherCursorTest, APutThatNeverFinishesIsWaitedForOnlyBriefly) {
  ReportBuilder report(2);
  FakeCall call{2, {{{0, Value::Text("never in")}}, 1 << 30}, {{}, 0}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EndAndGather(call, report), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace internal
}  // namespace gather
}  // namespace fanout
