// Quoting throughput on 64 MiB of text against memcpy of the same buffer.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "fanout/text/quote.hpp"

namespace {

constexpr std::size_t kBytes = 64u << 20;

std::string PrintableAscii() {
  std::string text;
  text.reserve(kBytes);
  const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 (all printable) ";
  while (text.size() + line.size() <= kBytes) text += line;
  text.resize(kBytes, 'x');
  return text;
}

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

std::string RandomBytes() {
  std::mt19937_64 random(11);
  std::string text(kBytes, '\0');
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
    out.clear();
    fanout::text::AppendQuoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Quote_PrintableAscii(benchmark::State& state) {
  Quote(state, PrintableAscii());
}
void BM_Quote_Mixed(benchmark::State& state) {
  Quote(state, MixedText());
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
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quote_PrintableAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quote_Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quote_RandomBytes)->Unit(benchmark::kMillisecond);

}  // namespace
