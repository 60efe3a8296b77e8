/*
 * Turns the command line into one ProgramOptions, or into an empty optional with the reason in
 * error. ParseOptions walks the arguments once, from left to right, and hands values to small
 * parsers that keep no state; the first bad argument ends the walk. The other functions pick the
 * deadline, put the query into a URL and recognise a JSON answer. Numbers get checks around strtod
 * and strtol, which alone accept more than the options allow.
 */
#include "program_options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

namespace subtasks {

namespace {

bool StartsWithHttpScheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Digits with at most one decimal point, then the unit.
  std::size_t digits = 0;
  bool point = false;
  for (; digits < text.size(); ++digits) {
    const char c = text[digits];
    if (c == '.' && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      // A second point ends the number too: "1.2.3s" leaves the unit ".3s", which matches no entry
      // below and is refused.
      break;
    }
  }
  const std::string number(text.substr(0, digits));
  const std::string_view unit = text.substr(digits);
  if (number.empty() || number == ".") return std::nullopt;
  struct Unit {
    std::string_view name;
    double nanoseconds;
  };
  static constexpr Unit kUnits[] = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  for (const Unit& candidate : kUnits) {
    if (unit != candidate.name) continue;
    const double value = std::strtod(number.c_str(), nullptr) * candidate.nanoseconds;
    // At least a nanosecond, and at most about a century.
    if (!(value >= 1) || value > 3e18) return std::nullopt;
    // The limit of 3e18 keeps the rounded value below the largest long long, about 9.2e18. "1.5s"
    // becomes 1.5 * 1e9 = 1500000000.
    return std::chrono::nanoseconds(static_cast<long long>(std::llround(value)));
  }
  return std::nullopt;
}

namespace {

std::string Fill(std::string_view url, std::string_view placeholder, std::string_view with) {
  std::string filled;
  // Each pass searches only what is left of url, so a placeholder inside the inserted text stays
  // as it is. The placeholder must not be empty, or nothing would be cut off and the loop would
  // not end.
  for (;;) {
    const std::size_t at = url.find(placeholder);
    filled += url.substr(0, at);
    if (at == std::string_view::npos) return filled;
    filled += with;
    url.remove_prefix(at + placeholder.size());
  }
}

// NAME=URL or NAME=URL1,URL2,...: a comma starts a new URL only before a
// scheme, so commas inside a URL stay.
std::vector<std::string> SplitUrls(std::string_view urls) {
  std::vector<std::string> split;
  std::size_t start = 0;
  for (std::size_t comma = urls.find(','); comma != std::string_view::npos; comma = urls.find(',', comma + 1)) {
    // A URL ending in "x=1,2", then a comma and a second URL, splits once: no scheme follows the
    // comma before the 2, so the first URL keeps it.
    if (StartsWithHttpScheme(urls.substr(comma + 1))) {
      split.emplace_back(urls.substr(start, comma - start));
      start = comma + 1;
    }
  }
  split.emplace_back(urls.substr(start));
  return split;
}

// An HTTP header name: a token.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<double> ParsePercentile(std::string_view text) {
  if (text.size() < 2 || text.front() != 'p') return std::nullopt;
  const std::string digits(text.substr(1));
  // strtod would also take signs, exponents, hexadecimal, "inf" and "nan"; this leaves it digits
  // and points only.
  if (digits.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double percent = std::strtod(digits.c_str(), &end);
  // strtod stops at a second point, so "p1.2.3" leaves end short of the terminator and is refused.
  // Both limits are excluded: p0 and p100 fail, while p95 gives 0.95.
  if (*end != '\0' || !(percent > 0 && percent < 100)) return std::nullopt;
  return percent / 100;
}

std::string FillQuery(std::string_view url, std::string_view encoded_query) {
  return Fill(url, "{query}", encoded_query);
}

std::optional<std::chrono::nanoseconds> EffectiveTimeout(const ProgramOptions& options) {
  if (options.no_timeout) return std::nullopt;
  if (options.timeout) return options.timeout;
  if (!options.backends.empty()) return kDefaultBackendTimeout;
  return std::nullopt;
}

bool IsJsonContentType(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole text. " Application/JSON ;
  // charset=utf-8" is cut, trimmed and lowered to "application/json".
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) {
    content_type.remove_prefix(1);
  }
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) {
    content_type.remove_suffix(1);
  }
  std::string lower(content_type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t slash = lower.find('/');
  // Both sides of the slash must hold something, so "/x+json" and a bare "+json" do not reach the
  // suffix test below.
  if (slash == std::string::npos || slash == 0 || slash + 1 == lower.size()) return false;
  return lower == "application/json" || lower.ends_with("+json");
}

std::optional<ProgramOptions> ParseOptions(int argc, const char* const* argv, std::string& error) {
  ProgramOptions options;
  std::set<std::string, std::less<>> names;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help") {
      options.help = true;
      continue;
    }
    if (argument == "--by-name") {
      options.by_name = true;
      continue;
    }
    if (argument == "--stats") {
      options.stats = true;
      continue;
    }
    // --name VALUE or --name=VALUE.
    std::string_view name = argument;
    std::optional<std::string_view> value;
    // Only the first '=' separates, so --backend=a=URL gives the value a=URL. With --query= the
    // value is empty but present, and the next argument is not consumed.
    if (const std::size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    if (name != "--backend" && name != "--query" && name != "--timeout" && name != "--decode" && name != "--retries" &&
        name != "--hedge-after" && name != "--time-left-header") {
      error = "unexpected argument '" + std::string(argument) + "'";
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 == argc) {
        error = std::string(name) + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like: --query --stats sets the query to
      // "--stats".
      value = argv[++i];
    }
    if (name == "--query") {
      options.query = std::string(*value);
    } else if (name == "--timeout") {
      // Both fields are written each time, so the last --timeout wins: 2s after none clears
      // no_timeout again.
      options.no_timeout = *value == "none";
      options.timeout = options.no_timeout ? std::nullopt : ParseDuration(*value);
      if (!options.timeout && !options.no_timeout) {
        error = "--timeout takes a positive duration such as 2s or 500ms, or none, not '" + std::string(*value) + "'";
        return std::nullopt;
      }
    } else if (name == "--retries") {
      const std::string text(*value);
      char* end = nullptr;
      const long retries = std::strtol(text.c_str(), &end, 10);
      // Empty text needs its own check, since strtol reads it as 0 and stops at the terminator. A
      // number too large for long is clamped to the nearest long and fails the range.
      if (text.empty() || *end != '\0' || retries < 0 || retries > 10) {
        error = "--retries takes a number from 0 to 10, not '" + text + "'";
        return std::nullopt;
      }
      options.retries = static_cast<int>(retries);
    } else if (name == "--hedge-after") {
      options.hedge_percentile = ParsePercentile(*value);
      // No text passes both parsers: a percentile starts with 'p', a duration with a digit or a
      // point.
      if (!options.hedge_percentile) options.hedge_after = ParseDuration(*value);
      if (!options.hedge_after && !options.hedge_percentile) {
        error = "--hedge-after takes a positive duration such as 50ms, or a percentile such as p95, not '" +
                std::string(*value) + "'";
        return std::nullopt;
      }
    } else if (name == "--time-left-header") {
      if (!IsToken(*value)) {
        error = "--time-left-header takes a header name, not '" + std::string(*value) + "'";
        return std::nullopt;
      }
      options.time_left_header = std::string(*value);
    } else if (name == "--decode") {
      if (*value == "auto") {
        options.decode = Decode::kAuto;
      } else if (*value == "json") {
        options.decode = Decode::kJson;
      } else if (*value == "text") {
        options.decode = Decode::kText;
      } else {
        error = "--decode takes auto, json or text, not '" + std::string(*value) + "'";
        return std::nullopt;
      }
    } else {
      const std::size_t equals = value->find('=');
      const std::string_view backend_name = value->substr(0, equals);
      const std::string_view urls = equals == std::string_view::npos ? std::string_view() : value->substr(equals + 1);
      // Only the first URL's scheme is checked here; SplitUrls cuts only before a scheme, so the
      // others have one already.
      if (equals == std::string_view::npos || backend_name.empty() || !StartsWithHttpScheme(urls)) {
        error = "--backend takes NAME=URL with an http:// or https:// URL";
        return std::nullopt;
      }
      if (!names.emplace(backend_name).second) {
        error = "--backend " + std::string(backend_name) + " is given twice";
        return std::nullopt;
      }
      options.backends.push_back(Backend{std::string(backend_name), SplitUrls(urls)});
    }
  }
  return options;
}

}  // namespace subtasks
