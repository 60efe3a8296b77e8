#pragma once

// The sockets that curl asks one shard to watch, by descriptor number.
//
// The rule: an entry is registered with the reactor from curl's first "watch
// this" for a socket until curl says "remove" or closes the socket, whichever
// comes first; then it leaves the table and its registration ends. curl
// closes some descriptors without a word to the close callback (its
// resolver's socket pair after "remove", the socket of a transfer removed
// while connecting), so nothing may stay registered under a number once
// curl is done with it: the next socket to get that number must be
// registered afresh, or its readiness is never seen.
//
// An entry also remembers which socket it registered (device and inode). An
// entry whose socket was closed behind the table's back is found stale when
// its number is named again, and is dropped without touching the number's
// new owner (whose registration, perhaps another shard's, must stay).
//
// Threading: all under the shard's lock. An entry (SocketWatch) may outlive
// its place in the table while a runnable of it is queued; the shard frees it.

#include <curl/curl.h>
#include <sys/types.h>

#include <cstddef>
#include <unordered_map>

#include "fanout/coro/async_fd.hpp"
#include "fanout/coro/extension.hpp"

namespace fanout::coro {
class Runtime;
}

namespace fanout::http::detail {

class ClientState;
struct SocketWatch;

inline constexpr int kDirections = 2;  // reading, writing

// One direction of a watched socket: what the reactor makes runnable.
struct Direction : coro::detail::Runnable {
  SocketWatch* owner = nullptr;
  int index = 0;
  coro::detail::ReadinessWaiter waiter;
  bool armed = false;   // installed in the reactor
  bool queued = false;  // made runnable, not yet run
};

struct SocketWatch {
  ClientState* client = nullptr;
  curl_socket_t fd = CURL_SOCKET_BAD;
  coro::AsyncFd watched;
  dev_t device = 0;  // which socket `fd` named when it was registered
  ino_t inode = 0;
  int wanted = 0;        // CURL_POLL_IN and CURL_POLL_OUT bits
  bool running = false;  // curl is being called for it
  bool closed = false;   // out of the table: curl is done with it
  Direction directions[kDirections];
};

class SocketTable {
 public:
  SocketTable() = default;
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;

  // The entry under `fd`, stale or not; nullptr when none.
  SocketWatch* Find(curl_socket_t fd) const noexcept;
  // Whether `watch`'s descriptor still names the socket it registered.
  static bool NamesItsSocket(const SocketWatch& watch) noexcept;
  // Registers `fd` for `client` on `runtime`'s reactor, each direction
  // running `on_ready`; nullptr when it cannot (out of memory, epoll
  // refused), with nothing left behind. No entry may be under `fd`.
  SocketWatch* Add(ClientState& client, curl_socket_t fd, coro::Runtime& runtime,
                   void (*on_ready)(coro::detail::Runnable&) noexcept) noexcept;
  // Takes `watch` out of the table and ends its registration (naming the
  // descriptor only while it is still its socket), and marks it closed.
  // Its directions must be disarmed.
  void Remove(SocketWatch& watch) noexcept;

  std::size_t size() const noexcept { return entries_.size(); }
  // Any entry; nullptr when the table is empty.
  SocketWatch* First() const noexcept { return entries_.empty() ? nullptr : entries_.begin()->second; }

 private:
  std::unordered_map<curl_socket_t, SocketWatch*> entries_;
};

}  // namespace fanout::http::detail
