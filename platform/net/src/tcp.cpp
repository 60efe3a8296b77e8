/*
 * Runs TCP operations as non-blocking system calls and suspends the coroutine only when the kernel
 * says a call would block. Reading, writing and accepting share one loop: make the call, return or
 * move on when it succeeds, retry when interrupted, and otherwise wait on the socket's AsyncFd
 * until it is ready or the deadline passes. Connect starts the handshake once and loops on the
 * wait alone. OwnedSocket holds each descriptor, so an exception that leaves an operation half
 * done does not leak one.
 */
#include "fanout/net/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace fanout::net {

namespace {

// Callers pass errno as an argument, so it is read before building the exception can change it.
[[noreturn]] void ThrowErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void ThrowTimedOut(const char* what) {
  throw std::system_error(std::make_error_code(std::errc::timed_out), what);
}

int NewSocket(int family) {
  // Both flags are set as the socket is made: another thread that forks and execs in between
  // cannot pass the descriptor on, and connect never holds a worker thread.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno(errno, "socket");
  return fd;
}

SocketAddress NameOf(int fd, bool peer) {
  sockaddr_storage storage{};
  // Goes in as the room available and comes back as the size of the address.
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length)) != 0) {
    ThrowErrno(errno, peer ? "getpeername" : "getsockname");
  }
  return SocketAddress::FromSockaddr(address, length);
}

}  // namespace

namespace detail {

OwnedSocket::OwnedSocket(int fd) {
  try {
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here
    // when registration fails.
    watched_ = coro::AsyncFd(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed before the other is taken over; the check above keeps a
    // self-move from closing it.
    Close();
    watched_ = std::move(other.watched_);
  }
  return *this;
}

void OwnedSocket::Close() noexcept {
  // Off the reactor first, while the descriptor still names this socket.
  const int fd = watched_.Release();
  if (fd >= 0) ::close(fd);
}

}  // namespace detail

coro::Task<TcpStream> TcpStream::Connect(SocketAddress address, TimePoint deadline) {
  // The stream owns the socket from here on, so every throw below closes it. `address` is a
  // by-value parameter and lives in the coroutine's frame across the wait.
  TcpStream stream(NewSocket(address.family()));
  const int fd = stream.fd();
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, address.get(), address.length()) != 0) {
    if (errno != EINPROGRESS) ThrowErrno(errno, "connect");
    // The socket was registered before connect(), and an unconnected socket
    // shows itself writable: a wake proves nothing until the socket says
    // it has a peer, or why not.
    for (;;) {
      const bool writable = co_await stream.socket_.watched().Writable(deadline);
      if (!writable) ThrowTimedOut("connect");
      int error = 0;
      socklen_t length = sizeof error;
      // SO_ERROR gives the outcome of a handshake that failed in the background, and reading it
      // clears it.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) ThrowErrno(error, "connect");
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      // With no error and no peer yet, the wake came early and the loop waits again. The deadline
      // is a fixed point in time, so repeated wakes do not extend it.
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) break;
      if (errno != ENOTCONN) ThrowErrno(errno, "connect");
    }
  }
  co_return std::move(stream);
}

coro::Task<std::size_t> TcpStream::ReadSome(std::span<std::byte> into, TimePoint deadline) {
  for (;;) {
    // Reading is tried before waiting, so bytes already here are returned even when the deadline
    // has passed. A wake only earns another try.
    const ssize_t got = ::recv(fd(), into.data(), into.size(), 0);
    if (got >= 0) co_return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowErrno(errno, "read");
    const bool readable = co_await socket_.watched().Readable(deadline);
    if (!readable) ThrowTimedOut("read");
  }
}

coro::Task<void> TcpStream::WriteAll(std::span<const std::byte> bytes, TimePoint deadline) {
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      // `bytes` is what is still to be sent: if send takes 1000 of 3000 bytes, the next call
      // starts at byte 1000. One deadline covers all the pieces.
      bytes = bytes.subspan(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowErrno(errno, "write");
    const bool writable = co_await socket_.watched().Writable(deadline);
    if (!writable) ThrowTimedOut("write");
  }
}

coro::Task<void> TcpStream::WriteAll(std::string_view text, TimePoint deadline) {
  // No coroutine itself: it hands back the other overload's task, which keeps only a view of the
  // characters.
  return WriteAll(std::as_bytes(std::span<const char>(text.data(), text.size())), deadline);
}

void TcpStream::ShutdownWrite() {
  if (::shutdown(fd(), SHUT_WR) != 0) ThrowErrno(errno, "shutdown");
}

void TcpStream::Abort() noexcept {
  if (!is_open()) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of an orderly end.
  const linger reset{1, 0};
  (void)::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Close();
}

SocketAddress TcpStream::local_address() const {
  return NameOf(fd(), false);
}

SocketAddress TcpStream::peer_address() const {
  return NameOf(fd(), true);
}

TcpListener TcpListener::Listen(SocketAddress address, int backlog) {
  TcpListener listener;
  listener.socket_ = detail::OwnedSocket(NewSocket(address.family()));
  const int fd = listener.socket_.fd();
  // SO_REUSEADDR must be set before bind to have an effect; it lets a restarted server take a port
  // whose old connections are still in TIME_WAIT.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, address.get(), address.length()) != 0) ThrowErrno(errno, "bind");
  if (::listen(fd, backlog) != 0) ThrowErrno(errno, "listen");
  return listener;
}

coro::Task<TcpStream> TcpListener::Accept(TimePoint deadline) {
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) co_return TcpStream(fd);
    // A connection the peer reset before it was taken: take the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowErrno(errno, "accept");
    const bool readable = co_await socket_.watched().Readable(deadline);
    if (!readable) ThrowTimedOut("accept");
  }
}

SocketAddress TcpListener::local_address() const {
  return NameOf(socket_.fd(), false);
}

}  // namespace fanout::net
