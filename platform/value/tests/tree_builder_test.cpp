#include "fanout/value/tree_builder.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fanout/value/dump.hpp"

namespace fanout {
namespace {

using Part = TreeBuilder::Part;
using Field = TreeBuilder::Field;

// A key and a text too long to be kept inside a std::string, so that the
// tree must free them on its own.
const std::string kLongKey = "a key that is far too long to fit in place";
const std::string kLongText(5000, 'x');

// The same document, once built alone value by value and once in a tree.
Value BuiltAlone() {
  List tags = List::WithRoom(3);
  tags.Append(Value::Text("alpha"));
  tags.Append(Value::Text(kLongText));
  tags.Append(Value::Text(""));
  Map hit;
  hit.Append("id", Value::Int64(-7));
  hit.Append(kLongKey, Value::Uint64(18446744073709551615u));
  hit.Append("id", Value::Float64(0.5));  // duplicates are kept
  hit.Append("tags", Value::FromList(std::move(tags)));
  hit.Append("big", Value::BigNumber("-123456789012345678901234567890"));
  hit.Append("none", Value());
  hit.Append("empty", Value::FromMap(Map()));
  hit.Append("nothing", Value::FromList(List::WithRoom(0)));
  hit.Append("yes", Value::Bool(true));
  List hits = List::WithRoom(2);
  hits.Append(Value::FromMap(hit));
  hits.Append(Value::FromMap(std::move(hit)));
  return Value::FromList(std::move(hits));
}

Value BuiltInTree(TreeBuilder& tree) {
  const Part tags[] = {tree.Text("alpha"), tree.Text(kLongText), tree.Text("")};
  const Field hit[] = {{"id", TreeBuilder::Int64(-7)},
                       {kLongKey, TreeBuilder::Uint64(18446744073709551615u)},
                       {"id", TreeBuilder::Float64(0.5)},
                       {"tags", tree.List(tags)},
                       {"big", tree.BigNumber("-123456789012345678901234567890")},
                       {"none", Part()},
                       {"empty", tree.Map({})},
                       {"nothing", tree.List({})},
                       {"yes", TreeBuilder::Bool(true)}};
  const Part hits[] = {tree.Map(hit), tree.Map(hit)};
  return tree.Finish(tree.List(hits));
}

TEST(TreeBuilderTest, ATreeIsTheSameValueAsOneBuiltAlone) {
  TreeBuilder tree;
  const Value made = BuiltInTree(tree);
  const Value alone = BuiltAlone();
  EXPECT_EQ(made, alone);
  EXPECT_EQ(DumpString(made), DumpString(alone));
  const Map& hit = *(*made.list())[0].map();
  EXPECT_EQ(*hit.Find("id")->float64(), 0.5);  // the last of the duplicates
  EXPECT_EQ(hit[1].key, kLongKey);
  EXPECT_EQ(*hit.Find("big")->big_number(), "-123456789012345678901234567890");
  EXPECT_EQ((*hit.Find("tags")->list()).room(), 3u);
}

TEST(TreeBuilderTest, OnePartKeepsTheWholeTreeAlive) {
  Value text;
  Value map;
  {
    TreeBuilder tree;
    Value root = BuiltInTree(tree);
    const Map& hit = *(*root.list())[1].map();
    text = (*hit.Find("tags")->list())[1];
    map = (*root.list())[0];
  }
  // The root and the builder are gone; what was copied out still reads.
  EXPECT_EQ(*text.text(), kLongText);
  EXPECT_EQ(map.map()->size(), 9u);
  EXPECT_EQ((*map.map())[1].key, kLongKey);
}

TEST(TreeBuilderTest, ACopiedListOrMapHasEntriesOfItsOwn) {
  TreeBuilder tree;
  const Value root = BuiltInTree(tree);
  List hits = *root.list();
  Map hit = *hits[0].map();
  hits.Append(Value::Text("more"));  // outgrows the room: doubles
  hit.Append("more", Value::Int64(1));
  EXPECT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits.room(), 4u);
  EXPECT_EQ(hit.size(), 10u);
  EXPECT_EQ(root.list()->size(), 2u);
  EXPECT_EQ((*root.list())[0].map()->size(), 9u);
  EXPECT_EQ(Value::FromList(std::move(hits)).list()->size(), 3u);
}

TEST(TreeBuilderTest, ATreeInsideValuesBuiltAloneIsReleasedWithThem) {
  List holder;
  {
    TreeBuilder tree;
    holder.Append(BuiltInTree(tree));
    holder.Append(BuiltInTree(tree));  // the builder is ready for another tree
  }
  Value outer = Value::FromList(std::move(holder));
  const Value inner = (*(*outer.list())[0].list())[0];
  outer = Value();  // releases one tree, and the other's root
  EXPECT_EQ(inner.map()->size(), 9u);
}

TEST(TreeBuilderTest, WhatIsNotFinishedIsFreed) {
  // Leak checkers see anything these leave behind.
  {
    TreeBuilder tree(1);
    tree.Text(kLongText);
    tree.Map(std::vector<Field>{{kLongKey, tree.Text("v")}});
  }
  TreeBuilder tree;
  tree.Map(std::vector<Field>{{kLongKey, tree.Text("v")}});
  tree.Clear();
  tree.Text("kept apart");
  const Value number = tree.Finish(TreeBuilder::Int64(42));
  EXPECT_EQ(*number.int64(), 42);
  TreeBuilder moved(std::move(tree));
  EXPECT_TRUE(moved.Finish(Part()).is_absent());
}

TEST(TreeBuilderTest, ABigNumberMustBeAnInteger) {
  TreeBuilder tree;
  for (const char* bad : {"", "-", "01", "-01", "1.5", "1e9", "+1", "12a"}) {
    EXPECT_THROW(tree.BigNumber(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(*tree.Finish(tree.BigNumber("-0")).big_number(), "-0");
}

// Small blocks and large ones, which are mapped apart (in huge pages where
// the system has them), all freed with the tree.
TEST(TreeBuilderTest, ManyPartsAcrossManyBlocks) {
  TreeBuilder tree(64);
  std::vector<Part> items;
  List expected = List::WithRoom(20'001);
  for (int i = 0; i < 20'000; ++i) {
    const std::string text = "entry " + std::to_string(i) + (i % 1000 == 0 ? kLongText : "");
    items.push_back(tree.Text(text));
    expected.Append(Value::Text(text));
  }
  const std::string huge(std::size_t{5} << 20, 'h');
  items.push_back(tree.Text(huge));
  expected.Append(Value::Text(huge));
  EXPECT_EQ(tree.Finish(tree.List(items)), Value::FromList(std::move(expected)));
}

// Threads copy and drop parts of one tree at once while the root goes;
// whichever lets go last frees it, having seen the others' reads done
// (ThreadSanitizer checks the ordering, AddressSanitizer the freeing).
TEST(TreeBuilderTest, DroppingPartsOnManyThreadsAtOnceIsSound) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 200; ++round) {
    TreeBuilder tree;
    Value root = BuiltInTree(tree);
    std::latch go(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&go, hit = (*root.list())[t % 2]]() mutable {
        go.arrive_and_wait();
        Value tags = *hit.map()->Find("tags");
        EXPECT_EQ(*(*tags.list())[0].text(), "alpha");
        hit = Value();
      });
    }
    go.arrive_and_wait();
    root = Value();
    for (std::thread& thread : threads) thread.join();
  }
}

}  // namespace
}  // namespace fanout
