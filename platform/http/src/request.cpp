// What co_await of a request waits with: the transfer lives in the
// awaiter, in the awaiting coroutine's frame.

#include "request.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "client_state.hpp"
#include "curl_api.hpp"
#include "easy_setup.hpp"
#include "fanout/coro/bounded_queue.hpp"
#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/extension.hpp"
#include "fanout/coro/runtime.hpp"
#include "resolver.hpp"
#include "shards.hpp"
#include "transfer.hpp"

namespace fanout::http::detail {

namespace {

using Ended = Transfer::Ended;

class TransferAwaiter {
 public:
  TransferAwaiter(ClientState& shard, std::string method, std::string url, std::string body,
                  const RequestOptions& options, std::string resolve) {
    Transfer& t = transfer_;
    t.client = &shard;
    t.url = std::move(url);
    t.shown_url = MaskCredentials(t.url);
    t.limit = options.max_body_bytes;
    t.cancel_on_stop.owner = &t;
    t.cancel_on_stop.run = [](coro::detail::Runnable& runnable) noexcept {
      Transfer::Cancel(*static_cast<Transfer::Canceller&>(runnable).owner, Ended::kCancelled);
    };
    t.deadline.deadline = options.deadline;
    t.deadline.owner = &t;
    t.deadline.runnable.run = [](coro::detail::Runnable& runnable) noexcept {
      Transfer::Cancel(*static_cast<Transfer*>(coro::detail::OwnedTimer::Of(runnable).owner), Ended::kTimedOut);
    };
    t.deadline.on_fire = [](coro::detail::TimerNode& node) noexcept {
      return Transfer::Claim(*static_cast<Transfer*>(static_cast<coro::detail::OwnedTimer&>(node).owner));
    };
    SetUpEasy(t, shard, method, std::move(body), options);
    if (!resolve.empty()) {
      resolve_ = Curl().slist_append(nullptr, resolve.c_str());
      if (resolve_ == nullptr) throw std::bad_alloc();
      Curl().easy_setopt(t.easy, CURLOPT_RESOLVE, resolve_);
    }
  }
  TransferAwaiter(const TransferAwaiter&) = delete;
  TransferAwaiter& operator=(const TransferAwaiter&) = delete;
  ~TransferAwaiter() {
    if (transfer_.easy != nullptr) Curl().easy_cleanup(transfer_.easy);  // never started
    Curl().slist_free_all(transfer_.header_list);
    Curl().slist_free_all(resolve_);
  }

  bool await_ready() const noexcept {
    const std::stop_token* stop = coro::detail::RunningStop();
    return stop != nullptr && stop->stop_requested();  // never starts
  }

  bool await_suspend(std::coroutine_handle<> handle) noexcept {
    Transfer& t = transfer_;
    t.runtime = &coro::Runtime::Here();
    t.resume.Bind(handle);
    {
      std::lock_guard lock(t.client->mutex);
      if (!t.client->Add(t)) return false;
    }
    // From here on the shard is not touched: the client may be going.
    // Only once the transfer is in curl can a canceller remove it.
    if (const std::stop_token* stop = coro::detail::StoppableRunningStop()) on_stop_.emplace(*stop, OnStop{&t});
    if (timed()) (void)coro::detail::AddTimer(*t.runtime, t.deadline);
    const unsigned before = t.bits.fetch_or(kWaiting, std::memory_order_acq_rel);
    return !(before & kResolved);
  }

  Response await_resume() {
    Transfer& t = transfer_;
    on_stop_.reset();  // waits for a stop callback running elsewhere
    // A request that never started (its chain was stopped before it could)
    // has no runtime and no timer.
    if (timed() && t.runtime != nullptr) (void)coro::detail::CancelTimer(*t.runtime, t.deadline);
    switch (t.ended) {
      case Ended::kNot:
      case Ended::kCancelled: throw coro::Cancelled();
      case Ended::kTimedOut: throw Error(Error::Kind::kTimedOut, t.shown_url + ": out of time");
      case Ended::kByCurl: break;
    }
    if (t.result != CURLE_OK) throw t.Failure();
    return std::move(t.response);
  }

 private:
  bool timed() const noexcept { return transfer_.deadline.deadline != TimePoint::max(); }

  struct OnStop {
    Transfer* transfer;
    void operator()() const noexcept {
      if (Transfer::Claim(*transfer)) coro::detail::Schedule(*transfer->runtime, transfer->cancel_on_stop);
    }
  };

  Transfer transfer_;
  curl_slist* resolve_ = nullptr;  // the looked-up addresses, read by curl when the transfer starts
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

// The host and port `url` names, when its host must be looked up; nothing
// for an IP literal, "localhost" or a URL curl will refuse anyway.
struct NamedHost {
  std::string host;
  std::string port;
};
std::optional<NamedHost> HostToLookUp(const std::string& url) {
  NamedHost named;
  if (CURLU* parsed = Curl().url()) {
    char* part = nullptr;
    if (Curl().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      if (Curl().url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) named.host = part;
      Curl().free(part);
      part = nullptr;
      if (Curl().url_get(parsed, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) named.port = part;
      Curl().free(part);
    }
    Curl().url_cleanup(parsed);
  }
  if (named.port.empty() || !NeedsLookup(named.host)) return std::nullopt;
  return named;
}

// "+HOST:PORT:ADDRESSES" for CURLOPT_RESOLVE, once `named` is looked up;
// empty when the lookup found nothing, and curl is to look it up itself.
coro::Task<std::string> LookUp(const std::string& url, const NamedHost& named, TimePoint deadline) {
  const auto answer = std::make_shared<AddressQueue>(1);
  Resolver::Get().Lookup(named.host, answer);
  const std::stop_token stop = coro::CurrentStopToken();
  // First for as long as a lookup should take; past that, the resolver may
  // start another thread for a name held up behind a slow one.
  const TimePoint hurry_at = std::chrono::steady_clock::now() + Resolver::kSlowLookup;
  auto taken = co_await coro::TakeEitherUntil(*answer, *answer, std::min(deadline, hurry_at), stop);
  if (taken.status == coro::TakeStatus::kDeadlinePassed && deadline > hurry_at) {
    Resolver::Get().Hurry(named.host);
    taken = co_await coro::TakeEitherUntil(*answer, *answer, deadline, stop);
  }
  if (taken.status == coro::TakeStatus::kStopped) throw coro::Cancelled();
  if (taken.status == coro::TakeStatus::kDeadlinePassed)
    throw Error(Error::Kind::kTimedOut, MaskCredentials(url) + ": out of time looking up " + named.host);
  const Addresses& addresses = std::get<0>(*taken.item);
  if (addresses.list.empty()) co_return std::string();
  co_return "+" + named.host + ":" + named.port + ":" + addresses.list;
}

}  // namespace

coro::Task<Response> Request(ClientShards& shards, std::string method, std::string url, std::string body,
                             RequestOptions options) {
  // An IP literal, the common case, costs no lookup and no frame for one.
  std::string resolve;
  if (const std::optional<NamedHost> named = HostToLookUp(url))
    resolve = co_await LookUp(url, *named, options.deadline);
  if (options.time_left_in_url || !options.time_left_header.empty()) {
    const std::optional<std::chrono::milliseconds> left = TimeLeft(options, std::chrono::steady_clock::now());
    if (options.time_left_in_url) url = FillTimeLeft(url, left);
    if (!options.time_left_header.empty() && left)
      options.header_fields.push_back(Header{std::string(options.time_left_header), std::to_string(left->count())});
  }
  TransferAwaiter transfer(shards.Pick(), std::move(method), std::move(url), std::move(body), options,
                           std::move(resolve));
  Response response = co_await transfer;
  co_return response;
}

}  // namespace fanout::http::detail
