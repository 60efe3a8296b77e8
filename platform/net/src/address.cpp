/*
 * Builds an IPv4 or IPv6 socket address from a port, from text or from a sockaddr, and turns it
 * back into text. The address sits in a sockaddr_storage, which has room for either family, and is
 * viewed through a cast picked by its family field. The stored length goes with the family and is
 * what connect and bind are later given. Ports stay in network byte order inside and are converted
 * on the way in and out.
 */
#include "fanout/net/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace fanout::net {

SocketAddress SocketAddress::Loopback(std::uint16_t port) noexcept {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage_);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.length_ = sizeof(sockaddr_in);
  return address;
}

std::optional<SocketAddress> SocketAddress::Parse(std::string_view text) noexcept {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // In "[::1]:80" the bracket closes at index 4, so the host is the three characters from 1 and
    // the port starts at 6. The size check comes before text[close + 1], which would otherwise be
    // read past the end when the text stops at the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "8x" gives 8 without an error and
  // only the `end` check refuses it. The range check must come before the casts below, which would
  // turn 65536 into port 0.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return std::nullopt;
  }
  if (host == "localhost") return Loopback(static_cast<std::uint16_t>(port));
  char host_copy[INET6_ADDRSTRLEN] = {};
  // inet_pton wants a terminated string and a string_view has no terminator. The zeroed buffer and
  // the strict size limit leave at least one zero after the host.
  if (host.empty() || host.size() >= sizeof host_copy) return std::nullopt;
  std::memcpy(host_copy, host.data(), host.size());
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage_);
  if (inet_pton(AF_INET, host_copy, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    address.length_ = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage_);
  if (inet_pton(AF_INET6, host_copy, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    address.length_ = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

SocketAddress SocketAddress::FromSockaddr(const sockaddr* from, socklen_t length) noexcept {
  SocketAddress address;
  // getsockname and getpeername may report a length greater than the buffer they were given; the
  // cap keeps the copy inside storage_.
  if (length > sizeof address.storage_) length = sizeof address.storage_;
  std::memcpy(&address.storage_, from, length);
  address.length_ = length;
  return address;
}

std::uint16_t SocketAddress::port() const noexcept {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::string SocketAddress::ToString() const {
  char host[INET6_ADDRSTRLEN] = {};
  std::string text;
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, host, sizeof host);
    text.append(host);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, host, sizeof host);
    // The brackets keep the address's own colons apart from the one before the port, so Parse can
    // read the result back.
    text.append("[").append(host).append("]");
  } else {
    return "(no address)";
  }
  text.append(":").append(std::to_string(port()));
  return text;
}

}  // namespace fanout::net
