#pragma once

// TCP on the coroutine runtime: connect, read, write, accept and close, each
// waiting on the runtime's reactor instead of a thread.
//
//   net::TcpStream stream = co_await net::TcpStream::Connect(address, deadline);
//   co_await stream.WriteAll(request, deadline);
//   std::size_t got = co_await stream.ReadSome(buffer, deadline);  // 0: the peer closed
//
// Ownership: a TcpStream or TcpListener owns its socket (non-blocking,
// close-on-exec, made here) and closes it when destroyed or closed; Release
// hands it over instead. Move-only.
//
// Deadlines and cancellation: each operation takes a deadline of the steady
// clock (none by default); when it comes first, the operation throws
// std::system_error with std::errc::timed_out. When the running chain's stop
// token (coro::CurrentStopToken) is requested first, it throws
// coro::Cancelled at once. A connect that times out or is cancelled closes
// its socket. What was read or written before a deadline or a stop is not
// undone: a stream whose write was cut short is best closed.
//
// Errors are std::system_error with the errno of the failing call (for
// example std::errc::connection_refused, connection_reset, broken_pipe);
// writing to a peer that has gone never raises SIGPIPE.
//
// Threading: operations are coroutines of the runtime the socket was made
// for (Runtime::Here() when it was made); one reader and one writer may use
// a stream at once, from different coroutines. The operations borrow the
// stream and the buffers: both must outlive the co_await.

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "fanout/coro/async_fd.hpp"
#include "fanout/coro/task.hpp"
#include "fanout/net/address.hpp"
#include "fanout/net/export.hpp"

namespace fanout::net {

using TimePoint = std::chrono::steady_clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

namespace detail {

// A socket this library made, closed on destruction after its registration
// with the reactor has ended.
class FANOUT_NET_EXPORT OwnedSocket {
 public:
  OwnedSocket() noexcept = default;
  explicit OwnedSocket(int fd);  // registers it; closes it and throws when it cannot
  ~OwnedSocket() { Close(); }
  OwnedSocket(OwnedSocket&& other) noexcept = default;
  OwnedSocket& operator=(OwnedSocket&& other) noexcept;

  int fd() const noexcept { return watched_.fd(); }
  coro::AsyncFd& watched() noexcept { return watched_; }
  void Close() noexcept;
  int Release() noexcept { return watched_.Release(); }

 private:
  coro::AsyncFd watched_;
};

}  // namespace detail

class FANOUT_NET_EXPORT TcpStream {
 public:
  TcpStream() noexcept = default;
  // Takes over a connected, non-blocking stream socket.
  explicit TcpStream(int fd) : socket_(fd) {}

  // Connects to `address`; std::system_error when refused, unreachable or
  // out of time. Sets TCP_NODELAY: requests are written whole.
  static coro::Task<TcpStream> Connect(SocketAddress address, TimePoint deadline = kNoDeadline);

  // Reads what has come, up to `into.size()` bytes, waiting until something
  // has; 0 when the peer has closed its side.
  coro::Task<std::size_t> ReadSome(std::span<std::byte> into, TimePoint deadline = kNoDeadline);
  // Writes all of `bytes`.
  coro::Task<void> WriteAll(std::span<const std::byte> bytes, TimePoint deadline = kNoDeadline);
  coro::Task<void> WriteAll(std::string_view text, TimePoint deadline = kNoDeadline);

  // Closes the writing side: the peer reads the end of the stream.
  void ShutdownWrite();
  // Closes the socket. Abort closes it with a reset instead (the peer's
  // next read fails with connection_reset).
  void Close() noexcept { socket_.Close(); }
  void Abort() noexcept;

  bool is_open() const noexcept { return socket_.fd() >= 0; }
  int fd() const noexcept { return socket_.fd(); }
  SocketAddress local_address() const;
  SocketAddress peer_address() const;
  int Release() noexcept { return socket_.Release(); }

 private:
  detail::OwnedSocket socket_;
};

class FANOUT_NET_EXPORT TcpListener {
 public:
  TcpListener() noexcept = default;
  // Listens on `address` (port 0: a free one, see local_address); throws
  // std::system_error.
  static TcpListener Listen(SocketAddress address, int backlog = 4096);

  // The next connection; std::system_error when, for example, the process
  // is out of file descriptors (the connection then waits in the backlog).
  coro::Task<TcpStream> Accept(TimePoint deadline = kNoDeadline);

  SocketAddress local_address() const;
  void Close() noexcept { socket_.Close(); }
  bool is_open() const noexcept { return socket_.fd() >= 0; }

 private:
  detail::OwnedSocket socket_;
};

}  // namespace fanout::net
