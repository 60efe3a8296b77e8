#pragma once

// co_await on a file descriptor: a coroutine waits until a descriptor it
// uses can be read or written, holding no thread, on the reactor of the
// runtime it runs on.
//
//   coro::AsyncFd watched(socket_fd);            // the caller keeps owning socket_fd
//   for (;;) {
//     const ssize_t got = ::read(socket_fd, buffer, size);
//     if (got >= 0) break;
//     if (errno != EAGAIN) throw ...;
//     co_await watched.Readable();               // only after EAGAIN
//   }
//
// Readiness is edge-triggered: Readable() resumes once new input has come
// (or the peer closed, or an error is pending) since the last time a wait
// consumed readiness, which may be before the wait began. So try the
// operation first and wait only after it reports EAGAIN; a wake may also
// come with nothing to do, and the operation then reports EAGAIN again.
//
// Ownership: AsyncFd never closes the descriptor, never changes its flags
// and never reads or writes it; it only registers it with the runtime's
// epoll instance and removes it again when it is destroyed or Release()d.
// The caller makes it non-blocking (O_NONBLOCK; a blocking descriptor would
// block a worker), keeps it open for as long as the AsyncFd lives and
// closes it afterwards.
//
// Waits: co_await Readable(deadline) or Writable(deadline) yields true when
// the descriptor became ready and false when `deadline` came first; when
// the running chain's stop token (CurrentStopToken) is requested first, it
// resumes at once and throws Cancelled. Either way the wait is over when
// co_await returns: nothing is left registered for it. At most one
// coroutine waits for reading and one for writing at a time.
//
// Threading: an AsyncFd may be made on any thread and awaited from
// coroutines of the runtime it was made for; the coroutine resumes on a
// worker of that runtime. Destroy it only when no wait is under way.
// Failures: constructing throws std::system_error when epoll cannot be used
// (refused by a sandbox, out of file descriptors, a descriptor epoll does
// not take such as a regular file) and std::bad_alloc; a wait allocates
// nothing and throws only Cancelled, or std::system_error when a forked
// child must register the descriptor again and cannot. In a child forked
// while an AsyncFd lived, its next wait registers it with the child's own
// reactor.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "fanout/coro/detail/runnable.hpp"
#include "fanout/coro/export.hpp"

namespace fanout::coro {

class Runtime;
class AsyncFd;

namespace detail {
struct PollDescriptor;
struct ReadinessAccess;
// A timer that knows whose it is.
struct OwnedTimer : TimerNode {
  void* owner = nullptr;

  // The timer whose runnable this is, in a runnable's `run`.
  static OwnedTimer& Of(Runnable& runnable) noexcept {
    // The runnable is the node's first member.
    static_assert(std::is_standard_layout_v<TimerNode>);
    return static_cast<OwnedTimer&>(*reinterpret_cast<TimerNode*>(&runnable));
  }
};

// What waits for one direction of a descriptor: the reactor makes
// `*runnable` runnable when readiness comes. Aligned so that its address
// never looks like a flag in the descriptor's word.
struct alignas(16) ReadinessWaiter {
  Runnable* runnable = nullptr;
};

// For the library's own layers, which wait with a callback (a Runnable
// with `run` set) instead of a coroutine: direction 0 is reading, 1
// writing; one waiter per direction at a time, and the AsyncFd outlives
// it.
// Installs `waiter`; false, with the readiness consumed and nothing
// installed, when readiness has come already (the caller goes on at once).
FANOUT_CORO_EXPORT bool ArmWaiter(AsyncFd& fd, int direction, ReadinessWaiter& waiter) noexcept;
// Takes an installed `waiter` out; false when the reactor took it first
// (its runnable is then queued, or about to be).
FANOUT_CORO_EXPORT bool DisarmWaiter(AsyncFd& fd, int direction, ReadinessWaiter& waiter) noexcept;
// Consumes readiness that came for `direction`, if any.
FANOUT_CORO_EXPORT void ConsumeReadiness(AsyncFd& fd, int direction) noexcept;
// Ends the registration of a descriptor that its owner has closed already,
// without naming the number again: it may be another file's by now, perhaps
// registered by someone else. No waiter may be installed.
FANOUT_CORO_EXPORT void ForgetClosed(AsyncFd& fd) noexcept;
}  // namespace detail

// What co_await AsyncFd::Readable() and Writable() wait with; lives in the
// awaiting coroutine's frame.
class FANOUT_CORO_EXPORT ReadinessAwaiter {
 public:
  ReadinessAwaiter(const ReadinessAwaiter&) = delete;
  ReadinessAwaiter& operator=(const ReadinessAwaiter&) = delete;

  bool await_ready();
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  bool await_resume();

 private:
  friend class AsyncFd;
  friend struct detail::ReadinessAccess;
  enum class Outcome : unsigned char { kPending, kReady, kTimedOut, kCancelled };

  ReadinessAwaiter(AsyncFd& fd, int direction, std::chrono::steady_clock::time_point deadline) noexcept
      : fd_(&fd), direction_(direction) {
    timer_.deadline = deadline;
  }
  // Replaces this awaiter's address in the descriptor with `flag`; true
  // when it did, and the caller then resumes the coroutine.
  bool Claim(std::uintptr_t flag) noexcept;
  friend struct OnStop;
  std::atomic<std::uintptr_t>& word() const noexcept;

  struct OnStop {
    ReadinessAwaiter* self;
    void operator()() const noexcept;
  };

  detail::OwnedTimer timer_;  // its runnable is what resumes the coroutine
  detail::ReadinessWaiter waiter_{&timer_.runnable};
  AsyncFd* fd_;
  int direction_;
  bool timed_ = false;
  Outcome outcome_ = Outcome::kPending;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

class FANOUT_CORO_EXPORT AsyncFd {
 public:
  AsyncFd() noexcept = default;
  // Registers `fd` with the reactor of Runtime::Here().
  explicit AsyncFd(int fd);
  AsyncFd(int fd, Runtime& runtime);
  ~AsyncFd() { Reset(); }
  AsyncFd(AsyncFd&& other) noexcept;
  AsyncFd& operator=(AsyncFd&& other) noexcept;

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  Runtime* runtime() const noexcept { return runtime_; }

  // Ends the registration and gives the descriptor back (still open).
  int Release() noexcept;

  using TimePoint = std::chrono::steady_clock::time_point;
  ReadinessAwaiter Readable(TimePoint deadline = TimePoint::max()) noexcept { return {*this, 0, deadline}; }
  ReadinessAwaiter Writable(TimePoint deadline = TimePoint::max()) noexcept { return {*this, 1, deadline}; }

 private:
  friend class ReadinessAwaiter;
  friend bool detail::ArmWaiter(AsyncFd&, int, detail::ReadinessWaiter&) noexcept;
  friend bool detail::DisarmWaiter(AsyncFd&, int, detail::ReadinessWaiter&) noexcept;
  friend void detail::ConsumeReadiness(AsyncFd&, int) noexcept;
  friend void detail::ForgetClosed(AsyncFd&) noexcept;
  // Ends the registration; `still_open` false for a descriptor its owner
  // has closed already (its number is then not named again).
  void Reset(bool still_open = true) noexcept;
  // Registers again in a forked child (std::system_error when it cannot).
  detail::PollDescriptor& Current();

  Runtime* runtime_ = nullptr;
  detail::PollDescriptor* descriptor_ = nullptr;
  int fd_ = -1;
};

}  // namespace fanout::coro
