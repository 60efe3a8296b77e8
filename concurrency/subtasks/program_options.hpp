#pragma once

// The program's command line: what it parses, and what it refuses.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace subtasks {

struct Backend {
  std::string name;
  // One URL, or the replicas of one back-end, hedged; each may hold
  // {query} and {timeout_ms}.
  std::vector<std::string> urls;
};

// How a back-end's body becomes its answer.
enum class Decode {
  kAuto,  // JSON when the Content-Type says so, else text
  kJson,
  kText,
};

// The deadline of a run with --backend and no --timeout.
inline constexpr std::chrono::seconds kDefaultBackendTimeout{10};

struct ProgramOptions {
  bool help = false;
  std::vector<Backend> backends;  // none: the built-in ones
  std::string query = "Query";
  std::optional<std::chrono::nanoseconds> timeout;
  bool no_timeout = false;  // --timeout none
  Decode decode = Decode::kAuto;
  bool by_name = false;
  int retries = 0;                                      // extra attempts after a back-end's own failure
  std::optional<std::chrono::nanoseconds> hedge_after;  // for back-ends with replicas
  std::optional<double> hedge_percentile;               // --hedge-after pNN, as a fraction
  bool stats = false;
  std::string time_left_header;  // empty: none
};

// How long a back-end's next replica waits, without --hedge-after.
inline constexpr std::chrono::milliseconds kDefaultHedgeAfter{50};
// With --hedge-after pNN, how many of a back-end's latencies the percentile
// needs before it is used instead of kDefaultHedgeAfter.
inline constexpr std::uint64_t kHedgePercentileSamples = 20;
// What {timeout_ms} and the time-left header leave for the answer to come
// back in.
inline constexpr std::chrono::milliseconds kTimeLeftMargin{10};

// The deadline the run keeps: --timeout's, none for --timeout none, and
// without either kDefaultBackendTimeout when back-ends are given.
std::optional<std::chrono::nanoseconds> EffectiveTimeout(const ProgramOptions& options);

// Whether a Content-Type names JSON: application/json or any type ending in
// +json, parameters and case aside.
bool IsJsonContentType(std::string_view content_type);

// The options, or the reason they are refused (in `error`).
std::optional<ProgramOptions> ParseOptions(int argc, const char* const* argv, std::string& error);

// "2s", "500ms", "1.5s", "250us", "1m": a positive number and a unit (ns,
// us, ms, s, m, h); nothing otherwise.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "p95", "p99.9": a percentile above 0 and below 100, as a fraction (0.95);
// nothing otherwise.
std::optional<double> ParsePercentile(std::string_view text);

// `url` with every "{query}" replaced by the URL-encoded query.
std::string FillQuery(std::string_view url, std::string_view encoded_query);

}  // namespace subtasks
