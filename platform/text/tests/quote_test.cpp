#include "fanout/text/quote.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fanout/text/unquote.hpp"
#include "plain_run.hpp"

namespace fanout::text {
namespace {

using testing::IsValidUtf8;
using testing::Unquote;

// Picks the length from the size of the code point, then spreads its bits six at a time from the
// top. U+00E9 takes two bytes: 0xe9 >> 6 is 3, giving 0xc3, and 0xe9 & 0x3f is 0x29, giving 0xa9.
// Nothing is checked, so a surrogate would come out as three bytes that are not valid UTF-8;
// callers must leave those out.
std::string Utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

struct QuoteCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold only characters
  // that GoogleTest allows there.
  const char* name;
  // A std::string can carry a zero byte, but a plain literal converted to one stops at the first
  // zero. Such an input needs the s suffix, as in EmbeddedNul.
  std::string input;
  std::string expected;  // without the surrounding quotes
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, WritesTheExactEscapes) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(Quoted(c.input), "\"" + c.expected + "\"");
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Rules, QuoteTest,
    ::testing::Values(QuoteCase{"Empty", "", ""}, QuoteCase{"PlainAscii", "Query", "Query"},
                      QuoteCase{"AllPrintableAscii", " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~",
                                " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"},
                      QuoteCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
                      QuoteCase{"EscapeInsideALongRun", "abcdefghijklmnop\"qrstuvwxyz0123456789",
                                "abcdefghijklmnop\\\"qrstuvwxyz0123456789"},
                      QuoteCase{"NamedControls", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
                      QuoteCase{"OtherC0Controls", "\x01\x06\x0e\x1b\x1f"s, "\\x01\\x06\\x0e\\x1b\\x1f"},
                      QuoteCase{"EmbeddedNul", "a\0b"s, "a\\x00b"}, QuoteCase{"Del", "\x7f", "\\u007f"},
                      QuoteCase{"C1Controls", Utf8(0x80) + Utf8(0x9f), "\\u0080\\u009f"},
                      QuoteCase{"NoBreakSpace", Utf8(0xa0), "\\u00a0"},
                      QuoteCase{"InvertedExclamationIsPrintable", Utf8(0xa1), Utf8(0xa1)},
                      QuoteCase{"SoftHyphen", Utf8(0xad), "\\u00ad"},
                      QuoteCase{"LettersOfSeveralScripts", "\u00e9\u03bb\u0416\u05d0\u0915\u4e2d\ud55c",
                                "\u00e9\u03bb\u0416\u05d0\u0915\u4e2d\ud55c"},
                      QuoteCase{"CombiningMark", "e\u0301", "e\u0301"},
                      QuoteCase{"AddedInUnicode9", Utf8(0x1f923) + Utf8(0x08b6), Utf8(0x1f923) + Utf8(0x08b6)},
                      QuoteCase{"AddedAfterUnicode9", Utf8(0x1f970) + Utf8(0x0860), "\\U0001f970\\u0860"},
                      QuoteCase{"Unassigned", Utf8(0x0378) + Utf8(0x10ffff), "\\u0378\\U0010ffff"},
                      QuoteCase{"PrivateUse", Utf8(0xe000) + Utf8(0xf0000), "\\ue000\\U000f0000"},
                      QuoteCase{"FormatCharacters", Utf8(0x200b) + Utf8(0x1d173) + Utf8(0xe0001),
                                "\\u200b\\U0001d173\\U000e0001"},
                      QuoteCase{"LineAndParagraphSeparators", Utf8(0x2028) + Utf8(0x2029), "\\u2028\\u2029"},
                      QuoteCase{"ReplacementCharacterIsPrintable", Utf8(0xfffd), Utf8(0xfffd)},
                      QuoteCase{"StrayContinuationByte", "a\x80z", "a\\x80z"},
                      QuoteCase{"OverlongTwoByte", "\xc0\x80\xc1\xbf", "\\xc0\\x80\\xc1\\xbf"},
                      QuoteCase{"OverlongThreeByte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                      QuoteCase{"OverlongFourByte", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
                      QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      QuoteCase{"AboveMaximum", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      QuoteCase{"NeverValidLeadBytes", "\xf5\xfe\xff", "\\xf5\\xfe\\xff"},
                      QuoteCase{"TruncatedAtEnd", "x\xe4\xb8", "x\\xe4\\xb8"},
                      QuoteCase{"TruncatedFourByteAtEnd", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
                      QuoteCase{"WrongSecondByte", "\xe4\x41", "\\xe4A"},
                      QuoteCase{"WrongThirdByteResumesAtNextByte", "\xe4\xb8\x41\xe4\xb8\xad", "\\xe4\\xb8A\u4e2d"},
                      QuoteCase{"BrokenSequenceBeforeValidOne", "\xc3\xc3\xa9", "\\xc3\u00e9"}),
    [](const ::testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.name); });

// The dump writer depends on this, since it quotes into a buffer that already holds the start of
// the item.
TEST(QuoteTest, AppendsAfterExistingText) {
  std::string out = "x=";
  AppendQuoted(out, "a\tb");
  EXPECT_EQ(out, "x=\"a\\tb\"");
}

TEST(QuoteTest, LargeMixedTextMatchesPieceByPieceQuoting) {
  // The bulk copy of plain runs must not change what is written.
  const std::string pieces[] = {
      "plain ascii text ", "\u00e9t\u00e9 ", "\u4e2d\u6587", "\n", "\x01", "\xff", Utf8(0x1f600), "\"", "\\",
      Utf8(0xad)};
  std::string input, expected_body;
  for (int i = 0; i < 2000; ++i) {
    // There are ten pieces and 7 shares no factor with 10, so any ten rounds in a row use each
    // piece once, in the order 0, 7, 4, 1 and so on. Pieces must quote the same alone as side by
    // side, so none may end in a lead byte that the next could complete; 0xff starts no sequence.
    const std::string& piece = pieces[(i * 7) % std::size(pieces)];
    input += piece;
    const std::string quoted = Quoted(piece);
    // Drops the quote at each end, leaving only the body to be joined.
    expected_body += quoted.substr(1, quoted.size() - 2);
  }
  EXPECT_EQ(Quoted(input), "\"" + expected_body + "\"");
}

// Every scalar value quotes to valid UTF-8 without raw control characters and
// reads back to itself, and is written raw exactly when it is printable.
TEST(QuoteTest, EveryCodePointRoundTrips) {
  std::string quoted;
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp == 0xd800) cp = 0xe000;  // surrogates have no UTF-8 form
    const std::string raw = Utf8(cp);
    // Clearing keeps the string's storage, which saves an allocation on most of the million or so
    // rounds.
    quoted.clear();
    AppendQuoted(quoted, raw);
    const auto back = Unquote(quoted);
    // The cast prints the code point as a number; streaming a char32_t to a narrow stream is
    // deleted in C++20.
    ASSERT_TRUE(back.has_value()) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(*back, raw) << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_TRUE(IsValidUtf8(quoted)) << std::hex << static_cast<std::uint32_t>(cp);
    const bool written_raw = quoted.size() == raw.size() + 2;
    ASSERT_EQ(written_raw, IsPrintable(cp) && cp != '"' && cp != '\\') << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(QuoteTest, EveryBrokenByteRoundTrips) {
  for (int b = 0x80; b <= 0xff; ++b) {
    const std::string raw(1, static_cast<char>(b));
    const std::string quoted = Quoted(raw);
    // Compares an optional with a string, so a failed Unquote counts as unequal and fails here
    // too.
    EXPECT_EQ(Unquote(quoted), raw) << b;
    EXPECT_TRUE(IsValidUtf8(quoted)) << b;
  }
}

// Every lead byte followed by every next byte: a sweep over all two-byte
// sequences, valid and broken, each of which must read back exactly.
TEST(QuoteTest, EveryTwoByteSequenceRoundTrips) {
  // The sweep also covers an escape followed by a digit. The byte 0x01 and then '1' is written
  // \x011, which reads back only if \x takes exactly two digits.
  std::string raw(2, '\0');
  for (int lead = 0; lead <= 0xff; ++lead) {
    for (int next = 0; next <= 0xff; ++next) {
      raw[0] = static_cast<char>(lead);
      raw[1] = static_cast<char>(next);
      const std::string quoted = Quoted(raw);
      ASSERT_EQ(Unquote(quoted), raw) << lead << " " << next;
      ASSERT_TRUE(IsValidUtf8(quoted)) << lead << " " << next;
    }
  }
}

struct PrintableCase {
  const char* name;
  char32_t code_point;
  bool printable;
};

class IsPrintableTest : public ::testing::TestWithParam<PrintableCase> {};

// In the table below the ASCII space is printable while the no-break and ideographic spaces are
// not, and combining marks count as printable.
TEST_P(IsPrintableTest, FollowsUnicode9Categories) {
  EXPECT_EQ(IsPrintable(GetParam().code_point), GetParam().printable);
}

// Category edges, and characters assigned after Unicode 9.0.0 (which must be
// escaped) beside their neighbours from 9.0.0 and before.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, IsPrintableTest,
    ::testing::Values(
        PrintableCase{"Space", 0x20, true}, PrintableCase{"LastC0Control", 0x1f, false},
        PrintableCase{"Tilde", 0x7e, true}, PrintableCase{"Delete", 0x7f, false},
        PrintableCase{"NextLine", 0x85, false}, PrintableCase{"LastC1Control", 0x9f, false},
        PrintableCase{"NoBreakSpace", 0xa0, false}, PrintableCase{"InvertedExclamation", 0xa1, true},
        PrintableCase{"SoftHyphen", 0xad, false}, PrintableCase{"RegisteredSign", 0xae, true},
        PrintableCase{"CombiningGrave", 0x300, true}, PrintableCase{"LastGreekBeforeAGap", 0x377, true},
        PrintableCase{"UnassignedAfterGreek", 0x378, false}, PrintableCase{"ArabicFromUnicode7", 0x8b4, true},
        PrintableCase{"UnassignedArabic", 0x8b5, false}, PrintableCase{"FirstArabicFromUnicode9", 0x8b6, true},
        PrintableCase{"LastArabicFromUnicode9", 0x8bd, true}, PrintableCase{"ArabicFromUnicode11", 0x8be, false},
        PrintableCase{"ZeroWidthSpace", 0x200b, false}, PrintableCase{"LineSeparator", 0x2028, false},
        PrintableCase{"LariSign", 0x20be, true}, PrintableCase{"BitcoinSignFromUnicode10", 0x20bf, false},
        PrintableCase{"IdeographicSpace", 0x3000, false}, PrintableCase{"LastCjkOfUnicode9", 0x9fd5, true},
        PrintableCase{"CjkFromUnicode10", 0x9fd6, false}, PrintableCase{"LastHangulSyllable", 0xd7a3, true},
        PrintableCase{"AfterHangulSyllables", 0xd7a4, false}, PrintableCase{"PrivateUse", 0xe000, false},
        PrintableCase{"ReplacementCharacter", 0xfffd, true}, PrintableCase{"Noncharacter", 0xfffe, false},
        PrintableCase{"GrinningFace", 0x1f600, true}, PrintableCase{"ShoppingTrolleyFromUnicode9", 0x1f6d2, true},
        PrintableCase{"StupaFromUnicode10", 0x1f6d3, false},
        PrintableCase{"LoveYouGestureFromUnicode10", 0x1f91f, false},
        PrintableCase{"RollingOnTheFloorFromUnicode9", 0x1f923, true}, PrintableCase{"LanguageTag", 0xe0001, false},
        PrintableCase{"VariationSelector17", 0xe0100, true}, PrintableCase{"LastCodePoint", 0x10ffff, false},
        PrintableCase{"BeyondUnicode", 0x110000, false}),
    [](const ::testing::TestParamInfo<PrintableCase>& info) { return std::string(info.param.name); });

TEST(IsPrintableCountTest, HoldsEveryPrintableCodePointOfUnicode9) {
  std::size_t printable = 0;
  // Surrogates are included, unlike in the round trip, because nothing is encoded here. The total
  // notices a wrong range that the boundary table does not touch, though two errors that cancel
  // out would pass.
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) printable += IsPrintable(cp) ? 1 : 0;
  EXPECT_EQ(printable, 128'003u);
}

}  // namespace
}  // namespace fanout::text

namespace fanout::text {
namespace {

// Makes `kernel` the plain-run copier for the life of the guard.
class ForcedKernel {
 public:
  // Forcing can be refused, so the result is kept and users must ask forced() before relying on
  // the kernel.
  explicit ForcedKernel(detail::PlainRunKernel kernel) : forced_(detail::ForcePlainRunKernel(kernel)) {}
  // A copy would undo the forcing when it died, while the first guard was still in use.
  ForcedKernel(const ForcedKernel&) = delete;
  ForcedKernel& operator=(const ForcedKernel&) = delete;
  // Goes back to kBest, not to whatever was forced before. Guards must therefore not overlap: the
  // end of an inner one would also cancel the outer one.
  ~ForcedKernel() { (void)detail::ForcePlainRunKernel(detail::PlainRunKernel::kBest); }
  bool forced() const { return forced_; }

 private:
  bool forced_;
};

// Plain runs of every length up to a few vectors, each followed by each kind
// of byte that ends a run, at every offset from the start; and long random
// texts that mix them.
std::vector<std::string> RunBoundaries() {
  // Sequences the vector kernels do not take whole too: an emoji, U+10FFFF
  // (not printable), one cut short, NBSP and a zero-width space (neither
  // printable), Greek.
  const std::string enders[] = {"\"",
                                "\\",
                                std::string(1, '\0'),
                                "\x1f",
                                "\x7f",
                                "\x80",
                                "\xff",
                                "\xc3\xa9",
                                "\xe4\xb8\xad",
                                "\n",
                                "\xf0\x9f\x98\x80",
                                "\xf4\x8f\xbf\xbf",
                                "\xf0\x9f",
                                "\xc2\xa0",
                                "\xe2\x80\x8b",
                                "\xce\xb1"};
  std::vector<std::string> texts;
  for (std::size_t run = 0; run <= 130; ++run) {
    for (const std::string& ender : enders) {
      std::string text(run, 'a');
      for (std::size_t i = 0; i < run; ++i) text[i] = static_cast<char>(0x20 + (i * 7) % 95);
      // No '"' or '\' inside the run: they end it.
      for (char& c : text) {
        if (c == '"' || c == '\\') c = 'q';
      }
      texts.push_back(text + ender + text);
    }
  }
  std::mt19937 random(5);
  // Quotes and backslashes anywhere, alone and in runs, among plain bytes
  // and multibyte sequences: what a kernel that escapes them itself meets.
  const std::string dense[] = {"\"", "\\", "a", "b", "\xc3\xa9", "\xe4\xb8\xad"};
  for (std::size_t length = 0; length <= 100; ++length) {
    for (int variant = 0; variant < 8; ++variant) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) text += dense[random() % (variant < 4 ? 4 : std::size(dense))];
      texts.push_back(text);
    }
  }
  // Printable ASCII with quotes and backslashes at several densities, long
  // enough for four vectors at once, ending at every place around them.
  for (std::size_t length = 120; length <= 400; length += 7) {
    for (const unsigned every : {2u, 10u, 50u, 1000u}) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) {
        text += random() % every == 0 ? (random() % 2 == 0 ? '"' : '\\') : static_cast<char>(0x20 + random() % 95);
      }
      texts.push_back(text);
      texts.push_back(text + "\xc3\xa9" + text);  // a multibyte sequence between
    }
  }
  // Control characters and DEL among printable ASCII, quotes and multibyte
  // sequences, from one in a thousand to every byte: a kernel that writes
  // their escapes itself must also stop where they would take more than
  // twice the room.
  const std::string controls[] = {std::string(1, '\0'), "\t", "\n", "\x01", "\x1b", "\x7f"};
  for (std::size_t length = 60; length <= 400; length += 13) {
    for (const unsigned every : {1u, 3u, 20u, 1000u}) {
      std::string text;
      while (text.size() < length) {
        const unsigned kind = random() % every;
        if (kind == 0) {
          text += controls[random() % std::size(controls)];
        } else if (kind % 5 == 1) {
          text += dense[random() % std::size(dense)];
        } else {
          text += static_cast<char>(0x20 + random() % 95);
        }
      }
      texts.push_back(text);
    }
  }
  // Binary data: every kind of item among bytes that are not UTF-8 (where a
  // kernel for dense text may take over), at every place around its
  // groups: sequences printable or not, valid or cut short, controls, DEL,
  // quotes.
  const std::string binary_items[] = {"\xff",
                                      "\x80",
                                      std::string(1, '\0'),
                                      "\x01",
                                      "\x7f",
                                      "\"",
                                      "\\",
                                      "\t",
                                      "a",
                                      "\xc3\xa9",
                                      "\xc2\x80",
                                      "\xc2\xa0",
                                      "\xcd\xb8",
                                      "\xdf\xbf",
                                      "\xe4\xb8\xad",
                                      "\xe0\x80\x80",
                                      "\xed\xa0\x80",
                                      "\xef\xbf\xbe",
                                      "\xf0\x9f\x98\x80",
                                      "\xf4\x90\x80\x80",
                                      "\xc3",
                                      "\xe4\xb8",
                                      "\xf0\x9f",
                                      "\xe2\x80\x8b"};
  for (std::size_t length = 1; length <= 300; length += 3) {
    for (int variant = 0; variant < 4; ++variant) {
      std::string text = "\xfe";
      while (text.size() < length) text += binary_items[random() % std::size(binary_items)];
      texts.push_back(text);
    }
  }
  for (int round = 0; round < 100; ++round) {
    std::string text(1 + random() % 2000, '\0');
    for (char& c : text) c = static_cast<char>(random());
    texts.push_back(text);
  }
  for (int round = 0; round < 200; ++round) {
    std::string text;
    while (text.size() < 3000) {
      if (random() % 4 == 0) {
        text += enders[random() % std::size(enders)];
      } else {
        text += std::string(random() % 90, static_cast<char>('0' + random() % 40));
      }
    }
    texts.push_back(text);
  }
  return texts;
}

// Every two- and three-byte sequence with a lead byte from 0xc0 to 0xef
// (the continuation bytes all of 0x80..0xbf, and some bytes that are none),
// each in a text of its own after a plain run whose length varies, so that
// the kernel meets it at every place in a vector and across two.
std::vector<std::string> MultiByteSequences() {
  std::vector<std::string> sequences;
  const unsigned char not_continuations[] = {0x00, 0x41, 0x7f, 0xc0, 0xc3, 0xe4, 0xff};
  for (unsigned lead = 0xc0; lead <= 0xdf; ++lead) {
    // The casts make the braces a list of bytes, so a second byte of zero is stored like any
    // other.
    for (unsigned second = 0; second <= 0xff; ++second) sequences.push_back({char(lead), char(second)});
  }
  for (unsigned lead = 0xe0; lead <= 0xef; ++lead) {
    for (unsigned second = 0x80; second <= 0xbf; ++second) {
      // Takes in overlong forms, such as e0 80 80, and encoded surrogates, such as ed a0 80,
      // beside the valid characters.
      for (unsigned third = 0x80; third <= 0xbf; ++third) sequences.push_back({char(lead), char(second), char(third)});
      for (const unsigned char third : not_continuations) sequences.push_back({char(lead), char(second), char(third)});
    }
    // The final 0x80 is usually a stray continuation byte, but after 0xc3 it completes a
    // character: e4 c3 80 is one broken byte followed by a valid pair.
    for (const unsigned char second : not_continuations) sequences.push_back({char(lead), char(second), char(0x80)});
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    // Prefixes of 0 to 36 bytes reach each offset in a 32-byte vector, and the 34 bytes behind
    // leave more than a whole vector of plain text after the sequence.
    texts.push_back(std::string(i % 37, 'a') + sequences[i] + std::string(34, 'b'));
  }
  return texts;
}

class PlainRunKernelTest : public ::testing::TestWithParam<detail::PlainRunKernel> {};

INSTANTIATE_TEST_SUITE_P(Kernels, PlainRunKernelTest,
                         ::testing::Values(detail::PlainRunKernel::kSse2, detail::PlainRunKernel::kAvx2,
                                           detail::PlainRunKernel::kAvx512),
                         [](const auto& info) {
                           switch (info.param) {
                             case detail::PlainRunKernel::kSse2: return "Sse2";
                             case detail::PlainRunKernel::kAvx2: return "Avx2";
                             default: return "Avx512";
                           }
                         });

TEST_P(PlainRunKernelTest, QuotesExactlyAsByteByByte) {
  std::vector<std::string> texts = MultiByteSequences();
  for (std::string& text : RunBoundaries()) texts.push_back(std::move(text));
  std::vector<std::string> expected;
  {
    // The scalar results are the reference. The block ends this guard before the next is made, as
    // its destructor would otherwise cancel the kernel under test.
    const ForcedKernel scalar(detail::PlainRunKernel::kScalar);
    ASSERT_TRUE(scalar.forced());
    for (const std::string& text : texts) expected.push_back(Quoted(text));
  }
  const ForcedKernel kernel(GetParam());
  if (!kernel.forced()) GTEST_SKIP() << "this processor lacks the kernel's instructions";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(Quoted(texts[i]), expected[i]) << "text " << i;
    // Reading the reference back catches a mistake that the scalar and vector kernels share, which
    // comparing them cannot show.
    const auto back = Unquote(expected[i]);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, texts[i]);
  }
  // Appending after text that is already there, past a window's worth.
  std::string out(100000, 'x');
  // The last text is one of the random mixes, at least 3000 bytes long, because RunBoundaries was
  // added after the sequences.
  AppendQuoted(out, texts.back());
  EXPECT_EQ(out.substr(100000), expected.back());
}

}  // namespace
}  // namespace fanout::text
