// What co_await of a request waits with: the transfer lives in the
// awaiter, in the awaiting coroutine's frame.

#include "request.hpp"

#include <mutex>
#include <optional>
#include <stop_token>

#include "client_state.hpp"
#include "easy_setup.hpp"
#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/detail/scheduling.hpp"
#include "fanout/coro/runtime.hpp"
#include "transfer.hpp"

namespace fanout::http::detail {

namespace {

using Ended = Transfer::Ended;

class TransferAwaiter {
 public:
  TransferAwaiter(ClientState& shard, std::string method, std::string url, std::string body,
                  const RequestOptions& options) {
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
  }
  TransferAwaiter(const TransferAwaiter&) = delete;
  TransferAwaiter& operator=(const TransferAwaiter&) = delete;
  ~TransferAwaiter() {
    if (transfer_.easy != nullptr) curl_easy_cleanup(transfer_.easy);  // never started
    curl_slist_free_all(transfer_.header_list);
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
    if (timed()) (void)coro::detail::CancelTimer(*t.runtime, t.deadline);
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
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

}  // namespace

coro::Task<Response> Request(ClientState& shard, std::string method, std::string url, std::string body,
                             RequestOptions options) {
  TransferAwaiter transfer(shard, std::move(method), std::move(url), std::move(body), options);
  Response response = co_await transfer;
  co_return response;
}

}  // namespace fanout::http::detail
