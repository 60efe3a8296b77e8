/*
 * Pins the text form of a Value byte by byte, then checks that the other ways of writing it agree.
 * The table of cases compares DumpString with literal output for lists, texts and absent values.
 * The last two tests pass DumpTo a sink that keeps only counts and the end of the latest piece,
 * and compare the total with a size worked out from the layout.
 */
#include "fanout/value/dump.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace fanout {
namespace {

// Room should be at least the number of items: with less, Append grows the list and the dump shows
// the grown cap instead of the one asked for.
Value ListOf(std::initializer_list<Value> items, std::size_t room) {
  List list = List::WithRoom(room);
  for (const Value& item : items) list.Append(item);
  return Value::FromList(std::move(list));
}

struct DumpCase {
  // Becomes the test's name suffix through the lambda at the end of the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* name;
  Value value;
  std::string expected;
};

class DumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpTest, WritesTheExactBytes) {
  EXPECT_EQ(DumpString(GetParam().value), GetParam().expected);
}

const Value kQuery = Value::Text("Query");

INSTANTIATE_TEST_SUITE_P(
    Layout, DumpTest,
    ::testing::Values(DumpCase{"ThreeResults", ListOf({kQuery, kQuery, kQuery}, 3),
                               "([]interface {}) (len=3 cap=3) {\n"
                               " (string) (len=5) \"Query\",\n"
                               " (string) (len=5) \"Query\",\n"
                               " (string) (len=5) \"Query\"\n"
                               "}\n"},
                      DumpCase{"EmptyListWithRoom", ListOf({}, 3), "([]interface {}) (cap=3) {\n}\n"},
                      DumpCase{"EmptyListWithoutRoom", ListOf({}, 0), "([]interface {}) {\n}\n"},
                      DumpCase{"RoomLargerThanLength", ListOf({kQuery}, 4),
                               "([]interface {}) (len=1 cap=4) {\n (string) (len=5) \"Query\"\n}\n"},
                      DumpCase{
                          "AbsentEntry", ListOf({Value(), kQuery}, 2),
                          "([]interface {}) (len=2 cap=2) {\n (interface {}) <nil>,\n (string) (len=5) \"Query\"\n}\n"},
                      DumpCase{"AbsentAlone", Value(), "(interface {}) <nil>\n"},
                      DumpCase{"TextAlone", Value::Text("hi"), "(string) (len=2) \"hi\"\n"},
                      DumpCase{"EmptyTextHasNoSizeNote", Value::Text(""), "(string) \"\"\n"},
                      DumpCase{"EscapedTextCountsUnescapedBytes", Value::Text("a\"b\\c\td\n\u00e9"),
                               "(string) (len=10) \"a\\\"b\\\\c\\td\\n\u00e9\"\n"},
                      DumpCase{"NestedLists", ListOf({ListOf({kQuery, ListOf({}, 0)}, 2), ListOf({}, 1)}, 2),
                               "([]interface {}) (len=2 cap=2) {\n"
                               " ([]interface {}) (len=2 cap=2) {\n"
                               "  (string) (len=5) \"Query\",\n"
                               "  ([]interface {}) {\n"
                               "  }\n"
                               " },\n"
                               " ([]interface {}) (cap=1) {\n"
                               " }\n"
                               "}\n"}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

TEST(DumpWritersTest, StreamFileAndStringAgree) {
  // Holds a text, an absent entry and an empty list, with room to spare, so the three writers are
  // compared on each kind of value.
  const Value value = ListOf({kQuery, Value(), ListOf({}, 2)}, 5);
  const std::string expected = DumpString(value);
  std::ostringstream stream;
  Dump(stream, value);
  EXPECT_EQ(stream.str(), expected);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Dump(file, value);
  // Switching a stdio stream from writing to reading needs a flush or a reposition in between;
  // this does both.
  std::rewind(file);
  // One byte more than expected, so a file dump that runs long fails the comparison instead of
  // being cut to fit.
  std::string from_file(expected.size() + 1, '\0');
  from_file.resize(std::fread(from_file.data(), 1, from_file.size(), file));
  std::fclose(file);
  EXPECT_EQ(from_file, expected);
}

// Counts what a dump writes without keeping it.
struct Tally {
  std::size_t bytes = 0;
  std::size_t largest_piece = 0;
  std::string tail;  // last bytes written
  // The sink captures this Tally by pointer, so the Tally must outlive it and stay in place.
  DumpSink Sink() {
    return [this](std::string_view piece) {
      bytes += piece.size();
      largest_piece = std::max(largest_piece, piece.size());
      // Replaced on each call, so it holds at most the last 16 bytes of the latest piece, not of
      // the whole output.
      tail = std::string(piece.substr(piece.size() > 16 ? piece.size() - 16 : 0));
    };
  }
};

TEST(DumpWritersTest, DeepNestingOnASmallStack) {
  constexpr std::size_t kDepth = 10'000;
  Value value = Value::Text("x");
  // Wraps the value from the inside out, which needs no recursion here.
  for (std::size_t i = 0; i < kDepth; ++i) value = ListOf({value}, 1);
  Tally tally;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 256 KiB over 10,000 levels is about 26 bytes a level, too little for a stack frame each, so a
  // recursive dump would overflow.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  struct Job {
    const Value* value;
    Tally* tally;
  } job{&value, &tally};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* j = static_cast<Job*>(argument);
                  DumpTo(*j->value, j->tally->Sink());
                  return nullptr;
                },
                &job),
            0);
  pthread_attr_destroy(&attributes);
  // The thread uses job, value and tally from this frame; joining keeps them alive and makes the
  // counts ready to read.
  pthread_join(thread, nullptr);
  // Each list at depth d writes d spaces, the label, "(len=1 cap=1) {\n",
  // then d spaces and "}" and a newline; the text sits at depth kDepth.
  const std::size_t list_line = std::string("([]interface {}) (len=1 cap=1) {\n").size();
  const std::size_t text_line = std::string("(string) (len=1) \"x\"\n").size();
  // With a depth of 1 this gives 1 + 21 for the text, then 33 + 2 for the list: 57 bytes. There
  // are no commas, as each list has a single entry.
  std::size_t expected = kDepth + text_line;
  for (std::size_t d = 0; d < kDepth; ++d) expected += d + list_line + d + 2;
  EXPECT_EQ(tally.bytes, expected);
  EXPECT_EQ(tally.tail.back(), '\n');
  EXPECT_LE(tally.largest_piece, 256u * 1024);
}

TEST(DumpWritersTest, LargeListStreamsInBoundedPieces) {
  constexpr std::size_t kEntries = 1'000'000;
  List list = List::WithRoom(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) list.Append(kQuery);
  const Value value = Value::FromList(std::move(list));
  Tally tally;
  DumpTo(value, tally.Sink());
  const std::size_t entry = std::string(" (string) (len=5) \"Query\",\n").size();
  const std::size_t header = std::string("([]interface {}) (len=1000000 cap=1000000) {\n").size();
  // The last entry has no comma (-1) and the closing brace and newline follow (+2): 45 +
  // 27,000,000 - 1 + 2 = 27,000,046 bytes.
  EXPECT_EQ(tally.bytes, header + kEntries * entry - 1 + 2);
  EXPECT_LE(tally.largest_piece, 256u * 1024);
  EXPECT_EQ(tally.tail.substr(tally.tail.size() - 3), "\n}\n");
}

}  // namespace
}  // namespace fanout
