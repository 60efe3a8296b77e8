// What a request can ask for, each against the real server: methods,
// headers (and the ones refused), redirects, decoding, TLS, HTTP/2, the
// connect timeout, proxies, the user agent and the detail errors carry.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error_of.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/http/client.hpp"
#include "fanout_test/nginx.hpp"
#include "fanout_test/silent_listener.hpp"

namespace fanout::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::ErrorOf;

// Options that belong to one request go through client_ with a RequestOptions, while options fixed
// when a client is built (decompress, tls, http_version, user_agent, proxy) need a test to make
// its own Client and pass it to Send.
class HttpOptionsTest : public fanout_test::NginxSuite {
 protected:
  static Response Send(Client& client, std::string method, const std::string& url, std::string body = {},
                       RequestOptions options = {}) {
    // Overwrites whatever deadline the caller set, so a hang ends in a failure after 20 s. A test
    // that needs its own deadline, or none, has to call the client directly.
    options.deadline = Clock::now() + 20s;
    // Blocks the test's thread until the coroutine ends. A failed request throws out of here,
    // which is what the lambdas given to ErrorOf rely on.
    return coro::Runtime::Shared().BlockOn(client.Send(std::move(method), url, std::move(body), std::move(options)));
  }
  Response Get(const std::string& path, RequestOptions options = {}) {
    return Send(client_, "GET", server().url(path), {}, std::move(options));
  }

  // GoogleTest builds a new fixture for every test, so this client starts with default options and
  // no connections left from another test.
  Client client_;
};

TEST_F(HttpOptionsTest, AnyMethodIsSent) {
  // SEARCH stands for methods outside the usual set. HEAD is tested apart because its response has
  // no body in which the method could come back.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "SEARCH"}) {
    const Response response = Send(client_, method, server().url("/method"));
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.body, method);
  }
  const Response head = Send(client_, "HEAD", server().url("/hello"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Send(client_, "PUT", server().url("/echo"), "put body").body, "put body");
}

TEST_F(HttpOptionsTest, HeadersAreSentAndReadBack) {
  // The value has a colon of its own, so cutting the field at the wrong colon would show in the
  // echoed body.
  const Response response = Get("/header", {.header_fields = {{"X-Probe", "a value; with: punctuation"}}});
  EXPECT_EQ(response.body, "a value; with: punctuation");
  EXPECT_EQ(Get("/header", {.headers = {"X-Probe: older form"}}).body, "older form");
  ASSERT_NE(response.Find("content-type"), nullptr);  // any case
  // The body is the echoed value, and "a value; with: punctuation" is 26 bytes long.
  EXPECT_EQ(*response.Find("Content-Length"), "26");
  EXPECT_EQ(response.Find("X-Not-There"), nullptr);
}

TEST_F(HttpOptionsTest, TheTimeLeftIsPassedOnInAHeaderAndTheUrl) {
  Client client;
  // Both requests count down to this one instant, which makes their figures comparable. The Send
  // helper would replace it with a new deadline per request.
  const Clock::time_point deadline = Clock::now() + 5s;
  // The server answers with the figure it received, as the whole body; std::stol throws if that is
  // no number, which fails the test.
  auto figure_seen = [&](const std::string& path, RequestOptions options) {
    options.deadline = deadline;
    return std::stol(coro::Runtime::Shared().BlockOn(client.Get(server().url(path), std::move(options))).body);
  };
  const long in_header = figure_seen("/header", {.time_left_header = "X-Probe", .time_left_margin = 100ms});
  // 5000 ms less the margin of 100 leaves at most 4900. The lower bound allows a slow machine
  // nearly two seconds before the figure is taken.
  EXPECT_GT(in_header, 3000);
  EXPECT_LE(in_header, 4900);
  std::this_thread::sleep_for(50ms);
  // A later request of the same call (a retry, a hedge) sends its own figure.
  const long in_url = figure_seen("/query?q={timeout_ms}", {.time_left_in_url = true, .time_left_margin = 100ms});
  EXPECT_GT(in_url, 3000);
  // The sleep lasts at least 50 ms and the margin is the same, so a first figure of 4890 allows at
  // most 4840 here. A figure computed once and reused would fail.
  EXPECT_LE(in_url, in_header - 50);

  // No deadline: no header, and the placeholder is left empty; a deadline
  // already past still says 1 ms rather than nothing or a negative figure.
  Response unbounded = coro::Runtime::Shared().BlockOn(
      client.Get(server().url("/query?q=[{timeout_ms}]"), {.time_left_header = "X-Probe", .time_left_in_url = true}));
  // The brackets tell a placeholder replaced by nothing from one left in place or a query that was
  // lost.
  EXPECT_EQ(unbounded.body, "[]");
  EXPECT_EQ(TimeLeft({.deadline = Clock::now() - 1s}, Clock::now()), 1ms);
  EXPECT_EQ(TimeLeft({}, Clock::now()), std::nullopt);
  // Both placeholders are filled, and the lone brace at the end, which begins no complete
  // placeholder, stays as it is.
  EXPECT_EQ(FillTimeLeft("a={timeout_ms}&b={timeout_ms}{", 7ms), "a=7&b=7{");
  EXPECT_EQ(FillTimeLeft("{timeout_ms}", std::nullopt), "");
}

TEST_F(HttpOptionsTest, HeadersAndMethodsThatWouldSplitTheRequestAreRefused) {
  struct Case {
    const char* what;
    RequestOptions options;
    const char* method;
  };
  // The NUL case passes its length of 3, since a string built from the bare literal would end at
  // the NUL and hold just "a". The two method cases leave the options empty, so the method alone
  // can cause the refusal.
  const Case cases[] = {
      {"CR LF in a value", {.header_fields = {{"X-Probe", "a\r\nX-Injected: 1"}}}, "GET"},
      {"LF in a value", {.header_fields = {{"X-Probe", "a\nb"}}}, "GET"},
      {"NUL in a value", {.header_fields = {{"X-Probe", std::string("a\0b", 3)}}}, "GET"},
      {"space in a name", {.header_fields = {{"X Probe", "a"}}}, "GET"},
      {"colon in a name", {.header_fields = {{"X:Probe", "a"}}}, "GET"},
      {"empty name", {.header_fields = {{"", "a"}}}, "GET"},
      {"CR LF in an older-form line", {.headers = {"X-Probe: a\r\nX-Injected: 1"}}, "GET"},
      {"older-form line without a name", {.headers = {": a"}}, "GET"},
      {"CR LF in the method", {}, "GET / HTTP/1.1\r\nX-Injected: 1\r\n"},
      {"space in the method", {}, "GE T"},
  };
  for (const Case& c : cases) {
    const auto error = ErrorOf([&] { Send(client_, c.method, server().url("/header"), {}, c.options); });
    ASSERT_TRUE(error.has_value()) << c.what;
    // The kind matters as much as the failure: a request that went out and then broke would be
    // reported differently.
    EXPECT_EQ(error->kind(), Error::Kind::kInvalidRequest) << c.what;
  }
}

TEST_F(HttpOptionsTest, RedirectsAreFollowedWithinTheirLimit) {
  // Without follow_redirects the 302 is itself the response, not an error.
  const Response moved = Get("/redirect");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.redirects, 0);
  const Response followed = Get("/redirect", {.follow_redirects = true});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "hello");
  EXPECT_EQ(followed.redirects, 1);
  EXPECT_EQ(followed.final_url, server().url("/hello"));
  // No max_redirects is given, so the default limit has to end the loop; running into the deadline
  // instead would give another kind.
  const auto loop = ErrorOf([&] { Get("/loop", {.follow_redirects = true}); });
  ASSERT_TRUE(loop.has_value());
  EXPECT_EQ(loop->kind(), Error::Kind::kTooManyRedirects) << loop->what();
  // A limit of 0 makes the first redirect an error, unlike leaving follow_redirects off, which
  // returns the 302.
  const auto none_allowed = ErrorOf([&] { Get("/redirect", {.follow_redirects = true, .max_redirects = 0}); });
  ASSERT_TRUE(none_allowed.has_value());
  EXPECT_EQ(none_allowed->kind(), Error::Kind::kTooManyRedirects);
}

TEST_F(HttpOptionsTest, CompressedBodiesAreDecodedUnlessTurnedOff) {
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "zipped ";
  const Response decoded = Get("/gzipped");
  EXPECT_EQ(decoded.body, expected);
  ASSERT_NE(decoded.Find("Content-Encoding"), nullptr);
  // The header stays after decoding, so its presence does not mean that the body is still
  // compressed.
  EXPECT_EQ(*decoded.Find("Content-Encoding"), "gzip");
  Client plain({.decompress = false});
  const Response raw = Send(plain, "GET", server().url("/gzipped"));
  EXPECT_EQ(raw.body, expected);
  EXPECT_EQ(raw.Find("Content-Encoding"), nullptr) << "nothing was asked for";
}

TEST_F(HttpOptionsTest, TlsChecksTheServerAgainstTheGivenAuthority) {
  Client trusting({.tls = {.ca_file = server().certificate_file()}});
  const Response response = Send(trusting, "GET", server().https_url("/protocol"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "HTTP/2.0") << "HTTP/2 is negotiated over TLS";
  EXPECT_EQ(response.http_version, 20);

  Client system_only;  // the test certificate is in no system store
  const auto refused = ErrorOf([&] { Send(system_only, "GET", server().https_url("/hello")); });
  ASSERT_TRUE(refused.has_value());
  // The TCP connection succeeds and the handshake fails, which counts as kTransfer, not kConnect.
  EXPECT_EQ(refused->kind(), Error::Kind::kTransfer) << refused->what();
  EXPECT_NE(refused->curl_code(), 0);

  Client insecure({.tls = {.insecure_skip_verify = true}});
  EXPECT_EQ(Send(insecure, "GET", server().https_url("/hello")).body, "hello");

  Client one_one({.http_version = HttpVersion::kHttp1_1, .tls = {.ca_file = server().certificate_file()}});
  EXPECT_EQ(Send(one_one, "GET", server().https_url("/protocol")).body, "HTTP/1.1");
}

TEST_F(HttpOptionsTest, HttpTwoWithPriorKnowledgeOverPlainTcp) {
  // Plain TCP has no TLS handshake in which to agree on a version, so the client speaks HTTP/2
  // from its first byte, to a URL of its own on the server.
  Client h2c({.http_version = HttpVersion::kHttp2PriorKnowledge});
  const Response response = Send(h2c, "GET", server().h2c_url("/protocol"));
  EXPECT_EQ(response.body, "HTTP/2.0");
  EXPECT_EQ(response.http_version, 20);
}

TEST_F(HttpOptionsTest, TheUserAgentIsTheClientsOwn) {
  EXPECT_EQ(Get("/agent").body, "fanout/0.2");
  Client named({.user_agent = "search-front/3"});
  EXPECT_EQ(Send(named, "GET", server().url("/agent")).body, "search-front/3");
}

TEST_F(HttpOptionsTest, AConnectTimeoutEndsConnectingBeforeTheDeadline) {
  fanout_test::SilentListener silent;
  const auto start = Clock::now();
  const auto error = ErrorOf([&] { Send(client_, "GET", silent.url(), {}, {.connect_timeout = 100ms}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), Error::Kind::kTimedOut);
  // The deadline would also end in kTimedOut, so the elapsed time is what shows that the 100 ms
  // limit acted.
  EXPECT_LT(Clock::now() - start, 10s) << "the deadline was 20 s";
}

TEST_F(HttpOptionsTest, AProxyFromTheEnvironmentIsUsedUnlessTurnedOff) {
  // A proxy that refuses: requests that go through it fail.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  Client from_environment;
  const auto through_proxy = ErrorOf([&] { Send(from_environment, "GET", server().url("/hello")); });
  Client direct({.proxy = ""});
  const Response response = Send(direct, "GET", server().url("/hello"));
  ::unsetenv("http_proxy");
  // Checked after the variable is unset: a failing ASSERT returns at once and would otherwise
  // leave the proxy set for later tests in this process.
  ASSERT_TRUE(through_proxy.has_value());
  EXPECT_EQ(through_proxy->kind(), Error::Kind::kConnect);
  EXPECT_EQ(response.body, "hello");
}

TEST_F(HttpOptionsTest, ErrorsCarryCurlsCodeAndTheErrno) {
  // The listener is destroyed as the lambda returns, so the URL names a port where nothing listens
  // and connecting is refused, not left unanswered.
  const std::string nobody = [] {
    fanout_test::SilentListener probe;  // a port that is free once it goes
    return probe.url();
  }();
  const auto refused = ErrorOf([&] { Send(client_, "GET", nobody); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), Error::Kind::kConnect);
  EXPECT_EQ(refused->curl_code(), 7);  // CURLE_COULDNT_CONNECT
  // Curl's code covers several ways of failing to connect; the errno tells a refusal from, say, an
  // unreachable host.
  EXPECT_EQ(refused->os_errno(), ECONNREFUSED);
}

}  // namespace
}  // namespace fanout::http
