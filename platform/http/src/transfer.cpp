/*
 * Ends a transfer, whether curl finished it or a canceller did, and wakes its coroutine once. End
 * takes the result from the easy handle, frees the handle and unlinks the transfer from its shard.
 * Cancellers first win Claim, then run Cancel, which ends the transfer if it is still going and
 * resolves it. The atomic bits settle the races: kResolved lets the coroutine go on, and whichever
 * of the resolver and the suspending coroutine comes second sees the other's bit.
 */
#include "transfer.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "client_state.hpp"
#include "curl_api.hpp"
#include "fanout/coro/extension.hpp"
#include "fanout/tasks/detail/checks.hpp"

namespace fanout::http::detail {

namespace {

bool OutOfDescriptors(int error) noexcept {
  return error == EMFILE || error == ENFILE;
}

}  // namespace

// Returns true when a queued canceller is left to resolve the transfer. Cancel calls it under the
// shard's lock, which guards the list and the multi handle changed here.
bool Transfer::End(Ended how) noexcept {
  FANOUT_CHECK(ended == Ended::kNot);
  ended = how;
  if (how == Ended::kByCurl) {
    long status = 0;
    Curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    const char* effective = nullptr;
    if (Curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      // The string belongs to the easy handle, so it is copied before cleanup. Running out of
      // memory costs only the final URL, as nothing may be thrown from here.
      try {
        response.final_url = effective;
      } catch (const std::bad_alloc&) {
        response.final_url.clear();
      }
    }
    Curl().easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &response.redirects);
    long version = 0;
    Curl().easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    response.http_version = version == CURL_HTTP_VERSION_1_0   ? 10
                            : version == CURL_HTTP_VERSION_1_1 ? 11
                            : version == CURL_HTTP_VERSION_2_0 ? 20
                            : version == CURL_HTTP_VERSION_3   ? 30
                                                               : 0;
    // An errno recorded earlier is kept; curl's own is asked for only when there is none.
    if (result != CURLE_OK && os_errno == 0) {
      long curls_errno = 0;
      Curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &curls_errno);
      os_errno = static_cast<int>(curls_errno);
    }
  }
  if (client->multi != nullptr) Curl().multi_remove_handle(client->multi, easy);
  Curl().easy_cleanup(easy);
  easy = nullptr;
  (previous != nullptr ? previous->next : client->active) = next;
  if (next != nullptr) next->previous = previous;
  next = previous = nullptr;
  client->in_flight.fetch_sub(1, std::memory_order_relaxed);
  // A canceller already queued resolves it; otherwise this does.
  unsigned current = bits.load(std::memory_order_acquire);
  for (;;) {
    // A compare-exchange, since the bits to set depend on kCancelQueued. With only kWaiting set,
    // kFinished and kResolved are added and the coroutine is scheduled; with kCancelQueued too,
    // only kFinished is added, because the queued canceller still uses the transfer.
    const unsigned wanted = current | kFinished | ((current & kCancelQueued) ? 0 : kResolved);
    if (bits.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) break;
  }
  if (current & kCancelQueued) return true;
  // Without kWaiting the coroutine has not suspended yet: await_suspend will see kResolved and
  // carry on without being scheduled.
  if (current & kWaiting) coro::detail::Schedule(*runtime, resume);
  return false;
}

void Transfer::Resolve() noexcept {
  const unsigned before = bits.fetch_or(kFinished | kResolved, std::memory_order_acq_rel);
  if (before & kWaiting) coro::detail::Schedule(*runtime, resume);
}

void Transfer::Cancel(Transfer& transfer, Ended how) noexcept {
  ClientState& state = *transfer.client;
  bool delete_state = false;
  {
    std::lock_guard lock(state.mutex);
    if (transfer.ended == Ended::kNot) {
      (void)transfer.End(how);  // removes it: curl closes its connection
      state.AfterCurl();
    }
    // Read before Resolve, after which the coroutine may run on another thread and destroy the
    // transfer; `state` was taken from it above for the same reason.
    const bool counted = transfer.canceller_counted;
    transfer.Resolve();  // the transfer may be gone from here on
    if (counted) delete_state = state.LastRunEnded();
  }
  // Only after the block, since the lock guard must release the mutex inside `state` first.
  if (delete_state) delete &state;
}

// True for at most one caller, so a stop and a deadline that arrive together queue one canceller
// between them; false once the transfer has finished.
bool Transfer::Claim(Transfer& transfer) noexcept {
  unsigned current = transfer.bits.load(std::memory_order_acquire);
  for (;;) {
    if (current & (kFinished | kCancelQueued)) return false;
    if (transfer.bits.compare_exchange_weak(current, current | kCancelQueued, std::memory_order_acq_rel)) return true;
  }
}

Error Transfer::Failure() const {
  Error::Kind kind = Error::Kind::kTransfer;
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: kind = Error::Kind::kConnect; break;
    case CURLE_OPERATION_TIMEDOUT: kind = Error::Kind::kTimedOut; break;
    case CURLE_TOO_MANY_REDIRECTS: kind = Error::Kind::kTooManyRedirects; break;
    case CURLE_WRITE_ERROR: kind = too_large ? Error::Kind::kTooLarge : Error::Kind::kTransfer; break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: kind = Error::Kind::kInvalidRequest; break;
    default: break;
  }
  // Overrides the kind chosen from curl's code: a failed connect with EMFILE is reported as
  // kOutOfDescriptors, not kConnect.
  if (OutOfDescriptors(os_errno)) kind = Error::Kind::kOutOfDescriptors;
  std::string why;
  if (kind == Error::Kind::kTooLarge) {
    why = "the body is over " + std::to_string(limit) + " bytes";
  } else if (kind == Error::Kind::kOutOfDescriptors) {
    why = std::string("out of file descriptors: ") + std::strerror(os_errno);
  } else {
    why = error[0] != '\0' ? std::string(error) : std::string(Curl().easy_strerror(result));
  }
  return Error(kind, shown_url + ": " + why, static_cast<int>(result), os_errno);
}

}  // namespace fanout::http::detail
