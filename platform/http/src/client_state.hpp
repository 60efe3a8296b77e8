#pragma once

// One shard of a client: a curl multi handle driven from the coroutine
// runtime, with its socket table, curl's timer and the transfers in flight.
//
// Everything that touches curl runs under the shard's lock: requests being
// added and removed, and the runnables that the reactor and the timers make
// runnable (one per watched socket and direction, one for curl's timer).
// curl's callbacks run inside those calls, with the lock held, and only
// record or arm: they never call curl. The runnables take turns through a
// hand-off before they lock: one that finds another running is run by that
// one, so a burst of readiness puts no worker to sleep on the lock.
//
// The reactor is edge-triggered and curl may stop reading before a socket
// is drained, so after each call the socket is polled once without waiting,
// and curl called again while it is still ready.
//
// Lifetime: a shard is freed once its client is gone (orphaned) and no
// runnable that will lock it is queued or armed (pending_runs): socket
// directions, curl's timer, and the cancellers of transfers that the client
// ended as it went.

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "fanout/coro/async_fd.hpp"
#include "fanout/coro/extension.hpp"
#include "fanout/http/client.hpp"
#include "hand_off.hpp"
#include "socket_table.hpp"

namespace fanout::coro {
class Runtime;
}

namespace fanout::http::detail {

struct Transfer;

class ClientState {
 public:
  // Throws std::runtime_error when curl cannot be set up.
  ClientState(coro::Runtime& runtime, const ClientOptions& options);
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  std::mutex mutex;
  HandOff hand_off;  // serialises the runnables below before they take the lock
  CURLM* multi = nullptr;
  coro::Runtime* runtime = nullptr;        // whose reactor and timers drive curl
  const ClientOptions* options = nullptr;  // the client's, read while it lives
  SocketTable sockets;
  Transfer* active = nullptr;  // in flight, linked through Transfer::next/previous

  // curl's timer; a node is used once, and made afresh for each deadline.
  coro::detail::OwnedTimer timer;
  bool timer_armed = false;
  bool timer_queued = false;
  bool timer_changed = false;
  long timer_wanted_ms = -1;

  // Transfers added and not yet ended, read without the lock to pick a shard.
  std::atomic<int> in_flight{0};
  // Runnables queued or armed that will still lock this state.
  int pending_runs = 0;
  bool orphaned = false;

  // All under the lock.
  // Links `transfer` in and hands it to curl; false when curl refused it
  // (the transfer has then ended, with its error set).
  bool Add(Transfer& transfer) noexcept;
  // curl's socket callback.
  int Watch(curl_socket_t fd, int what) noexcept;
  // A socket curl opened (number `fd`): whatever the table had under the
  // number is stale.
  void Opened(curl_socket_t fd) noexcept;
  // curl's close callback: out of the table, then closed.
  int Close(curl_socket_t fd) noexcept;
  void AfterCurl() noexcept;
  // True when the caller must delete this state once it has unlocked.
  bool LastRunEnded() noexcept {
    --pending_runs;
    return orphaned && pending_runs == 0;
  }

  // The client goes: ends every transfer in flight (each resumes with
  // Cancelled), closes curl's connections and lets the shard go; it is
  // freed here, or by the last runnable that still locks it.
  static void Orphan(ClientState* state) noexcept;

 private:
  void Forget(SocketWatch& watch) noexcept;
  void Arm(SocketWatch& watch, int direction) noexcept;
  void Disarm(SocketWatch& watch, int direction) noexcept;
  void FreeIfIdle(SocketWatch& watch) noexcept;
  void ApplyTimer() noexcept;
  void FinishDone() noexcept;
  // Under the lock, with the timer neither armed nor queued.
  void RenewTimer() noexcept;

  // The runnables the reactor and the timers make runnable: each runs under
  // the lock, through the hand-off, so that a burst of them takes turns on
  // one thread instead of putting the others to sleep on the lock.
  static void OnSocketReady(coro::detail::Runnable& runnable) noexcept;
  static void OnTimer(coro::detail::Runnable& runnable) noexcept;
  static void RunHandedOver(ClientState& state, coro::detail::Runnable& first) noexcept;
  // Under the lock; each true when the caller must delete this state once
  // it has unlocked.
  bool RunSocket(Direction& side) noexcept;
  bool RunTimer() noexcept;
};

}  // namespace fanout::http::detail
