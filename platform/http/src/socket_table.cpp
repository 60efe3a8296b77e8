/*
 * Keeps the map from descriptor number to the SocketWatch that curl's socket is watched through.
 * Add records the socket's identity, enters it in the map and registers it with the reactor;
 * Remove undoes the last two. NamesItsSocket compares the identity again later, which tells a
 * socket from a newer one that was given the same number.
 */
#include "socket_table.hpp"

#include <sys/stat.h>

#include <memory>

#include "fanout/tasks/detail/checks.hpp"

namespace fanout::http::detail {

namespace {

bool Identify(curl_socket_t fd, dev_t& device, ino_t& inode) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  device = status.st_dev;
  inode = status.st_ino;
  return true;
}

}  // namespace

SocketWatch* SocketTable::Find(curl_socket_t fd) const noexcept {
  const auto found = entries_.find(fd);
  return found != entries_.end() ? found->second : nullptr;
}

bool SocketTable::NamesItsSocket(const SocketWatch& watch) noexcept {
  dev_t device = 0;
  ino_t inode = 0;
  return Identify(watch.fd, device, inode) && device == watch.device && inode == watch.inode;
}

SocketWatch* SocketTable::Add(ClientState& client, curl_socket_t fd, coro::Runtime& runtime,
                              void (*on_ready)(coro::detail::Runnable&) noexcept) noexcept {
  FANOUT_CHECK(Find(fd) == nullptr);
  try {
    // Owned here until everything has succeeded, so each failure path frees it; after release()
    // the raw pointer in the map and the caller's are what is left.
    auto made = std::make_unique<SocketWatch>();
    made->client = &client;
    made->fd = fd;
    if (!Identify(fd, made->device, made->inode)) return nullptr;
    for (int direction = 0; direction < kDirections; ++direction) {
      Direction& side = made->directions[direction];
      side.owner = made.get();
      side.index = direction;
      side.run = on_ready;
      side.waiter.runnable = &side;
    }
    entries_.emplace(fd, made.get());  // before registering: what throws last must undo least
    try {
      made->watched = coro::AsyncFd(fd, runtime);
    } catch (...) {
      // The map holds a raw pointer, which would dangle once `made` is destroyed by the exception.
      entries_.erase(fd);
      throw;
    }
    return made.release();
  } catch (...) {
    return nullptr;
  }
}

void SocketTable::Remove(SocketWatch& watch) noexcept {
  FANOUT_CHECK(!watch.closed && !watch.directions[0].armed && !watch.directions[1].armed);
  const auto found = entries_.find(watch.fd);
  // The number may by now belong to another entry, which must stay in the map.
  if (found != entries_.end() && found->second == &watch) entries_.erase(found);
  if (NamesItsSocket(watch)) {
    (void)watch.watched.Release();  // off the reactor while the number still names the socket
  } else {
    // The number is closed or names another socket, so the registration is dropped without
    // touching that descriptor.
    coro::detail::ForgetClosed(watch.watched);
  }
  watch.closed = true;
}

}  // namespace fanout::http::detail
