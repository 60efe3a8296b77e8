// The dump of numbers, booleans, big numbers and maps, and the values
// behind them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fanout/value/dump.hpp"

namespace fanout {
namespace {

// Pins down, byte for byte, the text that DumpString writes for a Value, and the behaviour of
// Value, List and Map that this text rests on. Two small builders turn nested braces into Values,
// so an input in a table has the same shape as its expected dump. Two parameterized suites feed
// rows through DumpString, one for mixed kinds and one for doubles. The plain tests then call
// Value directly: accessors, rejected input, lookup, equality, sharing between threads and the
// release of very deep nesting.
Value ListOf(std::initializer_list<Value> items) {
  // The room asked for here shows in the output: two items must dump as "len=2 cap=2", so growing
  // the list step by step could change the expected bytes.
  List list = List::WithRoom(items.size());
  for (const Value& item : items) list.Append(item);
  return Value::FromList(std::move(list));
}

// Entries go in through Append in the order written and repeated keys are kept, which the
// duplicate-key cases depend on.
Value MapOf(std::initializer_list<std::pair<std::string, Value>> entries) {
  Map map;
  for (const auto& [key, value] : entries) map.Append(key, value);
  return Value::FromMap(std::move(map));
}

// One row of the table; name becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct DumpCase {
  const char* name;
  Value value;
  std::string expected;
};

class TypedDumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(TypedDumpTest, WritesTheExactBytes) {
  EXPECT_EQ(DumpString(GetParam().value), GetParam().expected);
}

// The length is left out when it is zero: an empty map prints no "(len=0)", and an empty string is
// just "(string) \"\"". Lengths count raw bytes, not escaped ones: the key made of a, a quote, a
// backslash, a newline and byte 1 is len=5 although its escaped form is longer. Entries are
// separated by ",\n", with no comma after the last, and each level indents by one more space.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TypedDumpTest,
    ::testing::Values(
        DumpCase{"Int64", Value::Int64(-42), "(int64) -42\n"},
        DumpCase{"Int64Extremes", ListOf({Value::Int64(std::numeric_limits<std::int64_t>::min()), Value::Int64(0)}),
                 "([]interface {}) (len=2 cap=2) {\n (int64) -9223372036854775808,\n (int64) 0\n}\n"},
        DumpCase{"Uint64", Value::Uint64(18446744073709551615u), "(uint64) 18446744073709551615\n"},
        DumpCase{"Bools", ListOf({Value::Bool(true), Value::Bool(false)}),
                 "([]interface {}) (len=2 cap=2) {\n (bool) true,\n (bool) false\n}\n"},
        DumpCase{"BigNumber", Value::BigNumber("123456789012345678901234567890"),
                 "(number) 123456789012345678901234567890\n"},
        DumpCase{"NegativeBigNumber", Value::BigNumber("-99999999999999999999"), "(number) -99999999999999999999\n"},
        DumpCase{"EmptyMap", MapOf({}), "(map[string]interface {}) {\n}\n"},
        DumpCase{
            "TheIssuesExample",
            MapOf({{"took", Value::Int64(7)},
                   {"hits", ListOf({MapOf({{"title", Value::Text("fan\"in")}, {"score", Value::Float64(19.9)}})})}}),
            "(map[string]interface {}) (len=2) {\n"
            " (string) (len=4) \"took\": (int64) 7,\n"
            " (string) (len=4) \"hits\": ([]interface {}) (len=1 cap=1) {\n"
            "  (map[string]interface {}) (len=2) {\n"
            "   (string) (len=5) \"title\": (string) (len=6) \"fan\\\"in\",\n"
            "   (string) (len=5) \"score\": (float64) 19.9\n"
            "  }\n"
            " }\n"
            "}\n"},
        DumpCase{"MapInListInMap", MapOf({{"a", ListOf({MapOf({}), MapOf({{"b", Value()}})})}}),
                 "(map[string]interface {}) (len=1) {\n"
                 " (string) (len=1) \"a\": ([]interface {}) (len=2 cap=2) {\n"
                 "  (map[string]interface {}) {\n"
                 "  },\n"
                 "  (map[string]interface {}) (len=1) {\n"
                 "   (string) (len=1) \"b\": (interface {}) <nil>\n"
                 "  }\n"
                 " }\n"
                 "}\n"},
        DumpCase{"EmptyMapAsAnEntry", MapOf({{"e", MapOf({})}, {"n", Value::Int64(1)}}),
                 "(map[string]interface {}) (len=2) {\n"
                 " (string) (len=1) \"e\": (map[string]interface {}) {\n"
                 " },\n"
                 " (string) (len=1) \"n\": (int64) 1\n"
                 "}\n"},
        DumpCase{"DuplicateKeysBothShown", MapOf({{"k", Value::Int64(1)}, {"k", Value::Int64(2)}}),
                 "(map[string]interface {}) (len=2) {\n"
                 " (string) (len=1) \"k\": (int64) 1,\n"
                 " (string) (len=1) \"k\": (int64) 2\n"
                 "}\n"},
        DumpCase{"KeysThatNeedEscaping", MapOf({{"", Value::Bool(true)}, {"a\"\\\n\x01", Value::Text("")}}),
                 "(map[string]interface {}) (len=2) {\n"
                 " (string) \"\": (bool) true,\n"
                 " (string) (len=5) \"a\\\"\\\\\\n\\x01\": (string) \"\"\n"
                 "}\n"}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

// text holds the digits alone; the test adds the "(float64) " prefix and the newline.
struct DoubleCase {
  double number;
  const char* text;
};

class Float64DumpTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(Float64DumpTest, ShortestDigitsInTheScriptLayout) {
  EXPECT_EQ(DumpString(Value::Float64(GetParam().number)), std::string("(float64) ") + GetParam().text + "\n");
}

// The rows sit on both sides of each switch in layout: 1e-6 is written out as 0.000001 but 1e-7
// keeps its exponent, and 9.999999999999999e20 is written out while 1e21 becomes 1e+21.
// 9007199254740993 is 2^53 + 1, which a double can't hold, so the literal is already
// 9007199254740992 before it is dumped. With no name generator, the tests are named by position,
// so a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Doubles, Float64DumpTest,
    ::testing::Values(DoubleCase{0.1, "0.1"}, DoubleCase{0.1 + 0.2, "0.30000000000000004"}, DoubleCase{100, "100"},
                      DoubleCase{1, "1"}, DoubleCase{-1.5, "-1.5"}, DoubleCase{0.0, "0"}, DoubleCase{-0.0, "-0"},
                      DoubleCase{1e-6, "0.000001"}, DoubleCase{1.5e-6, "0.0000015"}, DoubleCase{1e-7, "1e-7"},
                      DoubleCase{1.25e-7, "1.25e-7"}, DoubleCase{123456789012345680000.0, "123456789012345680000"},
                      DoubleCase{1e21, "1e+21"}, DoubleCase{9.999999999999999e20, "999999999999999900000"},
                      DoubleCase{1.5e300, "1.5e+300"}, DoubleCase{1.5e-300, "1.5e-300"}, DoubleCase{5e-324, "5e-324"},
                      DoubleCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      DoubleCase{9007199254740993.0, "9007199254740992"}, DoubleCase{123.456, "123.456"},
                      DoubleCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "+Inf"},
                      DoubleCase{-std::numeric_limits<double>::infinity(), "-Inf"}));

TEST(TypedValueTest, AccessorsAnswerOnlyForTheirKind) {
  const Value number = Value::Int64(-3);
  EXPECT_EQ(number.kind(), Value::Kind::kInt64);
  EXPECT_EQ(number.int64(), -3);
  EXPECT_FALSE(number.uint64());
  EXPECT_FALSE(number.float64());
  EXPECT_EQ(number.text(), nullptr);
  EXPECT_EQ(Value::Uint64(7).uint64(), 7u);
  EXPECT_EQ(Value::Float64(2.5).float64(), 2.5);
  EXPECT_EQ(Value::Bool(false).boolean(), false);
  // The sign of a zero survives, since the digits are kept as they were given.
  EXPECT_EQ(*Value::BigNumber("-0").big_number(), "-0");
  EXPECT_EQ(Value::BigNumber("1").text(), nullptr);
  EXPECT_EQ(Value::Text("1").big_number(), nullptr);
  EXPECT_EQ(number.map(), nullptr);
}

// A single leading minus is the one non-digit allowed; a lone sign, a leading zero, a fraction, an
// exponent, a plus, a space or a trailing letter must throw.
TEST(TypedValueTest, BigNumbersAreDigitsOnly) {
  for (const char* bad : {"", "-", "01", "-01", "1.5", "1e5", "+1", " 1", "12a"}) {
    EXPECT_THROW((void)Value::BigNumber(bad), std::invalid_argument) << bad;
  }
}

TEST(TypedValueTest, MapsKeepOrderAndFindTheLastOfADuplicate) {
  const Value value = MapOf({{"a", Value::Int64(1)}, {"b", Value::Int64(2)}, {"a", Value::Int64(3)}});
  const Map& map = *value.map();
  // ASSERT rather than EXPECT, because the indexing below needs the entries to be there.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].key, "a");
  EXPECT_EQ(map[1].key, "b");
  EXPECT_EQ(map.Find("a")->int64(), 3);
  EXPECT_EQ(map.Find("b")->int64(), 2);
  EXPECT_EQ(map.Find("c"), nullptr);
}

// Kind is part of equality, so the number 1 held as int64, uint64 or float64 gives unequal values.
TEST(TypedValueTest, EqualityComparesKindAndContents) {
  EXPECT_EQ(Value::Int64(1), Value::Int64(1));
  EXPECT_NE(Value::Int64(1), Value::Uint64(1));
  EXPECT_NE(Value::Int64(1), Value::Float64(1));
  // Doubles compare by IEEE rules, not by their dump: 0.0 equals -0.0 although they print as "0"
  // and "-0", and NaN differs from itself.
  EXPECT_EQ(Value::Float64(0.0), Value::Float64(-0.0));
  EXPECT_NE(Value::Float64(std::nan("")), Value::Float64(std::nan("")));
  EXPECT_EQ(MapOf({{"a", Value::Bool(true)}}), MapOf({{"a", Value::Bool(true)}}));
  EXPECT_NE(MapOf({{"a", Value::Bool(true)}}), MapOf({{"b", Value::Bool(true)}}));
  EXPECT_NE(MapOf({{"a", Value::Bool(true)}}), MapOf({{"a", Value::Bool(false)}}));
  EXPECT_EQ(Value::BigNumber("12345678901234567890123"), Value::BigNumber("12345678901234567890123"));
}

// Copies of one map (with shared text and lists inside) are read and dropped
// on many threads at once; the last one frees it, which the sanitizers check.
TEST(TypedValueTest, SharedMapsAreSafeToReadAndDropOnManyThreads) {
  Map map;
  for (int i = 0; i < 100; ++i) map.Append("k" + std::to_string(i), ListOf({Value::Text("t"), Value::Float64(i)}));
  Value shared = Value::FromMap(std::move(map));
  // Computed before any thread starts, so the readers share a string that nobody writes to.
  const std::string expected = DumpString(shared);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The copy is made on this thread while shared still holds the map; expected is captured by
    // reference and must outlive the joins.
    readers.emplace_back([copy = shared, &expected] { EXPECT_EQ(DumpString(copy), expected); });
  }
  // Gives up this thread's hold while readers may still be running, so the last release can fall
  // on any of the threads.
  shared = Value();
  for (std::thread& reader : readers) reader.join();
}

TEST(TypedValueTest, DeeplyNestedMapsAreDroppedWithoutRecursion) {
  Value value = Value::Int64(0);
  // Each round wraps the previous value in a new one-entry map, ending 200,000 levels deep.
  for (int i = 0; i < 200'000; ++i) value = MapOf({{"m", value}});
  value = Value();  // would overflow the stack if it recursed
  // Getting this far is the check, as a stack overflow would have killed the process.
  SUCCEED();
}

}  // namespace
}  // namespace fanout
