#pragma once

// An IPv4 or IPv6 socket address: what TCP connects to and listens on.
//
// Parse takes numeric addresses only ("127.0.0.1:8080", "[::1]:8080"), and
// "localhost:PORT" as 127.0.0.1, so that nothing here ever blocks on a name
// lookup. A value type: copy it freely, from any thread.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fanout/net/export.hpp"

namespace fanout::net {

class FANOUT_NET_EXPORT SocketAddress {
 public:
  // 127.0.0.1 at `port` (0: any free port, for listening).
  static SocketAddress Loopback(std::uint16_t port = 0) noexcept;
  // Nothing when `text` is not a numeric address with a port.
  static std::optional<SocketAddress> Parse(std::string_view text) noexcept;
  // What a socket's getsockname or getpeername gave.
  static SocketAddress FromSockaddr(const sockaddr* address, socklen_t length) noexcept;

  int family() const noexcept { return storage_.ss_family; }
  std::uint16_t port() const noexcept;
  // "127.0.0.1:8080" or "[::1]:8080".
  std::string ToString() const;

  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const noexcept { return length_; }

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

}  // namespace fanout::net
