/*
 * Checks how List manages its room and how Value shares, compares and releases its contents.
 * Values are built by filling a List and moving it into Value::FromList, and copies of a Value
 * then refer to the same contents. The later tests stress the release of those contents: very deep
 * nesting on a small stack, a subtree with a second holder, two threads letting go at once, and
 * assignment of a value to itself.
 */
#include "fanout/value/value.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <latch>
#include <thread>

namespace fanout {
namespace {

TEST(ListTest, KeepsTheRoomItWasCreatedWith) {
  List list = List::WithRoom(3);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.room(), 3u);
  for (int i = 0; i < 3; ++i) list.Append(Value::Text("x"));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.room(), 3u);
}

// Room goes 0, 1, 2, 4: the third append finds two places full and doubles them.
TEST(ListTest, DoublesTheRoomWhenOutgrown) {
  List list;
  EXPECT_EQ(list.room(), 0u);
  list.Append(Value());
  EXPECT_EQ(list.room(), 1u);
  list.Append(Value());
  list.Append(Value());
  EXPECT_EQ(list.room(), 4u);
}

TEST(ListTest, CopyKeepsEntriesAndRoomMoveEmptiesTheSource) {
  List list = List::WithRoom(5);
  list.Append(Value::Text("a"));
  const List copy = list;
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.room(), 5u);
  // SameAs asks for shared contents, so copying a list copies its entries as handles, not their
  // texts.
  EXPECT_TRUE(copy[0].SameAs(list[0]));
  const List moved = std::move(list);
  EXPECT_EQ(moved.room(), 5u);
  EXPECT_EQ(list.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(list.room(), 0u);
}

TEST(ValueTest, KindsAndTheirNames) {
  const Value absent;
  const Value text = Value::Text("hi");
  const Value list = Value::FromList(List());
  EXPECT_TRUE(absent.is_absent());
  EXPECT_EQ(absent.kind(), Value::Kind::kAbsent);
  EXPECT_EQ(absent.kind_name(), "interface {}");
  // Asking for the contents of another kind yields null, so callers can test the pointer instead
  // of the kind.
  EXPECT_EQ(absent.text(), nullptr);
  EXPECT_EQ(text.kind(), Value::Kind::kText);
  EXPECT_EQ(text.kind_name(), "string");
  ASSERT_NE(text.text(), nullptr);
  EXPECT_EQ(*text.text(), "hi");
  EXPECT_EQ(text.list(), nullptr);
  EXPECT_EQ(list.kind(), Value::Kind::kList);
  EXPECT_EQ(list.kind_name(), "[]interface {}");
  EXPECT_NE(list.list(), nullptr);
}

TEST(ValueTest, CopiesShareContents) {
  const Value a = Value::Text("shared");
  const Value b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(a.SameAs(b));
  // Compares addresses, not characters: both copies must point at one string.
  EXPECT_EQ(a.text(), b.text());
}

TEST(ValueTest, EqualityIsDeep) {
  // Each call builds fresh contents, so equal results cannot come from two values sharing one
  // list.
  auto make = [](const char* leaf) {
    List inner;
    inner.Append(Value::Text(leaf));
    inner.Append(Value());
    List outer = List::WithRoom(9);
    outer.Append(Value::FromList(std::move(inner)));
    return Value::FromList(std::move(outer));
  };
  EXPECT_EQ(make("a"), make("a"));
  EXPECT_NE(make("a"), make("b"));
  // Absent and empty text are different values, though neither holds any characters.
  EXPECT_NE(Value(), Value::Text(""));
  EXPECT_EQ(Value(), Value());
}

// Runs `body` on a thread with a small stack, where recursion over a deep
// value would overflow.
void RunOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which a lambda without captures converts to;
  // the body travels through the void pointer, and its const is restored here.
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attributes);
  // The thread uses the caller's body by address, so this must not return before it ends.
  pthread_join(thread, nullptr);
}

// Wraps the text in depth lists, innermost first; a depth of 0 returns the bare text. Moving the
// value in leaves each level with a single holder, so dropping the outermost list releases the
// whole chain.
Value NestedLists(int depth) {
  Value value = Value::Text("bottom");
  for (int i = 0; i < depth; ++i) {
    List list = List::WithRoom(1);
    list.Append(std::move(value));
    value = Value::FromList(std::move(list));
  }
  return value;
}

TEST(ValueTest, DeeplyNestedListIsDestroyedWithoutRecursion) {
  RunOnSmallStack([] {
    // Under 3 bytes of stack per level, so building, comparing and destroying must all work
    // without a call per level.
    Value deep = NestedLists(100'000);
    const Value same = NestedLists(100'000);
    EXPECT_EQ(deep, same);
    // Releases one chain inside the body; the other goes when the body returns, still on the small
    // stack.
    deep = Value();
  });
}

TEST(ValueTest, SharedSubtreeSurvivesTheDestructionOfOneHolder) {
  const Value shared = NestedLists(10);
  {
    List holder;
    holder.Append(shared);
    // Destroyed at the end of this scope, leaving shared as the subtree's last holder.
    const Value owner = Value::FromList(std::move(holder));
  }
  EXPECT_EQ(shared, NestedLists(10));
}

// One thread tears a list down while another reads one of its entries and
// drops its own copy of it: whichever lets go last must see the other's
// reads done (ThreadSanitizer checks the ordering).
TEST(ValueTest, DroppingCopiesOnTwoThreadsAtOnceIsSound) {
  // The outcome depends on timing, so many rounds give the two releases a chance to meet in
  // different orders.
  for (int round = 0; round < 2000; ++round) {
    List inner = List::WithRoom(1);
    inner.Append(Value::Text("leaf"));
    List outer = List::WithRoom(1);
    outer.Append(Value::FromList(std::move(inner)));
    Value whole = Value::FromList(std::move(outer));
    // The inner list now has two holders: the outer list and this copy.
    Value entry = (*whole.list())[0];
    // Both threads must arrive before either proceeds, which brings the read and the teardown
    // close together.
    std::latch go(2);
    // Moved into the thread, so this one keeps no extra holder that would delay the final release.
    std::thread reader([&go, entry = std::move(entry)]() mutable {
      go.arrive_and_wait();
      EXPECT_EQ(*(*entry.list())[0].text(), "leaf");
      entry = Value();
    });
    go.arrive_and_wait();
    whole = Value();
    reader.join();
  }
}

TEST(ValueTest, AssignmentKeepsTheCountRight) {
  Value a = Value::Text("a");
  Value b = a;
  const Value& same_b = b;
  b = same_b;  // self-assignment keeps the contents
  Value& same_a = a;
  // Here a and b share one text. If moving onto itself released a holder too many, reading b next
  // would touch freed contents.
  a = std::move(same_a);
  EXPECT_EQ(*b.text(), "a");
  b = Value::Text("b");
  a = std::move(b);
  EXPECT_EQ(*a.text(), "b");
  // A moved-from value is absent, so its contents have passed to the target without a holder being
  // added.
  EXPECT_TRUE(b.is_absent());
}

}  // namespace
}  // namespace fanout
