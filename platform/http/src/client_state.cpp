#include "client_state.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include "curl_api.hpp"
#include "fanout/coro/extension.hpp"
#include "fanout/tasks/detail/checks.hpp"
#include "transfer.hpp"

namespace fanout::http::detail {

namespace {

using coro::detail::Runnable;

constexpr int kRoundsPerRun = 8;
// A run of the shard's runnables takes at most this many, and hands the rest
// back to the runtime, so that a shard kept busy does not hold one worker
// for ever.
constexpr int kMostPerRun = 64;

int PollBit(int direction) noexcept {
  return direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
}

// Whether `fd` can be read (or written) now, without waiting.
bool ReadyNow(int fd, int direction) noexcept {
  pollfd probe{fd, static_cast<short>(direction == 0 ? POLLIN : POLLOUT), 0};
  return ::poll(&probe, 1, 0) == 1 && probe.revents != 0;
}

int OnSocket(CURL*, curl_socket_t fd, int what, void* client, void*) {
  return static_cast<ClientState*>(client)->Watch(fd, what);
}

int OnTimerChange(CURLM*, long timeout_ms, void* client) {
  auto& state = *static_cast<ClientState*>(client);
  state.timer_wanted_ms = timeout_ms;
  state.timer_changed = true;
  return 0;
}

}  // namespace

ClientState::ClientState(coro::Runtime& on, const ClientOptions& client_options)
    : runtime(&on), options(&client_options) {
  (void)LoadCurl();
  multi = Curl().multi_init();
  if (multi == nullptr) throw std::runtime_error("curl: could not make a multi handle");
  Curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
  Curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  Curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimerChange);
  Curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  RenewTimer();
}

void ClientState::RenewTimer() noexcept {
  timer.~OwnedTimer();
  new (&timer) coro::detail::OwnedTimer();
  timer.runnable.run = OnTimer;
  timer.owner = this;
}

bool ClientState::Add(Transfer& transfer) noexcept {
  transfer.next = active;
  if (transfer.next != nullptr) transfer.next->previous = &transfer;
  active = &transfer;
  in_flight.fetch_add(1, std::memory_order_relaxed);
  const CURLMcode added = Curl().multi_add_handle(multi, transfer.easy);
  if (added != CURLM_OK) {
    transfer.result = CURLE_FAILED_INIT;
    std::snprintf(transfer.error, sizeof transfer.error, "%s", Curl().multi_strerror(added));
    transfer.End(Transfer::Ended::kByCurl);
    return false;
  }
  AfterCurl();
  return true;
}

int ClientState::Watch(curl_socket_t fd, int what) noexcept {
  SocketWatch* watch = sockets.Find(fd);
  if (what == CURL_POLL_REMOVE) {
    // curl may close it without another word: unregistered from now on.
    if (watch != nullptr) Forget(*watch);
    return 0;
  }
  if (watch != nullptr && !SocketTable::NamesItsSocket(*watch)) {
    Forget(*watch);  // closed behind our back; this is another socket
    watch = nullptr;
  }
  if (watch == nullptr) {
    watch = sockets.Add(*this, fd, *runtime, OnSocketReady);
    if (watch == nullptr) return -1;  // curl fails the transfer
  }
  watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  for (int direction = 0; direction < kDirections; ++direction) {
    if (watch->wanted & PollBit(direction)) {
      Arm(*watch, direction);
    } else {
      Disarm(*watch, direction);
    }
  }
  return 0;
}

void ClientState::Opened(curl_socket_t fd) noexcept {
  if (SocketWatch* stale = sockets.Find(fd)) Forget(*stale);
}

int ClientState::Close(curl_socket_t fd) noexcept {
  if (SocketWatch* watch = sockets.Find(fd)) Forget(*watch);
  return ::close(fd);
}

void ClientState::Forget(SocketWatch& watch) noexcept {
  watch.wanted = 0;
  for (int direction = 0; direction < kDirections; ++direction) Disarm(watch, direction);
  sockets.Remove(watch);
  FreeIfIdle(watch);
}

void ClientState::Arm(SocketWatch& watch, int direction) noexcept {
  Direction& side = watch.directions[direction];
  if (side.armed || side.queued) return;
  ++pending_runs;
  if (coro::detail::ArmWaiter(watch.watched, direction, side.waiter)) {
    side.armed = true;
  } else {
    side.queued = true;  // ready already
    coro::detail::Schedule(*runtime, side);
  }
}

void ClientState::Disarm(SocketWatch& watch, int direction) noexcept {
  Direction& side = watch.directions[direction];
  if (!side.armed) return;
  side.armed = false;
  if (coro::detail::DisarmWaiter(watch.watched, direction, side.waiter)) {
    --pending_runs;
  } else {
    side.queued = true;  // the reactor took it: it runs, and finds nothing wanted
  }
}

void ClientState::FreeIfIdle(SocketWatch& watch) noexcept {
  if (watch.closed && !watch.running && !watch.directions[0].queued && !watch.directions[1].queued) delete &watch;
}

void ClientState::OnSocketReady(Runnable& runnable) noexcept {
  RunHandedOver(*static_cast<Direction&>(runnable).owner->client, runnable);
}

void ClientState::OnTimer(Runnable& runnable) noexcept {
  RunHandedOver(*static_cast<ClientState*>(coro::detail::OwnedTimer::Of(runnable).owner), runnable);
}

void ClientState::RunHandedOver(ClientState& state, Runnable& first) noexcept {
  if (!state.hand_off.Enter(first)) return;  // the run in progress runs it
  bool delete_state = false;
  coro::detail::RunBatch put_back;
  {
    std::lock_guard lock(state.mutex);
    first.next = nullptr;
    int budget = kMostPerRun;
    for (Runnable* batch = &first; batch != nullptr; batch = state.hand_off.Next()) {
      while (batch != nullptr) {
        Runnable& runnable = *batch;
        batch = batch->next;
        if (budget == 0) {
          put_back.Add(runnable);
          continue;
        }
        --budget;
        delete_state |= runnable.run == OnTimer ? state.RunTimer() : state.RunSocket(static_cast<Direction&>(runnable));
      }
    }
  }
  // Each is still counted in pending_runs, so the state stays for them.
  if (put_back.count != 0) coro::detail::Schedule(*state.runtime, put_back);
  if (delete_state) delete &state;
}

bool ClientState::RunSocket(Direction& side) noexcept {
  SocketWatch& watch = *side.owner;
  side.queued = false;
  side.armed = false;
  const bool delete_state = LastRunEnded();
  const int direction = side.index;
  if (!watch.closed && (watch.wanted & PollBit(direction))) {
    coro::detail::ConsumeReadiness(watch.watched, direction);
    watch.running = true;
    const curl_socket_t fd = watch.fd;
    bool again = false;
    for (int round = 0;; ++round) {
      int running_handles = 0;
      Curl().multi_socket_action(multi, fd, direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT, &running_handles);
      if (watch.closed || !(watch.wanted & PollBit(direction)) || !ReadyNow(fd, direction)) break;
      if (round + 1 == kRoundsPerRun) {
        again = true;  // still ready: let others run, and come back
        break;
      }
    }
    AfterCurl();  // may end transfers, and so forget this socket: still running until after it
    watch.running = false;
    if (!watch.closed && (watch.wanted & PollBit(direction))) {
      if (again) {
        ++pending_runs;
        side.queued = true;
        coro::detail::Schedule(*runtime, side);
      } else {
        Arm(watch, direction);
      }
    }
  }
  FreeIfIdle(watch);
  return delete_state;
}

bool ClientState::RunTimer() noexcept {
  // The armed timer fired: this is its run.
  timer_armed = false;
  timer_queued = false;
  const bool delete_state = LastRunEnded();
  if (!orphaned) {
    int running_handles = 0;
    Curl().multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running_handles);
    timer_changed = true;  // looked at again whether curl asked or not
    AfterCurl();
  }
  return delete_state;
}

void ClientState::AfterCurl() noexcept {
  FinishDone();
  ApplyTimer();
}

void ClientState::ApplyTimer() noexcept {
  if (!timer_changed || timer_queued || orphaned) return;
  timer_changed = false;
  if (timer_armed) {
    timer_armed = false;
    if (coro::detail::CancelTimer(*runtime, timer)) {
      --pending_runs;
    } else {
      timer_queued = true;  // it fired: OnTimer runs and looks again
      return;
    }
  }
  if (timer_wanted_ms < 0) return;
  RenewTimer();
  timer.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timer_wanted_ms);
  ++pending_runs;
  timer_armed = true;
  (void)coro::detail::AddTimer(*runtime, timer);
}

void ClientState::FinishDone() noexcept {
  if (multi == nullptr) return;
  int left = 0;
  while (CURLMsg* message = Curl().multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* const easy = message->easy_handle;
    const CURLcode result = message->data.result;
    Transfer* transfer = nullptr;
    Curl().easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    transfer->result = result;
    transfer->End(Transfer::Ended::kByCurl);
  }
}

void ClientState::Orphan(ClientState* state) noexcept {
  bool delete_state = false;
  {
    std::lock_guard lock(state->mutex);
    while (Transfer* transfer = state->active) {
      // A canceller queued before End still runs, and locks this state.
      if (transfer->End(Transfer::Ended::kCancelled)) {
        transfer->canceller_counted = true;
        ++state->pending_runs;
      }
    }
    if (state->timer_armed && coro::detail::CancelTimer(*state->runtime, state->timer)) --state->pending_runs;
    state->timer_armed = false;
    state->orphaned = true;
    Curl().multi_cleanup(state->multi);  // closes the cached connections, through the close callback
    state->multi = nullptr;
    // What curl did not close through the callback (its resolver's sockets).
    while (SocketWatch* left = state->sockets.First()) state->Forget(*left);
    delete_state = state->pending_runs == 0;
  }
  if (delete_state) delete state;
}

}  // namespace fanout::http::detail
