#pragma once

// HTTP on the coroutine runtime, through libcurl's multi-socket interface:
// curl's sockets are watched by the runtime's reactor and its timers run on
// the runtime's timers, so a thousand requests in flight hold no thread
// (curl's resolver threads aside, which IP-literal URLs never start).
//
//   http::Client client;                          // connections are reused within it
//   http::Response reply = co_await client.Get("http://127.0.0.1:8080/search?q=x",
//                                              {.deadline = Clock::now() + 2s});
//   if (reply.status == 200) Use(reply.body);
//
// What it speaks is curl's: HTTP/1.1 and HTTP/2, TLS (certificates are
// checked), redirects when asked, proxies from the usual environment
// variables. Only http:// and https:// URLs are taken, also when
// redirected.
//
// Outcomes: a response of any status is a Response (a 404 is not an error
// here). A request that cannot be carried out throws http::Error, whose
// kind() says why: no connection, out of time, a body over the limit, or
// the transfer failed. When the running chain's stop token
// (coro::CurrentStopToken) is requested, the request is removed at once, its
// connection closed, and co_await throws coro::Cancelled. A deadline does the
// same and throws Error with kind kTimedOut. Messages never show a URL's
// user name or password.
//
// Lifecycle: a Client keeps curl's multi handles, their connection caches
// and their sockets. Requests borrow it: it must outlive every co_await on
// it, and be destroyed only once none is in flight.
// Threading: a Client may be used from any number of coroutines and threads
// at once; curl is driven by one thread at a time, under the client's lock,
// and never from inside its own callbacks. Responses resume the awaiting
// coroutine on a worker of the runtime it awaited from. Failures:
// constructing throws std::runtime_error when curl cannot be set up; a
// request throws std::bad_alloc when its handle cannot be made.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fanout/coro/task.hpp"
#include "fanout/http/export.hpp"

namespace fanout::http {

using TimePoint = std::chrono::steady_clock::time_point;

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  // The headers of the last response (after redirects), in order.
  std::vector<Header> headers;
  std::string body;
};

struct RequestOptions {
  // When the whole request must be over; none by default.
  TimePoint deadline = TimePoint::max();
  // The most body bytes taken; more fail the request with kind kTooLarge.
  std::size_t max_body_bytes = std::size_t(64) << 20;
  // Extra request headers, "Name: value".
  std::vector<std::string> headers{};
  bool follow_redirects = false;
};

class FANOUT_HTTP_EXPORT Error : public std::runtime_error {
 public:
  enum class Kind { kConnect, kTimedOut, kTooLarge, kTransfer };
  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// `url` with any user name and password replaced by "***".
FANOUT_HTTP_EXPORT std::string MaskCredentials(std::string_view url);
// `text` percent-encoded for a query string (RFC 3986 unreserved kept).
FANOUT_HTTP_EXPORT std::string UrlEncode(std::string_view text);

namespace detail {
class ClientShards;
}

class FANOUT_HTTP_EXPORT Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  coro::Task<Response> Get(std::string url, RequestOptions options = {});
  coro::Task<Response> Post(std::string url, std::string body, std::string content_type, RequestOptions options = {});

 private:
  detail::ClientShards* shards_;
};

}  // namespace fanout::http
