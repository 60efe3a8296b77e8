// The reactor (see reactor.hpp), and AsyncFd's registration and waits.

#include "reactor.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ctime>

#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/detail/checks.hpp"
#include "runtime_state.hpp"
#include "timer_set.hpp"

namespace fanout::coro {

namespace detail {

namespace {

constexpr std::size_t kDescriptorsPerChunk = 64;
constexpr int kEventsPerPoll = 128;
constexpr std::uint32_t kWatchedEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

[[noreturn]] void ThrowErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Flags fill the low four bits, so waiters' addresses must leave those clear: 3 (ready and arming)
// is no waiter, 16 would be.
bool IsAwaiter(std::uintptr_t word) noexcept {
  return (word & ~kReadinessFlags) != 0;
}

// epoll_pwait2 (Linux 5.11) waits to the nanosecond; where the kernel
// lacks it or a sandbox refuses it, epoll_wait's whole milliseconds do.
std::atomic<bool> precise_wait_refused{false};

int TimeoutMillis(std::int64_t deadline) noexcept {
  if (deadline == kNoDeadline) return -1;
  const std::int64_t left = deadline - Now();
  if (left <= 0) return 0;
  // Rounded up, so that the poller does not wake before the deadline and
  // then find no timer due.
  const std::int64_t millis = (left + 999'999) / 1'000'000;
  // One nanosecond left gives 1 ms, 1,500,000 ns give 2 ms. The cap, about eleven and a half days,
  // keeps the value within an int; a poll it cuts short just returns with nothing ready.
  return millis > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(millis);
}

int WaitUntil(int epoll_fd, epoll_event* events, int capacity, std::int64_t deadline) noexcept {
  if (deadline != kNoDeadline && !precise_wait_refused.load(std::memory_order_relaxed)) {
    const std::int64_t left = std::max<std::int64_t>(deadline - Now(), 0);
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    const int count = ::epoll_pwait2(epoll_fd, events, capacity, &timeout, nullptr);
    if (count >= 0 || (errno != ENOSYS && errno != EPERM)) return count;
    precise_wait_refused.store(true, std::memory_order_relaxed);
  }
  return ::epoll_wait(epoll_fd, events, capacity, TimeoutMillis(deadline));
}

}  // namespace

Reactor::~Reactor() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Reactor::Open() {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) ThrowErrno(errno, "coroutine runtime: epoll_create1");
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int error = errno;
    ::close(epoll_fd);
    ThrowErrno(error, "coroutine runtime: eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event) != 0) {
    const int error = errno;
    ::close(wake_fd);
    ::close(epoll_fd);
    ThrowErrno(error, "coroutine runtime: epoll_ctl");
  }
  // Set only once every step has succeeded: after a failure epoll_fd_ is still -1, so the next
  // Register tries to open again.
  epoll_fd_ = epoll_fd;
  wake_fd_ = wake_fd;
  active_.store(true, std::memory_order_release);
}

PollDescriptor& Reactor::Allocate() {
  if (free_ == nullptr) {
    auto chunk = std::make_unique<PollDescriptor[]>(kDescriptorsPerChunk);
    // Reserved before the loop so that push_back cannot throw afterwards; a throw there would free
    // the chunk while free_ already pointed into it.
    chunks_.reserve(chunks_.size() + 1);
    for (std::size_t i = 0; i < kDescriptorsPerChunk; ++i) {
      chunk[i].next_free = free_;
      free_ = &chunk[i];
    }
    chunks_.push_back(std::move(chunk));
  }
  PollDescriptor& descriptor = *free_;
  free_ = descriptor.next_free;
  descriptor.next_free = nullptr;
  return descriptor;
}

PollDescriptor& Reactor::Register(int fd) {
  // The lock covers the free list only: epoll_ctl serialises on the
  // instance by itself, and workers registering at once would otherwise
  // sleep on this lock for the length of a system call.
  PollDescriptor* descriptor = nullptr;
  int epoll_fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (epoll_fd_ < 0) Open();
    descriptor = &Allocate();
    epoll_fd = epoll_fd_;
    descriptor->fd = fd;
    descriptor->epoch = epoch_.load(std::memory_order_relaxed);
  }
  descriptor->words[0].store(0, std::memory_order_relaxed);
  descriptor->words[1].store(0, std::memory_order_relaxed);
  // The kernel hands the descriptor to the poller; this says so to the
  // memory model (and to ThreadSanitizer), which does not see the kernel.
  published_.fetch_add(1, std::memory_order_release);
  epoll_event event{};
  event.events = kWatchedEvents;
  event.data.ptr = descriptor;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    const int error = errno;
    Free(*descriptor);
    ThrowErrno(error, "coroutine runtime: cannot watch this file descriptor");
  }
  registered_.fetch_add(1, std::memory_order_relaxed);
  return *descriptor;
}

void Reactor::Deregister(PollDescriptor& descriptor, bool still_open) noexcept {
  // The epoch changes only in a forked child, before it runs anything else.
  if (descriptor.epoch != epoch_.load(std::memory_order_relaxed)) return;  // the parent's, before a fork
  FANOUT_CHECK(!IsAwaiter(descriptor.words[0].load(std::memory_order_relaxed)) &&
               !IsAwaiter(descriptor.words[1].load(std::memory_order_relaxed)));
  // Fails only when the owner closed the descriptor already, which removed
  // it from the instance too. Outside the lock, as in Register.
  if (still_open) (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, descriptor.fd, nullptr);
  registered_.fetch_sub(1, std::memory_order_relaxed);
  Free(descriptor);
}

void Reactor::Free(PollDescriptor& descriptor) noexcept {
  std::lock_guard lock(mutex_);
  if (descriptor.epoch != epoch_.load(std::memory_order_relaxed)) return;  // a fork forgot it meanwhile
  descriptor.fd = -1;
  descriptor.next_free = free_;
  free_ = &descriptor;
}

bool Reactor::TryBeginPoll() noexcept {
  if (polling_.load(std::memory_order_relaxed)) return false;
  return !polling_.exchange(true, std::memory_order_seq_cst);
}

void Reactor::Interrupt() noexcept {
  if (interrupt_pending_.exchange(true, std::memory_order_seq_cst)) return;
  const std::uint64_t one = 1;
  // Fails only when the counter is full, which wakes the poller anyway.
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::size_t Reactor::Poll(std::int64_t deadline, RunList& ready) noexcept {
  epoll_event events[kEventsPerPoll];
  const int count = WaitUntil(epoll_fd_, events, kEventsPerPoll, deadline);
  if (count > 0) (void)published_.load(std::memory_order_acquire);  // every descriptor registered so far
  std::size_t made_ready = 0;
  for (int i = 0; i < count; ++i) {
    auto* descriptor = static_cast<PollDescriptor*>(events[i].data.ptr);
    if (descriptor == nullptr) {
      std::uint64_t drained;
      (void)!::read(wake_fd_, &drained, sizeof drained);
      interrupt_pending_.store(false, std::memory_order_seq_cst);
      continue;
    }
    for (int direction = 0; direction < 2; ++direction) {
      if (!(events[i].events & (direction == 0 ? kReadEvents : kWriteEvents))) continue;
      std::atomic<std::uintptr_t>& word = descriptor->words[direction];
      std::uintptr_t current = word.load(std::memory_order_acquire);
      for (;;) {
        if (IsAwaiter(current)) {
          if (word.compare_exchange_weak(current, kReadinessReady, std::memory_order_acq_rel)) {
            ready.Push(ReadinessAccess::RunnableOf(current));
            ++made_ready;
            break;
          }
        } else if (current & kReadinessReady) {
          break;
        } else if (word.compare_exchange_weak(current, current | kReadinessReady, std::memory_order_acq_rel)) {
          break;
        }
      }
    }
  }
  return made_ready;
}

void Reactor::ForgetAfterFork() noexcept {
  // The instance and the eventfd are shared with the parent: close this
  // process's copies, which are ours, and start afresh on next use. The
  // descriptors are left as they are: an AsyncFd that outlived the fork
  // finds its epoch old and registers again.
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  epoll_fd_ = -1;
  wake_fd_ = -1;
  for (auto& chunk : chunks_) (void)chunk.release();  // may still be named by them
  chunks_.clear();
  free_ = nullptr;
  active_.store(false, std::memory_order_relaxed);
  polling_.store(false, std::memory_order_relaxed);
  poll_wanted_.store(false, std::memory_order_relaxed);
  interrupt_pending_.store(false, std::memory_order_relaxed);
  registered_.store(0, std::memory_order_relaxed);
  epoch_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

// AsyncFd.

AsyncFd::AsyncFd(int fd) : AsyncFd(fd, Runtime::Here()) {}

AsyncFd::AsyncFd(int fd, Runtime& runtime) : runtime_(&runtime) {
  descriptor_ = &detail::RuntimeAccess::State(runtime).reactor().Register(fd);
  fd_ = fd;
}

// The descriptor stays where epoll's event data points. A waiting ReadinessAwaiter finds its word
// through the AsyncFd itself, so the object must not be moved during a wait.
AsyncFd::AsyncFd(AsyncFd&& other) noexcept
    : runtime_(std::exchange(other.runtime_, nullptr)),
      descriptor_(std::exchange(other.descriptor_, nullptr)),
      fd_(std::exchange(other.fd_, -1)) {}

AsyncFd& AsyncFd::operator=(AsyncFd&& other) noexcept {
  if (this != &other) {
    Reset();
    runtime_ = std::exchange(other.runtime_, nullptr);
    descriptor_ = std::exchange(other.descriptor_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void AsyncFd::Reset(bool still_open) noexcept {
  if (descriptor_ != nullptr) detail::RuntimeAccess::State(*runtime_).reactor().Deregister(*descriptor_, still_open);
  descriptor_ = nullptr;
  fd_ = -1;
}

int AsyncFd::Release() noexcept {
  const int fd = fd_;
  Reset();
  return fd;
}

detail::PollDescriptor& AsyncFd::Current() {
  detail::Reactor& reactor = detail::RuntimeAccess::State(*runtime_).reactor();
  if (descriptor_->epoch != reactor.epoch()) descriptor_ = &reactor.Register(fd_);
  return *descriptor_;
}

// ReadinessAwaiter.

std::atomic<std::uintptr_t>& ReadinessAwaiter::word() const noexcept {
  return fd_->descriptor_->words[direction_];
}

// Tries to end the wait for the stop callback or the timer. True means `flag` replaced the
// waiter's address and the caller now owes the resume. While arming, the flag is merely added (2
// with 4 gives 6) for await_suspend to deal with, and the answer is false.
bool ReadinessAwaiter::Claim(std::uintptr_t flag) noexcept {
  std::atomic<std::uintptr_t>& word = this->word();
  const auto self = reinterpret_cast<std::uintptr_t>(&waiter_);
  std::uintptr_t current = word.load(std::memory_order_acquire);
  for (;;) {
    if (current == self) {
      if (word.compare_exchange_weak(current, flag, std::memory_order_acq_rel)) return true;
    } else if (current & detail::kReadinessArming) {
      // Still arming: leave the flag for it to find.
      if (current & flag) return false;
      if (word.compare_exchange_weak(current, current | flag, std::memory_order_acq_rel)) return false;
    } else {
      return false;  // resumed by someone else already
    }
  }
}

void ReadinessAwaiter::OnStop::operator()() const noexcept {
  if (self->Claim(detail::kReadinessStopped)) detail::Schedule(*self->fd_->runtime_, self->timer_.runnable);
}

// Settles the wait without suspending if it can, asking in this order: stop, readiness, deadline.
// A stop leaves the readiness flag for a later wait; a deadline that has already passed still
// loses to readiness.
bool ReadinessAwaiter::await_ready() {
  FANOUT_CHECK(fd_->descriptor_ != nullptr);
  (void)fd_->Current();
  const std::stop_token* stop = detail::RunningStop();
  if (stop != nullptr && stop->stop_requested()) {
    outcome_ = Outcome::kCancelled;
    return true;
  }
  std::atomic<std::uintptr_t>& word = this->word();
  std::uintptr_t current = word.load(std::memory_order_acquire);
  FANOUT_CHECK(current == 0 || current == detail::kReadinessReady);  // one waiter per direction
  // Taking the flag uses up the edge, so the caller should read or write until the descriptor
  // would block before waiting again.
  if (current == detail::kReadinessReady && word.compare_exchange_strong(current, 0, std::memory_order_acq_rel)) {
    outcome_ = Outcome::kReady;
    return true;
  }
  if (timer_.deadline != AsyncFd::TimePoint::max() && timer_.deadline <= std::chrono::steady_clock::now()) {
    outcome_ = Outcome::kTimedOut;
    return true;
  }
  return false;
}

// Publishes the wait in two steps: the word goes from 0 to arming, then, once everything is set
// up, to the waiter's address. Returning false resumes the coroutine on the spot with outcome_
// set.
bool ReadinessAwaiter::await_suspend(std::coroutine_handle<> handle) noexcept {
  std::atomic<std::uintptr_t>& word = this->word();
  std::uintptr_t current = 0;
  if (!word.compare_exchange_strong(current, detail::kReadinessArming, std::memory_order_acq_rel)) {
    // Readiness came since await_ready.
    FANOUT_CHECK(current == detail::kReadinessReady);
    // A plain store is enough: no callback or timer is set up yet, and the poller leaves a word
    // that is already ready as it is.
    word.store(0, std::memory_order_relaxed);
    outcome_ = Outcome::kReady;
    return false;
  }
  timer_.runnable.Bind(handle);
  Runtime& runtime = *fd_->runtime_;
  // While arming, a stop or the deadline only leaves a flag: nothing can
  // resume the coroutine before the last step below.
  if (const std::stop_token* stop = detail::StoppableRunningStop()) on_stop_.emplace(*stop, OnStop{this});
  if (timer_.deadline != AsyncFd::TimePoint::max()) {
    timed_ = true;
    timer_.owner = this;
    timer_.on_fire = [](detail::TimerNode& timer) noexcept {
      return static_cast<ReadinessAwaiter*>(static_cast<detail::OwnedTimer&>(timer).owner)
          ->Claim(detail::kReadinessTimedOut);
    };
    (void)detail::AddTimer(runtime, timer_);
  }
  detail::RuntimeAccess::State(runtime).EnsurePoller();
  const auto self = reinterpret_cast<std::uintptr_t>(&waiter_);
  current = detail::kReadinessArming;
  // From this swap on another thread may resume the coroutine and end this awaiter, so nothing
  // here touches a member once it succeeds.
  if (word.compare_exchange_strong(current, self, std::memory_order_acq_rel)) return true;
  // Something came while arming: resume now. A stop wins over readiness,
  // which then stays for the next wait; readiness wins over the deadline.
  for (;;) {
    outcome_ = (current & detail::kReadinessStopped) ? Outcome::kCancelled
               : (current & detail::kReadinessReady) ? Outcome::kReady
                                                     : Outcome::kTimedOut;
    // With stop and readiness both in (2 + 4 + 1 = 7) the outcome is cancelled and 1 stays;
    // readiness with the deadline (2 + 1 + 8 = 11) gives ready and leaves 0. If a flag arrives
    // meanwhile, the swap fails and the choice is made again.
    const std::uintptr_t rest = outcome_ == Outcome::kCancelled ? (current & detail::kReadinessReady) : 0;
    if (word.compare_exchange_weak(current, rest, std::memory_order_acq_rel)) return false;
  }
}

// Stop callback and timer are shut down first, as both point at this awaiter and could otherwise
// run after it is gone.
bool ReadinessAwaiter::await_resume() {
  on_stop_.reset();  // waits for a stop callback running elsewhere
  if (timed_) (void)detail::CancelTimer(*fd_->runtime_, timer_);
  if (outcome_ == Outcome::kPending) {
    // Resumed by whoever replaced this awaiter's address with a flag; the
    // poller may add readiness since.
    std::atomic<std::uintptr_t>& word = this->word();
    std::uintptr_t current = word.load(std::memory_order_acquire);
    for (;;) {
      FANOUT_CHECK(!detail::IsAwaiter(current) && !(current & detail::kReadinessArming));
      // Claim leaves a single flag, so only readiness can join it: a deadline followed by an edge
      // reads 8 + 1 = 9, which gives timed out and leaves 1.
      outcome_ = (current & detail::kReadinessStopped)    ? Outcome::kCancelled
                 : (current & detail::kReadinessTimedOut) ? Outcome::kTimedOut
                                                          : Outcome::kReady;
      // Readiness stays for the next wait unless this one consumes it.
      const std::uintptr_t rest = outcome_ == Outcome::kReady ? 0 : (current & detail::kReadinessReady);
      if (word.compare_exchange_weak(current, rest, std::memory_order_acq_rel)) break;
    }
  }
  switch (outcome_) {
    case Outcome::kReady: return true;
    case Outcome::kTimedOut: return false;
    default: throw Cancelled();
  }
}

namespace detail {

// Takes no stop token or deadline, so it needs no arming step. False means readiness was there and
// has been consumed, with nothing left waiting; true means Poll will queue the waiter's runnable
// at the next event, unless DisarmWaiter comes first.
bool ArmWaiter(AsyncFd& fd, int direction, ReadinessWaiter& waiter) noexcept {
  std::atomic<std::uintptr_t>& word = fd.descriptor_->words[direction];
  std::uintptr_t current = word.load(std::memory_order_acquire);
  for (;;) {
    FANOUT_CHECK(current == 0 || current == kReadinessReady);  // one waiter per direction
    if (current == kReadinessReady) {
      if (word.compare_exchange_weak(current, 0, std::memory_order_acq_rel)) return false;
    } else if (word.compare_exchange_weak(current, reinterpret_cast<std::uintptr_t>(&waiter),
                                          std::memory_order_acq_rel)) {
      RuntimeAccess::State(*fd.runtime_).EnsurePoller();
      return true;
    }
  }
}

bool DisarmWaiter(AsyncFd& fd, int direction, ReadinessWaiter& waiter) noexcept {
  std::uintptr_t expected = reinterpret_cast<std::uintptr_t>(&waiter);
  // False means the address is no longer there, for instance because Poll took it and is queueing
  // the runnable; the waiter must then stay alive until that is through.
  return fd.descriptor_->words[direction].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

void ForgetClosed(AsyncFd& fd) noexcept {
  fd.Reset(/*still_open=*/false);
}

void ConsumeReadiness(AsyncFd& fd, int direction) noexcept {
  std::uintptr_t expected = kReadinessReady;
  (void)fd.descriptor_->words[direction].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

}  // namespace detail

}  // namespace fanout::coro
