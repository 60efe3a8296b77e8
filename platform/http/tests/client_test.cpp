#include "fanout/http/client.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "error_of.hpp"
#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/extension.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/net/tcp.hpp"
#include "fanout/tasks/parker.hpp"
#include "fanout_test/nginx.hpp"
#include "fanout_test/sanitizers.hpp"
#include "fanout_test/threads.hpp"

namespace fanout::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

coro::Runtime& Shared() {
  return coro::Runtime::Shared();
}

class HttpTest : public fanout_test::NginxSuite {
 protected:
  Response Get(const std::string& path, RequestOptions options = {}) {
    if (options.deadline == TimePoint::max()) options.deadline = Clock::now() + 20s;
    return Shared().BlockOn(client_.Get(server().url(path), options));
  }

  Client client_;
};

using testing::KindOf;

TEST_F(HttpTest, AnyStatusIsAResponseWithItsBodyAndHeaders) {
  struct Case {
    const char* path;
    long status;
    const char* body;  // nullptr: not checked
  };
  const Case cases[] = {{"/hello", 200, "hello"}, {"/missing", 404, nullptr}, {"/error", 500, "broken"}};
  for (const Case& c : cases) {
    const Response response = Get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
    bool has_server = false;
    for (const Header& header : response.headers) has_server = has_server || header.name == "Server";
    EXPECT_TRUE(has_server) << c.path;
  }
}

TEST_F(HttpTest, ASlowAnswerComesInTime) {
  const auto start = Clock::now();
  EXPECT_EQ(Get("/slow").body, "slow\n");
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(HttpTest, ChunkedBodiesArriveWhole) {
  const Response response = Get("/chunked");
  EXPECT_EQ(response.body, "first,second");
  bool chunked = false;
  for (const Header& header : response.headers) chunked = chunked || header.value == "chunked";
  EXPECT_TRUE(chunked);
}

TEST_F(HttpTest, APostSendsItsBody) {
  const std::string body = "name=value&other=" + std::string(100000, 'p');
  const Response response = Shared().BlockOn(
      client_.Post(server().url("/echo"), body, "application/x-www-form-urlencoded", {.deadline = Clock::now() + 20s}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, body);
}

TEST_F(HttpTest, ATenMebibyteBodyArrivesAndALimitBelowItFails) {
  EXPECT_EQ(Get("/big.bin").body, std::string(fanout_test::NginxServer::kBigBytes, 'b'));
  std::string message;
  EXPECT_EQ(KindOf([&] { Get("/big.bin", {.max_body_bytes = 1 << 20}); }, &message), Error::Kind::kTooLarge);
  EXPECT_NE(message.find("1048576"), std::string::npos) << message;
}

TEST_F(HttpTest, ConnectionsAreReused) {
  std::set<std::string> connections;
  for (int i = 0; i < 20; ++i) connections.insert(Get("/connection").body);
  EXPECT_LT(connections.size(), 20u);
  EXPECT_LE(connections.size(), 2u) << "sequential requests should share one connection";
}

coro::detail::Detached GetDetached(Client& client, std::string url, std::atomic<int>& good, std::atomic<int>& left,
                                   tasks::Parker& all_done) {
  try {
    Response response = co_await client.Get(std::move(url), {.deadline = Clock::now() + 30s});
    if (response.status == 200 && response.body == "slow\n") ++good;
  } catch (const std::exception&) {
    // counted as not good
  }
  if (left.fetch_sub(1) == 1) all_done.Unpark();
}

TEST_F(HttpTest, AThousandConcurrentRequestsHoldNoThreadEach) {
  constexpr int kRequests = 1000;
  Shared().StartWorkers();
  const std::size_t threads_before = fanout_test::ThreadCount();
  std::atomic<int> good{0};
  std::atomic<int> left{kRequests};
  tasks::Parker all_done;
  const auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    coro::detail::Detached request = GetDetached(client_, server().url("/slow"), good, left, all_done);
    ASSERT_TRUE(request);
    coro::detail::Schedule(Shared(), request.runnable());
  }
  std::size_t peak_threads = fanout_test::ThreadCount();
  while (!all_done.ParkFor(10ms)) peak_threads = std::max(peak_threads, fanout_test::ThreadCount());
  EXPECT_EQ(good.load(), kRequests);
  EXPECT_LT(Clock::now() - start, 10s) << "the requests did not overlap";
  EXPECT_LE(peak_threads, threads_before + 2) << "threads were started for the requests";
}

// A server on the library's own TCP layer, for what nginx cannot do: it
// accepts one connection, reads the request and then does `act`, and
// notes when the client closed the connection.
class RawServer {
 public:
  enum class Act { kNeverAnswer, kResetMidBody };

  explicit RawServer(Act act)
      : listener_(net::TcpListener::Listen(net::SocketAddress::Loopback())),
        thread_([this, act] { Shared().BlockOn(Serve(act)); }) {}
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://" + listener_.local_address().ToString() + "/"; }
  // When the server saw the client close; valid once the thread is joined.
  Clock::time_point closed_at() {
    if (thread_.joinable()) thread_.join();
    return closed_at_;
  }

 private:
  coro::Task<void> Serve(Act act) {
    net::TcpStream stream = co_await listener_.Accept(Clock::now() + 20s);
    std::byte buffer[4096];
    std::size_t got = co_await stream.ReadSome(buffer, Clock::now() + 20s);  // the request
    if (act == Act::kResetMidBody) {
      co_await stream.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial", Clock::now() + 20s);
      stream.Abort();
      co_return;
    }
    try {
      while (got != 0) got = co_await stream.ReadSome(buffer, Clock::now() + 20s);
    } catch (const std::system_error&) {
      // a reset is a close too
    }
    closed_at_ = Clock::now();
  }

  net::TcpListener listener_;
  Clock::time_point closed_at_{};
  std::thread thread_;
};

TEST(HttpDeadlineTest, ADeadlineEndsTheRequestOnTimeAndClosesItsConnection) {
  RawServer server(RawServer::Act::kNeverAnswer);
  Client client;
  const auto deadline = Clock::now() + 200ms;
  std::string message;
  EXPECT_EQ(KindOf([&] { Shared().BlockOn(client.Get(server.url(), {.deadline = deadline})); }, &message),
            Error::Kind::kTimedOut);
  const auto returned = Clock::now();
  EXPECT_GE(returned, deadline);
  EXPECT_LT(returned - deadline, 1s);
  const auto closed_after = server.closed_at() - deadline;
  EXPECT_LT(closed_after, 250ms) << "the connection stayed open after the deadline";
  std::printf("the server saw the connection close %.2f ms after the deadline\n",
              std::chrono::duration<double, std::milli>(closed_after).count());
}

TEST(HttpDeadlineTest, AStopRequestCancelsTheRequestAndClosesItsConnection) {
  RawServer server(RawServer::Act::kNeverAnswer);
  Client client;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  bool cancelled = false;
  try {
    Shared().BlockOn(coro::WithStopToken(stop.get_token(), client.Get(server.url())));
  } catch (const coro::Cancelled&) {
    cancelled = true;
  }
  const auto returned = Clock::now();
  stopper.join();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(server.closed_at() - returned, 250ms);
}

TEST(HttpFailureTest, RefusedConnectionsAndResetsAreErrorsOfTheirKind) {
  Client client;
  const std::string nobody = [] {
    net::TcpListener listener = net::TcpListener::Listen(net::SocketAddress::Loopback());
    return "http://" + listener.local_address().ToString() + "/";
  }();
  EXPECT_EQ(KindOf([&] { Shared().BlockOn(client.Get(nobody, {.deadline = Clock::now() + 20s})); }),
            Error::Kind::kConnect);
  RawServer server(RawServer::Act::kResetMidBody);
  EXPECT_EQ(KindOf([&] { Shared().BlockOn(client.Get(server.url(), {.deadline = Clock::now() + 20s})); }),
            Error::Kind::kTransfer);
}

TEST(HttpFailureTest, OnlyHttpAndHttpsAreTaken) {
  Client client;
  for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1/", "ftp://127.0.0.1/"}) {
    EXPECT_EQ(KindOf([&] { Shared().BlockOn(client.Get(url, {.deadline = Clock::now() + 20s})); }),
              Error::Kind::kInvalidRequest)
        << url;
  }
}

TEST(HttpFailureTest, MessagesNeverShowCredentials) {
  Client client;
  std::string message;
  KindOf([&] { Shared().BlockOn(client.Get("http://alice:s3cret@127.0.0.1:1/", {.deadline = Clock::now() + 20s})); },
         &message);
  EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  EXPECT_EQ(message.find("alice"), std::string::npos) << message;
}

TEST_F(HttpTest, AForkedChildMakesRequestsOfItsOwn) {
  if (fanout_test::kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while another thread frees";
  EXPECT_EQ(Get("/hello").body, "hello");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Client child_client;
    const Response response =
        Shared().BlockOn(child_client.Get(server().url("/slow"), {.deadline = Clock::now() + 20s}));
    _exit(response.body == "slow\n" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HttpTextTest, CredentialsAreMaskedAndQueriesEncoded) {
  struct Case {
    const char* url;
    const char* masked;
  };
  const Case cases[] = {
      {"http://alice:s3cret@host/p?q=1", "http://***:***@host/p?q=1"},
      {"https://token@host:8443/", "https://***@host:8443/"},
      {"http://host/path@not-credentials", "http://host/path@not-credentials"},
      {"http://host", "http://host"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskCredentials(c.url), c.masked) << c.url;
  EXPECT_EQ(UrlEncode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
}

}  // namespace
}  // namespace fanout::http
