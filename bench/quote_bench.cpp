// Quoting throughput on 64 MiB of text against memcpy of the same buffer.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "fanout/text/quote.hpp"

namespace {

// Builds inputs of about 64 MiB, from plain ASCII to random bytes, and times
// fanout::text::AppendQuoted on each, with a memcpy as the yardstick. Each benchmark makes its
// input before its timing loop, so generation is not timed, and the generators that draw at random
// have fixed seeds, so repeated runs quote the same bytes. Throughput counts input bytes, not the
// quoted output, which keeps the figures comparable.
constexpr std::size_t kBytes = 64u << 20;

std::string PrintableAscii() {
  std::string text;
  text.reserve(kBytes);
  const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 (all printable) ";
  while (text.size() + line.size() <= kBytes) text += line;
  // The line is 72 bytes long, so whole copies leave 40 bytes of the 64 MiB over; the 'x' fill
  // brings the size to exactly kBytes.
  text.resize(kBytes, 'x');
  return text;
}

// Printable ASCII drawn uniformly: about 2 % of the bytes are '"' or '\\'.
std::string UniformAscii() {
  std::mt19937 random(3);
  std::string text(kBytes, ' ');
  // 95 values from 0x20 end at 0x7e, so DEL (0x7f) is never drawn.
  for (char& c : text) c = static_cast<char>(0x20 + random() % 95);
  return text;
}

// Joins whole pieces, so no multi-byte sequence is cut; the text may pass kBytes by less than one
// piece, which the 64 spare bytes absorb without a reallocation.
std::string MixedText() {
  const std::string pieces[] = {"caf\u00e9 cr\u00e8me br\u00fbl\u00e9e ",
                                "\u4e2d\u6587\u6587\u672c ",
                                "\U0001f600\U0001f680 ",
                                "plain words here ",
                                "tab\tnewline\n",
                                "\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439 ",
                                "\x01\x1b"};
  std::mt19937 random(7);
  std::string text;
  text.reserve(kBytes + 64);
  while (text.size() < kBytes) text += pieces[random() % std::size(pieces)];
  return text;
}

// Characters drawn at random: 70% ASCII letters and spaces, 14% Latin-1
// supplement letters (U+00C0..U+00FF), 15% CJK ideographs (U+4E00..U+9FA5),
// 1% control characters.
std::string MixedLatinCjk() {
  std::mt19937 random(13);
  std::string text;
  text.reserve(kBytes + 8);
  // Encodes one code point as UTF-8 in one to three bytes, enough for the ranges drawn below:
  // U+00E9 becomes c3 a9, U+4E2D becomes e4 b8 ad.
  const auto append = [&text](char32_t c) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      text += static_cast<char>(0xe0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  };
  const char ascii[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ ";
  while (text.size() < kBytes) {
    const unsigned kind = random() % 100;
    if (kind < 70) {
      // The - 1 leaves out the literal's terminating NUL.
      append(static_cast<unsigned char>(ascii[random() % (sizeof ascii - 1)]));
    } else if (kind < 84) {
      append(0xc0 + random() % 0x40);
    } else if (kind < 99) {
      append(0x4e00 + random() % (0x9fa6 - 0x4e00));
    } else {
      append(random() % 0x20);
    }
  }
  text.resize(kBytes);  // may cut the last sequence: it is quoted as bytes
  return text;
}

std::string RandomBytes() {
  std::mt19937_64 random(11);
  std::string text(kBytes, '\0');
  // Whole 8-byte words fill the buffer exactly because kBytes is a multiple of 8; with another
  // size the last memcpy would write past the end.
  for (std::size_t i = 0; i < kBytes; i += 8) {
    const auto word = random();
    std::memcpy(&text[i], &word, 8);
  }
  return text;
}

void Quote(benchmark::State& state, const std::string& text) {
  std::string out;
  out.resize(text.size() * 4 + 2);  // fault the pages in before timing
  out.clear();
  for (auto _ : state) {
    // Keeps the capacity, so each pass appends into the same memory instead of growing the output
    // of the pass before.
    out.clear();
    fanout::text::AppendQuoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Quote_PrintableAscii(benchmark::State& state) {
  Quote(state, PrintableAscii());
}
void BM_Quote_UniformAscii(benchmark::State& state) {
  Quote(state, UniformAscii());
}
void BM_Quote_Mixed(benchmark::State& state) {
  Quote(state, MixedText());
}
void BM_Quote_MixedLatinCjk(benchmark::State& state) {
  Quote(state, MixedLatinCjk());
}
void BM_Quote_RandomBytes(benchmark::State& state) {
  Quote(state, RandomBytes());
}

void BM_Memcpy(benchmark::State& state) {
  const std::string text = PrintableAscii();
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quote_PrintableAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quote_UniformAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quote_Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quote_MixedLatinCjk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quote_RandomBytes)->Unit(benchmark::kMillisecond);

}  // namespace
