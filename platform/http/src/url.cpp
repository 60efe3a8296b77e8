// The text helpers: credentials masked in URLs, query text encoded, the
// time left written out, and response headers looked up by name.

#include <strings.h>

#include <algorithm>

#include "fanout/http/client.hpp"

namespace fanout::http {

std::string MaskCredentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end_of_authority = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end_of_authority == std::string_view::npos ? std::string_view::npos : end_of_authority - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view credentials = authority.substr(0, at);
  std::string masked(url.substr(0, start));
  masked += credentials.find(':') == std::string_view::npos ? "***" : "***:***";
  masked += url.substr(start + at);
  return masked;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  return encoded;
}

std::optional<std::chrono::milliseconds> TimeLeft(const RequestOptions& options, TimePoint now) {
  if (options.deadline == TimePoint::max()) return std::nullopt;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline - now) - options.time_left_margin;
  return std::max(left, std::chrono::milliseconds(1));
}

std::string FillTimeLeft(std::string_view url, std::optional<std::chrono::milliseconds> time_left) {
  static constexpr std::string_view kPlaceholder = "{timeout_ms}";
  const std::string figure = time_left ? std::to_string(time_left->count()) : std::string();
  std::string filled;
  filled.reserve(url.size());
  for (std::size_t at = url.find(kPlaceholder); at != std::string_view::npos; at = url.find(kPlaceholder)) {
    filled.append(url.substr(0, at)).append(figure);
    url.remove_prefix(at + kPlaceholder.size());
  }
  filled.append(url);
  return filled;
}

const std::string* Response::Find(std::string_view name) const noexcept {
  for (const Header& header : headers) {
    if (header.name.size() == name.size() && ::strncasecmp(header.name.data(), name.data(), name.size()) == 0)
      return &header.value;
  }
  return nullptr;
}

}  // namespace fanout::http
