/*
 * Checks decoding from the outside: documents go in, and the dump of the value or the offset and
 * reason of the error is compared. The tables of good and bad cases each run through both Decode
 * and detail::DecodeCarefully, so the two must agree on every case. The tests after them use
 * Decode or a Decoder alone, for the limits on depth and size, the shape of the decoded lists and
 * maps, and the reuse of one decoder for several documents.
 */
#include "fanout/json/decode.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "careful.hpp"
#include "fanout/value/dump.hpp"

namespace fanout::json {
namespace {

struct GoodCase {
  // Becomes the end of the test's name, so it must be unique within its suite and made of letters,
  // digits and underscores.
  const char* name;
  std::string json;
  std::string dump;  // of the decoded value, without the final newline
};

class DecodeGoodTest : public ::testing::TestWithParam<GoodCase> {};

// Both the fast path and the careful walk it falls back to.
TEST_P(DecodeGoodTest, DecodesToTheExpectedValue) {
  for (const Decoded& decoded : {Decode(GetParam().json), detail::DecodeCarefully(GetParam().json)}) {
    ASSERT_TRUE(decoded.ok()) << decoded.error->message();
    EXPECT_EQ(DumpString(decoded.value), GetParam().dump + "\n");
  }
}

// The integers sit where the kind changes: 9223372036854775807 is the last int64,
// 18446744073709551615 the last uint64, and one more is kept as a big number. -0 is an integer and
// loses its sign, while -1e-400 underflows to a double that keeps it. The length of 15 in Escapes
// counts UTF-8 bytes: nine single-byte characters, two bytes for U+00E9 and four for the surrogate
// pair, which joins into U+1F600.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DecodeGoodTest,
    ::testing::Values(
        GoodCase{"Int64", "-42", "(int64) -42"}, GoodCase{"NegativeZeroIsAnInteger", "-0", "(int64) 0"},
        GoodCase{"Int64Max", "9223372036854775807", "(int64) 9223372036854775807"},
        GoodCase{"Int64Min", "-9223372036854775808", "(int64) -9223372036854775808"},
        GoodCase{"Uint64", "18446744073709551615", "(uint64) 18446744073709551615"},
        GoodCase{"BigAboveUint64", "18446744073709551616", "(number) 18446744073709551616"},
        GoodCase{"BigBelowInt64", "-9223372036854775809", "(number) -9223372036854775809"},
        GoodCase{"Double", "0.1", "(float64) 0.1"}, GoodCase{"Exponent", "2.5E+3", "(float64) 2500"},
        GoodCase{"IntegerWithExponentIsADouble", "1e2", "(float64) 100"},
        GoodCase{"Underflow", "1e-400", "(float64) 0"}, GoodCase{"NegativeUnderflow", "-1e-400", "(float64) -0"},
        GoodCase{"Smallest", "5e-324", "(float64) 5e-324"},
        GoodCase{"Largest", "1.7976931348623157e308", "(float64) 1.7976931348623157e+308"},
        GoodCase{"Booleans", "[true,false]", "([]interface {}) (len=2 cap=2) {\n (bool) true,\n (bool) false\n}"},
        GoodCase{"Null", " null ", "(interface {}) <nil>"}, GoodCase{"EmptyArray", "[]", "([]interface {}) {\n}"},
        GoodCase{"EmptyObject", "{}", "(map[string]interface {}) {\n}"},
        GoodCase{"Escapes", R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
                 "(string) (len=15) \"a\\\"\\\\/\\b\\f\\n\\r\\t\u00e9\U0001F600\""},
        GoodCase{"DuplicateKeysKeptInOrder", R"({"k":1,"j":2,"k":3})",
                 "(map[string]interface {}) (len=3) {\n"
                 " (string) (len=1) \"k\": (int64) 1,\n"
                 " (string) (len=1) \"j\": (int64) 2,\n"
                 " (string) (len=1) \"k\": (int64) 3\n}"},
        GoodCase{"SearchResponse", R"( {"took": 7, "hits": [{"title": "fan\"in", "score": 19.9}]} )",
                 "(map[string]interface {}) (len=2) {\n"
                 " (string) (len=4) \"took\": (int64) 7,\n"
                 " (string) (len=4) \"hits\": ([]interface {}) (len=1 cap=1) {\n"
                 "  (map[string]interface {}) (len=2) {\n"
                 "   (string) (len=5) \"title\": (string) (len=6) \"fan\\\"in\",\n"
                 "   (string) (len=5) \"score\": (float64) 19.9\n"
                 "  }\n"
                 " }\n"
                 "}"}),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string json;
  // Counted in bytes from 0 over the whole document, spaces and backslashes included.
  std::size_t offset;
  std::string reason;  // a part of the reason
};

class DecodeBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeBadTest, FailsAtTheOffsetWithAReason) {
  for (const Decoded& decoded : {Decode(GetParam().json), detail::DecodeCarefully(GetParam().json)}) {
    // Has to be an ASSERT: it leaves the test when decoding succeeded, before the lines below
    // dereference an error that is not there.
    ASSERT_FALSE(decoded.ok()) << DumpString(decoded.value);
    // A failure hands back no partly built value.
    EXPECT_TRUE(decoded.value.is_absent());
    EXPECT_EQ(decoded.error->offset, GetParam().offset) << decoded.error->message();
    EXPECT_NE(decoded.error->reason.find(GetParam().reason), std::string::npos) << decoded.error->message();
  }
}

// A bad number is reported where it starts and not at the character that breaks it: in "[1, 01]"
// that is byte 4, and in "-012" byte 0, the minus sign.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DecodeBadTest,
    ::testing::Values(BadCase{"LeadingZero", "[1, 01]", 4, "leading zero"},
                      BadCase{"NegativeLeadingZero", "-012", 0, "leading zero"},
                      BadCase{"OutOfRange", "[1e400]", 1, "outside the double range"},
                      BadCase{"NegativeOutOfRange", "{\"a\": -1e400}", 6, "outside the double range"},
                      BadCase{"BareFraction", "[.5]", 1, ""}, BadCase{"NoFractionDigits", "[1.]", 1, "fraction"},
                      BadCase{"NoExponentDigits", "[1e]", 1, "exponent"}, BadCase{"PlusSign", "[+1]", 1, ""},
                      BadCase{"Hex", "[0x10]", 1, ""}, BadCase{"Infinity", "[Infinity]", 1, ""},
                      BadCase{"NaN", "NaN", 0, ""}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Two rules for the offset show here. A byte that may not stand in a string is reported at its own
// place, as the FF at byte 4 after [, the quote, a and b. A bad escape, a lone surrogate escape or
// a missing end quote is reported at the string's opening quote, byte 6 for the second string of
// LoneHighSurrogate. The raw literals hand their backslashes to the decoder, whereas in the
// ordinary ones C++ has already turned \xff into a single byte.
INSTANTIATE_TEST_SUITE_P(Text, DecodeBadTest,
                         ::testing::Values(BadCase{"InvalidUtf8", "[\"ab\xff\"]", 4, "UTF-8"},
                                           BadCase{"OverlongUtf8", "[\"\xc0\xaf\"]", 2, "UTF-8"},
                                           BadCase{"EncodedSurrogate", "\"\xed\xa0\x80\"", 1, "UTF-8"},
                                           BadCase{"LoneHighSurrogate", R"(["x", "\ud800"])", 6, ""},
                                           BadCase{"LoneLowSurrogate", R"(["\udc00"])", 1, ""},
                                           BadCase{"LoneSurrogateInAKey", R"({"\udc00": 1})", 1, ""},
                                           BadCase{"BadEscape", R"(["\x41"])", 1, ""},
                                           BadCase{"ControlCharacter", "[\"a\tb\"]", 3, "control character"},
                                           BadCase{"UnclosedString", "[\"abc", 1, ""},
                                           BadCase{"SingleQuotes", "['a']", 1, ""}),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// The offset is that of the first byte that does not fit: the closing bracket at 3 in "[1,]", or
// the 1 at 5 where a colon is due. When the text ends too early it is the document's length, 7 for
// "[1, [2]" and 2 for two spaces. A misspelt literal is reported at its first letter.
INSTANTIATE_TEST_SUITE_P(
    Structure, DecodeBadTest,
    ::testing::Values(BadCase{"Empty", "", 0, ""}, BadCase{"OnlySpace", "  ", 2, ""},
                      BadCase{"TrailingGarbage", "{} x", 3, "trailing"}, BadCase{"TwoValues", "1 2", 2, "trailing"},
                      BadCase{"TrailingCommaInArray", "[1,]", 3, ""},
                      BadCase{"TrailingCommaInObject", "{\"a\":1,}", 7, ""},
                      BadCase{"MissingColon", "{\"a\" 1}", 5, ""}, BadCase{"UnquotedKey", "{a:1}", 1, ""},
                      BadCase{"Unclosed", "[1, [2]", 7, ""}, BadCase{"BadLiteral", "[tru]", 1, "literal"},
                      BadCase{"LongLiteral", "[nulll]", 1, ""}, BadCase{"Comment", "[1 /* no */]", 3, ""}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(DecodeLimitsTest, NestingDeeperThanTheLimitFailsWhereItGoesTooDeep) {
  DecodeOptions options;
  // Three nested arrays just fit; the fourth bracket, at byte 3, is the one refused.
  options.max_depth = 3;
  EXPECT_TRUE(Decode("[[[1]]]", options).ok());
  const Decoded too_deep = Decode("[[[[1]]]]", options);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error->offset, 3u);
  EXPECT_NE(too_deep.error->reason.find("nested deeper than 3"), std::string::npos);

  // The default limit, far below what would overflow the stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const Decoded deepest = Decode(deep);
  ASSERT_FALSE(deepest.ok());
  // The brackets at bytes 0 to 1023 open the 1024 levels allowed by default, so the next one is at
  // fault.
  EXPECT_EQ(deepest.error->offset, 1024u);

  // An option out of range is the caller's mistake and throws instead of returning an error, even
  // for a document with no nesting.
  options.max_depth = kMaxDepthLimit + 1;
  EXPECT_THROW((void)Decode("1", options), std::invalid_argument);
}

// The walk keeps its own stack: the deepest document allowed decodes on a
// thread with a small stack (and under the sanitizers, whose frames are
// large).
TEST(DecodeLimitsTest, TheDeepestDocumentAllowedDecodesOnASmallStack) {
  DecodeOptions options;
  options.max_depth = kMaxDepthLimit;
  const std::string deep = std::string(kMaxDepthLimit, '[') + std::string(kMaxDepthLimit, ']');
  // Unlike an array, an object cannot be left empty after its key, so the innermost one needs the
  // value 1. Each level also has to hold its key until everything inside it is built.
  const std::string deep_objects = [] {
    std::string json;
    for (std::size_t i = 0; i < kMaxDepthLimit; ++i) json += "{\"k\":";
    json += "1";
    json += std::string(kMaxDepthLimit, '}');
    return json;
  }();
  // Carries the inputs to the thread and the results back through the single void* that
  // pthread_create passes. The pointers refer to locals of this test, which stay alive because it
  // joins the thread before it returns.
  struct Job {
    const std::string* arrays;
    const std::string* objects;
    const DecodeOptions* options;
    bool arrays_ok = false;
    bool objects_ok = false;
  } job{&deep, &deep_objects, &options};
  pthread_attr_t attributes;
  // The thread is made with pthreads because std::thread has no way to set a stack size.
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* j = static_cast<Job*>(argument);
                  // The thread only records the outcome; the expectations run on the test's own
                  // thread after the join.
                  j->arrays_ok = Decode(*j->arrays, *j->options).ok();
                  j->objects_ok = Decode(*j->objects, *j->options).ok();
                  return nullptr;
                },
                &job),
            0);
  // The attributes are needed only for the creation; destroying them does not affect the running
  // thread.
  pthread_attr_destroy(&attributes);
  // Must come before the results are read, as the thread may still be writing them.
  pthread_join(thread, nullptr);
  EXPECT_TRUE(job.arrays_ok);
  EXPECT_TRUE(job.objects_ok);
}

TEST(DecodeLimitsTest, ADocumentLargerThanTheLimitIsRefusedUnread) {
  DecodeOptions options;
  // The two documents are 7 and 9 bytes long, one on each side of the limit. The error's offset is
  // the limit itself, the first byte beyond what is allowed.
  options.max_bytes = 8;
  EXPECT_TRUE(Decode("[1,2,3]", options).ok());
  const Decoded large = Decode("[1,2,3,4]", options);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error->offset, 8u);
  EXPECT_EQ(large.error->message(), "invalid JSON at byte 8: document of 9 bytes is larger than the limit of 8");
}

TEST(DecodeTest, ArraysHaveRoomForTheirLengthAndKeysAreFoundByName) {
  const Decoded decoded = Decode(R"({"hits": [1, "two", 3.5, null], "hits": []})");
  ASSERT_TRUE(decoded.ok());
  const Map& map = *decoded.value.map();
  // Entries are reached by position here because the key occurs twice: both are kept in order, and
  // Find returns the later one.
  const List& first = *map[0].value.list();
  EXPECT_EQ(first.size(), 4u);
  // Equal to the size, with no spare room, because a list is made only once all its items are
  // known.
  EXPECT_EQ(first.room(), 4u);
  EXPECT_EQ(first[0].int64(), 1);
  EXPECT_EQ(*first[1].text(), "two");
  EXPECT_EQ(first[2].float64(), 3.5);
  // A JSON null is an absent value, and so is the value of a failed decode; ok() tells the two
  // apart.
  EXPECT_TRUE(first[3].is_absent());
  EXPECT_TRUE(map.Find("hits")->list()->empty());  // the last of the two
}

TEST(DecoderTest, OneDecoderDecodesDocumentAfterDocumentWhateverCameBefore) {
  Decoder decoder;
  // The spaces make this document far larger than the ones that follow, so the decoder goes from
  // large to small and back to large.
  const std::string large = "[" + std::string(100'000, ' ') + "{\"a\": [1, {\"b\": [true]}]}]";
  const Decoded first = decoder.Decode(large);
  ASSERT_TRUE(first.ok());
  // A walk that fails half-way leaves nothing behind for the next one.
  const Decoded failed = decoder.Decode(R"({"a": [1, 2, {"b": [3, 01]}]})");
  ASSERT_FALSE(failed.ok());
  // Byte 23 is the 0 of 01. At that point four levels are open, two objects and two arrays, some
  // with finished entries.
  EXPECT_EQ(failed.error->offset, 23u);
  const Decoded small = decoder.Decode(R"({"a": [4]})");
  ASSERT_TRUE(small.ok());
  // Entries left over from the failed document would show up in this dump, which has the same key
  // at the same depth.
  EXPECT_EQ(DumpString(small.value),
            "(map[string]interface {}) (len=1) {\n (string) (len=1) \"a\": ([]interface {}) (len=1 cap=1) {\n  (int64) "
            "4\n }\n}\n");
  EXPECT_EQ(DumpString(decoder.Decode(large).value), DumpString(first.value));
  // The values outlive the decoder.
  Decoded kept = Decoder().Decode(R"(["kept"])");
  // The temporary Decoder is gone by the end of the statement above, so the text read here must
  // belong to the value.
  EXPECT_EQ(*(*kept.value.list())[0].text(), "kept");
}

TEST(DecodeTest, AnErrorMessageNamesTheByte) {
  // The message joins the offset and the reason; the opening bracket is byte 0, so the number
  // starts at byte 1.
  EXPECT_EQ(Decode("[01]").error->message(), "invalid JSON at byte 1: leading zero in a number");
}

}  // namespace
}  // namespace fanout::json
