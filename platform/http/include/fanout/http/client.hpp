#pragma once

// HTTP on the coroutine runtime, through libcurl's multi-socket interface:
// curl's sockets are watched by the runtime's reactor and its timers run on
// the runtime's timers, so a thousand requests in flight hold no thread.
// Host names are looked up off the runtime, once for all the requests that
// want a name at the same time, on one thread for the whole process
// (started with the first lookup; a second only while a lookup has been
// running for more than 50 ms and another name waits behind it), and kept
// for a minute; a name
// reached only through a redirect, or one that the lookup cannot find, curl
// looks up itself, which may take a thread of its own for the lookup.
//
//   http::Client client;                          // connections are reused within it
//   http::Client pinned({.user_agent = "search/1", .tls = {.ca_file = "ca.pem"}});
//   http::Response reply = co_await client.Get("http://127.0.0.1:8080/search?q=x",
//                                              {.deadline = Clock::now() + 2s});
//   if (reply.status == 200) Use(reply.body);
//   co_await client.Send("PUT", url, body, {.header_fields = {{"Content-Type", "text/plain"}}});
//   co_await client.Get("http://10.0.0.7/search?q=x&budget={timeout_ms}",  // the time left, passed on
//                       {.deadline = d, .time_left_header = "X-Timeout-Ms", .time_left_in_url = true});
//
// What it speaks is curl's: HTTP/1.1 and HTTP/2 (negotiated over TLS, or by
// prior knowledge over TCP), TLS with certificates checked (against the
// system's authorities or the ones ClientOptions::tls names), gzip,
// deflate, brotli and zstd bodies decoded, redirects when asked (at most
// max_redirects), proxies from the usual environment variables unless
// ClientOptions::proxy says otherwise. Only http:// and https:// URLs are
// taken, also when redirected.
//
// Outcomes: a response of any status is a Response (a 404 is not an error
// here). A request that cannot be carried out throws http::Error, whose
// kind() says why (no connection, out of time, a body over the limit, too
// many redirects, out of file descriptors, a request that cannot be sent as
// given, or the transfer failed), with curl's code and the system's errno
// where there is one. When the running chain's stop token
// (coro::CurrentStopToken) is requested, the request is removed at once, its
// connection closed, and co_await throws coro::Cancelled. A deadline does the
// same and throws Error with kind kTimedOut. Messages never show a URL's
// user name or password.
//
// Lifecycle: a Client keeps curl's multi handles (made as load needs them),
// their connection caches and their sockets, which the runtime it is made
// on drives (coro::Runtime::Here() then), whichever runtime its requests
// are awaited from; that runtime must outlive it. Destroying a Client with
// requests in flight cancels them: each co_await throws coro::Cancelled, and
// nothing of theirs touches the client afterwards. Requests must not be
// started on a Client while it is being destroyed.
// Threading: a Client may be used from any number of coroutines and threads
// at once; curl is driven by one thread at a time, under the client's lock,
// and never from inside its own callbacks. A response resumes the awaiting
// coroutine on a worker of the runtime it awaited from. Failures:
// constructing throws std::runtime_error when curl cannot be loaded (it is
// loaded, libcurl.so.4, when the first client is made) or set up; a request
// throws std::bad_alloc when its handle cannot be made.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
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

struct FANOUT_HTTP_EXPORT Response {
  long status = 0;
  // The headers of the last response (after redirects), in order.
  std::vector<Header> headers;
  std::string body;
  // Where the response came from after any redirects, and how many.
  std::string final_url;
  long redirects = 0;
  // 10, 11, 20 or 30 for HTTP/1.0, 1.1, 2 and 3; 0 when unknown.
  int http_version = 0;

  // The value of the first header called `name` (in any case); nullptr
  // when there is none.
  const std::string* Find(std::string_view name) const noexcept;
};

enum class HttpVersion {
  kDefault,              // curl's: HTTP/2 where TLS negotiates it, else HTTP/1.1
  kHttp1_1,              // HTTP/1.1 only
  kHttp2PriorKnowledge,  // HTTP/2 from the first byte, also over plain TCP
};

struct TlsOptions {
  // Certificate authorities to check servers against, instead of the
  // system's: a PEM file, or a directory prepared with c_rehash.
  std::string ca_file{};
  std::string ca_directory{};
  // A client certificate and its key, PEM files.
  std::string client_certificate{};
  std::string client_key{};
  // Takes any server certificate, for any name. For tests only: anyone on
  // the path can read and change the traffic.
  bool insecure_skip_verify = false;
};

// What holds for every request of a client.
struct ClientOptions {
  HttpVersion http_version = HttpVersion::kDefault;
  // Asks for compressed bodies (Accept-Encoding) and decodes them.
  bool decompress = true;
  // "scheme://host:port" of a proxy to use, or "" for none; unset, the
  // environment's (http_proxy, https_proxy, no_proxy) as curl reads them.
  std::optional<std::string> proxy{};
  std::string user_agent = "fanout/0.2";
  TlsOptions tls{};
};

struct RequestOptions {
  // Only members that stay sound when copied byte for byte (no std::string,
  // whose short form points into itself): g++ 12 does that to a temporary
  // of an aggregate made inside a co_await expression, such as the
  // defaulted argument of co_await client.Get(url).

  // When the whole request must be over; none by default.
  TimePoint deadline = TimePoint::max();
  // The longest connecting may take (name lookup, TCP and TLS); zero
  // leaves it to the deadline.
  std::chrono::milliseconds connect_timeout{0};
  // The most body bytes taken (after decoding); more fail the request with
  // kind kTooLarge.
  std::size_t max_body_bytes = std::size_t(64) << 20;
  // Request headers, sent as given. A name must be a token and neither may
  // hold CR, LF or NUL; else the request fails with kInvalidRequest before
  // anything is sent. An empty value sends the header with no value.
  std::vector<Header> header_fields{};
  // Request headers in the older form, "Name: value", checked the same way.
  std::vector<std::string> headers{};
  bool follow_redirects = false;
  // The most redirects followed; one more fails with kTooManyRedirects.
  long max_redirects = 10;
  // Telling the server how long it has: the whole milliseconds left until
  // `deadline`, less time_left_margin (at least 1), worked out when the
  // request is handed to curl (after any name lookup), so that each retry
  // or hedge of a call sends its own figure. It is sent in a header of this
  // name (none when empty; a token, and the text must outlive the call, as
  // a literal does), and with time_left_in_url in place of every
  // "{timeout_ms}" in the URL. With no deadline the header is not sent and
  // the placeholder is left empty.
  std::string_view time_left_header{};
  bool time_left_in_url = false;
  std::chrono::milliseconds time_left_margin{10};
};

class FANOUT_HTTP_EXPORT Error : public std::runtime_error {
 public:
  enum class Kind {
    kConnect,           // no connection: refused, unreachable, no such host
    kTimedOut,          // the deadline or the connect timeout passed
    kTooLarge,          // the body is over max_body_bytes
    kTransfer,          // the exchange failed: reset, malformed, TLS
    kInvalidRequest,    // the request cannot be sent as given: bad header, method or URL
    kTooManyRedirects,  // more than max_redirects
    kOutOfDescriptors,  // the process or the system has no file descriptor left
  };
  Error(Kind kind, const std::string& message, int curl_code = 0, int os_errno = 0)
      : std::runtime_error(message), kind_(kind), curl_code_(curl_code), os_errno_(os_errno) {}
  Kind kind() const noexcept { return kind_; }
  // curl's CURLcode for the failure, 0 when curl did not fail.
  int curl_code() const noexcept { return curl_code_; }
  // The system's errno behind it, 0 when none.
  int os_errno() const noexcept { return os_errno_; }

 private:
  Kind kind_;
  int curl_code_;
  int os_errno_;
};

// `url` with any user name and password replaced by "***".
FANOUT_HTTP_EXPORT std::string MaskCredentials(std::string_view url);
// `text` percent-encoded for a query string (RFC 3986 unreserved kept).
FANOUT_HTTP_EXPORT std::string UrlEncode(std::string_view text);
// The time left that a request with `options` made at `now` passes on, in
// whole milliseconds, as RequestOptions says; none without a deadline.
FANOUT_HTTP_EXPORT std::optional<std::chrono::milliseconds> TimeLeft(const RequestOptions& options, TimePoint now);
// `url` with every "{timeout_ms}" replaced by `time_left` (nothing for none).
FANOUT_HTTP_EXPORT std::string FillTimeLeft(std::string_view url, std::optional<std::chrono::milliseconds> time_left);

namespace detail {
class ClientShards;
}

class FANOUT_HTTP_EXPORT Client {
 public:
  Client() : Client(ClientOptions{}) {}
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  coro::Task<Response> Get(std::string url, RequestOptions options = {});
  coro::Task<Response> Post(std::string url, std::string body, std::string content_type, RequestOptions options = {});
  // Any method: "HEAD" asks for no body, any other sends `body` when it is
  // not empty. The method must be a token (kInvalidRequest otherwise).
  coro::Task<Response> Send(std::string method, std::string url, std::string body = {}, RequestOptions options = {});

 private:
  detail::ClientShards* shards_;
};

}  // namespace fanout::http
