#pragma once

// One request in flight: its curl easy handle, what comes back, and the
// state that its coroutine, curl (through the shard, under the shard's lock)
// and the cancellers (a stop, the deadline) share.
//
// How a transfer ends: exactly one of curl finishing it, a canceller, or the
// client going away takes it out of curl (Ended, under the lock); then it is
// resolved once and its coroutine resumed on the runtime it awaited from.
// A canceller whose runnable is queued already resolves it when it runs, so
// that the coroutine never resumes under a runnable still to run.

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "fanout/coro/async_fd.hpp"
#include "fanout/coro/extension.hpp"
#include "fanout/http/client.hpp"

namespace fanout::coro {
class Runtime;
}

namespace fanout::http::detail {

class ClientState;

// The bits of Transfer::bits.
inline constexpr unsigned kWaiting = 1;       // the coroutine has suspended
inline constexpr unsigned kFinished = 2;      // out of curl
inline constexpr unsigned kResolved = 4;      // its outcome is set: whoever finds kWaiting resumes it
inline constexpr unsigned kCancelQueued = 8;  // a canceller's runnable is queued: it resolves

struct Transfer {
  enum class Ended : unsigned char { kNot, kByCurl, kCancelled, kTimedOut };

  ClientState* client = nullptr;
  coro::Runtime* runtime = nullptr;  // the awaiting coroutine's
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;  // as given, for curl
  std::string shown_url;
  std::string body_to_send;
  Response response;
  std::size_t limit = 0;
  bool too_large = false;
  int os_errno = 0;  // the errno behind a failure: a socket that could not be opened, or curl's
  char error[CURL_ERROR_SIZE] = {};
  CURLcode result = CURLE_OK;
  Ended ended = Ended::kNot;
  bool canceller_counted = false;  // its queued canceller keeps the shard alive
  Transfer* next = nullptr;
  Transfer* previous = nullptr;

  // A runnable that knows its transfer.
  struct Canceller : coro::detail::Runnable {
    Transfer* owner = nullptr;
  };

  std::atomic<unsigned> bits{0};
  coro::detail::Runnable resume;
  Canceller cancel_on_stop;
  coro::detail::OwnedTimer deadline;

  // Under the lock: out of curl, with how it ended; resumes the coroutine
  // unless a canceller is queued, which then does: true in that case (the
  // transfer then stays until the canceller has run; otherwise it may be
  // gone once End returns).
  bool End(Ended how) noexcept;
  // Sets the outcome and resumes the coroutine if it waits.
  void Resolve() noexcept;
  // A canceller's run: ends the transfer unless it has ended, and resolves it.
  static void Cancel(Transfer& transfer, Ended how) noexcept;
  // A stop or the deadline: true when the caller is to queue the cancel
  // (the transfer is still in curl and no other canceller is queued).
  static bool Claim(Transfer& transfer) noexcept;

  // The Error that a transfer curl finished with a failure throws.
  Error Failure() const;
};

}  // namespace fanout::http::detail
