// Decoding a search-style response of about 5 MB into values, against
// nlohmann::json's parse of the same bytes, and dumping the decoded value.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fanout/json/decode.hpp"
#include "fanout/value/dump.hpp"

namespace {

// Many small hits, each with text, numbers, a boolean and nested arrays.
const std::string& SearchResponse() {
  static const std::string document = [] {
    std::string json = "{\"took\": 12, \"total\": 123456789012, \"hits\": [";
    for (int i = 0; json.size() < 5'000'000; ++i) {
      if (i != 0) json += ", ";
      json += "{\"id\": " + std::to_string(i) + ", \"title\": \"Result number " + std::to_string(i) +
              " about fan-out\", \"url\": \"http://127.0.0.1/search/" + std::to_string(i * 7919) +
              "\", \"score\": " + std::to_string(1.0 / (i + 1)) +
              ", \"fresh\": true, \"tags\": [\"alpha\", \"beta\", \"gamma\"], \"pos\": [" + std::to_string(i % 97) +
              ", " + std::to_string(i % 13) + "]}";
    }
    json += "]}";
    return json;
  }();
  return document;
}

void BM_JsonDecode(benchmark::State& state) {
  const std::string& json = SearchResponse();
  for (auto _ : state) {
    fanout::json::Decoded decoded = fanout::json::Decode(json);
    benchmark::DoNotOptimize(decoded.value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMillisecond);

// With one Decoder kept from run to run, as a client decoding responses
// one after another would.
void BM_JsonDecoder(benchmark::State& state) {
  const std::string& json = SearchResponse();
  fanout::json::Decoder decoder;
  for (auto _ : state) {
    fanout::json::Decoded decoded = decoder.Decode(json);
    benchmark::DoNotOptimize(decoded.value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_JsonDecoder)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& json = SearchResponse();
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(json);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_DumpDecoded(benchmark::State& state) {
  const fanout::Value value = fanout::json::Decode(SearchResponse()).value;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    fanout::DumpTo(value, [&bytes](std::string_view piece) { bytes += piece.size(); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["dump_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DumpDecoded)->Unit(benchmark::kMillisecond);

}  // namespace
