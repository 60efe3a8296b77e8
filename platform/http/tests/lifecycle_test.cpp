// The client's own bookkeeping under the conditions that broke it: hosts by
// name (curl's resolver hands over sockets it closes itself), requests cut
// off while connecting (their socket numbers come back at once), the
// runtime a response resumes on, a client destroyed with requests in
// flight, and what an idle client holds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "error_of.hpp"
#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/extension.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/http/client.hpp"
#include "fanout/tasks/parker.hpp"
#include "fanout_test/descriptors.hpp"
#include "fanout_test/nginx.hpp"
#include "fanout_test/sanitizers.hpp"
#include "fanout_test/silent_listener.hpp"
#include "fanout_test/threads.hpp"

namespace fanout::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using fanout_test::OpenDescriptors;
using testing::KindOf;

class HttpLifecycleTest : public fanout_test::NginxSuite {};

coro::detail::Detached GetCounting(Client& client, std::string url, std::atomic<int>& good, std::atomic<int>& left,
                                   tasks::Parker& done) {
  try {
    good += (co_await client.Get(std::move(url), {.deadline = Clock::now() + 20s})).status == 200;
  } catch (...) {
  }
  if (left.fetch_sub(1) == 1) done.Unpark();
}

// Sends every request at once; how many answered 200. With `peak_threads`,
// the most threads the process had meanwhile.
int GetAll(Client& client, const std::vector<std::string>& urls, std::size_t* peak_threads = nullptr) {
  std::atomic<int> good{0};
  std::atomic<int> left{static_cast<int>(urls.size())};
  tasks::Parker done;
  for (const std::string& url : urls) {
    coro::detail::Detached request = GetCounting(client, url, good, left, done);
    if (!request) return -1;
    coro::detail::Schedule(coro::Runtime::Shared(), request.runnable());
  }
  const auto give_up = Clock::now() + 60s;
  for (;;) {
    if (peak_threads != nullptr) *peak_threads = std::max(*peak_threads, fanout_test::ThreadCount());
    if (done.ParkFor(peak_threads != nullptr ? 5ms : 60s)) break;
    if (Clock::now() > give_up) return -1;
  }
  return good.load();
}

// Names that only the test's own /etc/hosts knows, so that curl's
// resolver (with its socket pair) runs for them: curl answers "localhost"
// itself. The test runs itself again in mount and network namespaces of its
// own, with that /etc/hosts bound over the real one and a resolv.conf whose
// name server is a loopback socket that never answers: any other name is a
// slow lookup.
constexpr const char* kHostNameVariable = "FANOUT_TEST_HOST_NAME";
constexpr const char* kHostName = "fanout-backend.test";
constexpr const char* kOtherHostName = "fanout-other.test";
constexpr const char* kLateHostName = "fanout-late.test";
constexpr const char* kSlowHostName = "fanout-slow.test";

std::string WriteTemporary(const std::string& text) {
  char path[] = "/tmp/fanout-etc-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path) << text;
  return path;
}

// A fresh network namespace has its loopback down.
bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// A name server that takes queries and never answers, on the port
// resolv.conf names; tells when the first query has come.
class SilentNameServer {
 public:
  SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  bool bound() const noexcept { return bound_; }
  // Waits, at most `bound`, for a query; true when one came.
  bool AwaitQuery(std::chrono::milliseconds bound) const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(bound.count())) == 1;
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(HttpNameTest, ANameFromEtcHostsAnswersAsSoonAsTheServerDoes) {
  const char* name = std::getenv(kHostNameVariable);
  if (name == nullptr) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to bind a test /etc/hosts in a mount namespace";
    std::ostringstream hosts_text;
    hosts_text << std::ifstream("/etc/hosts").rdbuf();
    for (const char* host : {kHostName, kOtherHostName, kLateHostName}) hosts_text << "\n127.0.0.1 " << host;
    const std::string hosts = WriteTemporary(hosts_text.str() + "\n");
    const std::string resolv = WriteTemporary("nameserver 127.0.0.1\noptions timeout:3 attempts:1\n");
    ASSERT_FALSE(hosts.empty() || resolv.empty());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        "unshare --mount --net --propagation private sh -c 'mount --bind \"$0\" /etc/hosts && "
        "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" --gtest_filter=HttpNameTest.*' " +
        hosts + " " + resolv + " " + self;
    ::setenv(kHostNameVariable, kHostName, 1);
    const int status = std::system(command.c_str());
    ::unsetenv(kHostNameVariable);
    std::filesystem::remove(hosts);
    std::filesystem::remove(resolv);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run by name failed: see its output above";
    return;
  }
  ASSERT_TRUE(BringLoopbackUp());
  fanout_test::NginxServer server;
  // A thousand requests by two names at once hold no thread each: each name
  // is looked up once, one after the other, on the library's lookup thread.
  {
    Client client;
    coro::Runtime::Shared().StartWorkers();
    const std::size_t threads_before = fanout_test::ThreadCount();
    std::vector<std::string> urls;
    for (int i = 0; i < 1000; ++i) urls.push_back(server.named_url("/slow", i % 2 ? name : kOtherHostName));
    std::size_t peak = 0;
    EXPECT_EQ(GetAll(client, urls, &peak), 1000);
    EXPECT_LE(peak, threads_before + 1) << "threads were started for the lookups";
  }
  // The library looks the first name up; the name redirected to, curl looks
  // up itself, with its resolver's socket pair: a fresh client has an empty
  // name cache, so it runs each round. The answer comes after 300 ms, past
  // curl's own 200 ms timer.
  for (int round = 0; round < 10; ++round) {
    Client client;
    const auto start = Clock::now();
    const Response response = coro::Runtime::Shared().BlockOn(
        client.Get(server.named_url(std::string("/elsewhere?host=") + kOtherHostName, name),
                   {.deadline = Clock::now() + 5s, .follow_redirects = true}));
    EXPECT_EQ(response.body, "slower\n") << "round " << round;
    EXPECT_EQ(response.final_url, server.named_url("/slower", kOtherHostName));
    EXPECT_LT(Clock::now() - start, 4s) << "round " << round << ": the answer came at 300 ms";
  }
  // The time left is worked out once the name has been looked up, and is
  // passed on in a header and in the URL as for an IP literal.
  {
    Client client;
    const auto deadline = Clock::now() + 5s;
    auto figure_seen = [&](const std::string& path, RequestOptions options) {
      options.deadline = deadline;
      options.time_left_margin = 100ms;
      return std::stol(coro::Runtime::Shared().BlockOn(client.Get(server.named_url(path, name), options)).body);
    };
    for (const long figure : {figure_seen("/header", {.time_left_header = "X-Probe"}),
                              figure_seen("/query?q={timeout_ms}", {.time_left_in_url = true})}) {
      EXPECT_GT(figure, 3000);
      EXPECT_LE(figure, 4900);
    }
  }
  // Many clients at once, each with its lookup, none lost.
  constexpr int kClients = 20;
  constexpr int kRequests = 50;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      Client client;
      std::vector<std::string> urls;
      for (int i = 0; i < kRequests; ++i) urls.push_back(server.named_url(i % 2 ? "/hello" : "/slow", name));
      good += GetAll(client, urls);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kClients * kRequests);

  // A name whose lookup hangs does not hold up another name's: the second
  // lookup gets a thread of its own once it has waited a while.
  SilentNameServer name_server;
  ASSERT_TRUE(name_server.bound());
  Client client;
  std::optional<Error::Kind> slow_failure;
  std::thread slow([&] {
    try {
      (void)coro::Runtime::Shared().BlockOn(
          client.Get(server.named_url("/hello", kSlowHostName), {.deadline = Clock::now() + 2s}));
    } catch (const Error& error) {
      slow_failure = error.kind();
    }
  });
  ASSERT_TRUE(name_server.AwaitQuery(10s)) << "the slow name was never looked up";
  const auto start = Clock::now();
  const Response late = coro::Runtime::Shared().BlockOn(
      client.Get(server.named_url("/hello", kLateHostName), {.deadline = Clock::now() + 10s}));
  EXPECT_EQ(late.status, 200);
  EXPECT_LT(Clock::now() - start, 2s) << "the name waited for the slow lookup (3 s) to end";
  slow.join();
  EXPECT_EQ(slow_failure, Error::Kind::kTimedOut);
}

TEST_F(HttpLifecycleTest, ARequestCutOffWhileConnectingLeavesTheClientSound) {
  // The connect cut off frees its socket number, which the next request's
  // new connection ("Connection: close" makes each one new) takes at once.
  fanout_test::SilentListener silent;
  Client client;
  for (int round = 0; round < 40; ++round) {
    if (round % 2 == 0) {
      EXPECT_EQ(
          KindOf([&] { coro::Runtime::Shared().BlockOn(client.Get(silent.url(), {.deadline = Clock::now() + 30ms})); }),
          Error::Kind::kTimedOut);
    } else {
      std::stop_source stop;
      std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
      });
      EXPECT_THROW(coro::Runtime::Shared().BlockOn(coro::WithStopToken(stop.get_token(), client.Get(silent.url()))),
                   coro::Cancelled);
      stopper.join();
    }
    const auto start = Clock::now();
    const Response response = coro::Runtime::Shared().BlockOn(client.Get(
        server().url("/hello"), {.deadline = Clock::now() + 20s, .header_fields = {{"Connection", "close"}}}));
    EXPECT_EQ(response.body, "hello") << "round " << round;
    EXPECT_LT(Clock::now() - start, 2s) << "round " << round;
  }
}

coro::Task<bool> GetAndSeeWhereItResumes(Client& client, std::string url, coro::Runtime& expected) {
  (void)co_await client.Get(std::move(url), {.deadline = Clock::now() + 20s});
  co_return coro::Runtime::Current() == &expected;
}

// A request whose chain is stopped before it starts (a hedge's loser as the
// winner answers) never starts, with or without a deadline, and says so.
TEST_F(HttpLifecycleTest, ARequestStoppedBeforeItStartsIsCancelledWithOrWithoutADeadline) {
  Client client;
  std::stop_source stop;
  stop.request_stop();
  for (const bool deadline : {false, true}) {
    RequestOptions options;
    if (deadline) options.deadline = Clock::now() + 5s;
    EXPECT_THROW(coro::Runtime::Shared().BlockOn(
                     coro::WithStopToken(stop.get_token(), client.Get(server().url("/hello"), std::move(options)))),
                 coro::Cancelled)
        << deadline;
  }
}

TEST_F(HttpLifecycleTest, AResponseResumesOnTheRuntimeItWasAwaitedFrom) {
  Client client;  // made on the shared runtime
  coro::Runtime one({.workers = 1});
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(one.BlockOn(GetAndSeeWhereItResumes(client, server().url("/slow"), one), /*help=*/false));
  }
}

coro::detail::Detached HoldWorker(tasks::Parker& held, tasks::Parker& release) {
  held.Unpark();
  release.Park();  // the worker that runs this does nothing else meanwhile
  co_return;
}

// A client's sockets and curl's timer are driven by the runtime it is made
// on: while that runtime's only worker is held, a request awaited from
// another runtime does not go on, and it ends once the worker is let go.
TEST_F(HttpLifecycleTest, AClientIsDrivenByTheRuntimeItIsMadeOn) {
  coro::Runtime own({.workers = 1});
  std::optional<Client> client;
  own.BlockOn([](std::optional<Client>& made) -> coro::Task<void> {
    made.emplace();
    co_return;
  }(client));
  tasks::Parker held;
  tasks::Parker release;
  coro::detail::Detached hold = HoldWorker(held, release);
  ASSERT_TRUE(hold);
  coro::detail::Schedule(own, hold.runnable());
  held.Park();
  std::atomic<bool> done{false};
  long status = 0;
  std::thread request([&] {
    status =
        coro::Runtime::Shared().BlockOn(client->Get(server().url("/hello"), {.deadline = Clock::now() + 30s})).status;
    done = true;
  });
  std::this_thread::sleep_for(300ms);  // the server answers at once: long enough to have seen it
  EXPECT_FALSE(done.load()) << "the request went on without the runtime its client was made on";
  release.Unpark();
  request.join();
  EXPECT_EQ(status, 200);
}

coro::detail::Detached AwaitLate(Client& client, std::string url, std::atomic<int>& cancelled, std::atomic<int>& left,
                                 tasks::Parker& done) {
  try {
    (void)co_await client.Get(std::move(url), {.deadline = Clock::now() + 60s});
  } catch (const coro::Cancelled&) {
    ++cancelled;
  } catch (...) {
  }
  if (left.fetch_sub(1) == 1) done.Unpark();
}

TEST_F(HttpLifecycleTest, DestroyingAClientCancelsItsRequestsInFlight) {
  constexpr int kRequests = 50;
  std::atomic<int> cancelled{0};
  std::atomic<int> left{kRequests};
  tasks::Parker done;
  auto client = std::make_unique<Client>();
  for (int i = 0; i < kRequests; ++i) {
    coro::detail::Detached request = AwaitLate(*client, server().url("/late"), cancelled, left, done);
    ASSERT_TRUE(request);
    coro::detail::Schedule(coro::Runtime::Shared(), request.runnable());
  }
  // Some are connected and waiting, some perhaps still being added.
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  client.reset();
  ASSERT_TRUE(done.ParkFor(10s)) << left.load() << " requests never ended";
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(cancelled.load(), kRequests);
}

TEST_F(HttpLifecycleTest, RunningOutOfDescriptorsIsSaidSoAndTheClientRecovers) {
  if (fanout_test::kAddressSanitizer) GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors to check types";
  Client client;
  (void)coro::Runtime::Shared().BlockOn(client.Get(server().url("/hello"), {.deadline = Clock::now() + 20s}));
  // A new connection (the cached one is to nginx) needs a socket.
  fanout_test::SilentListener other;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  lowered.rlim_cur = OpenDescriptors() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  std::optional<Error> error;
  try {
    (void)coro::Runtime::Shared().BlockOn(client.Get(other.url(), {.deadline = Clock::now() + 20s}));
  } catch (const Error& caught) {
    error = caught;
  }
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), Error::Kind::kOutOfDescriptors) << error->what();
  EXPECT_EQ(error->os_errno(), EMFILE);
  EXPECT_EQ(coro::Runtime::Shared()
                .BlockOn(client.Get(server().url("/hello"),
                                    {.deadline = Clock::now() + 20s, .header_fields = {{"Connection", "close"}}}))
                .body,
            "hello");
}

TEST_F(HttpLifecycleTest, AnIdleClientHoldsAFewDescriptors) {
  {
    Client warm;  // the runtime's reactor and curl's own set-up, made once
    (void)coro::Runtime::Shared().BlockOn(warm.Get(server().url("/hello"), {.deadline = Clock::now() + 20s}));
  }
  const std::size_t before = OpenDescriptors();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<Client>());
  const std::size_t idle = OpenDescriptors() - before;
  EXPECT_LE(idle, 20u * 2) << "20 idle clients hold " << idle << " descriptors";
}

TEST_F(HttpLifecycleTest, ABusyClientHoldsNoThreadAndGivesItsDescriptorsBack) {
  {
    Client warm;  // the runtime's reactor, made once
    (void)coro::Runtime::Shared().BlockOn(warm.Get(server().url("/hello"), {.deadline = Clock::now() + 20s}));
  }
  coro::Runtime::Shared().StartWorkers();
  const std::size_t threads_before = fanout_test::ThreadCount();
  const std::size_t descriptors_before = OpenDescriptors();
  {
    Client client;
    EXPECT_EQ(GetAll(client, std::vector<std::string>(300, server().url("/slow"))), 300);
    EXPECT_LE(fanout_test::ThreadCount(), threads_before + 2);
  }
  EXPECT_LE(OpenDescriptors(), descriptors_before);
}

}  // namespace
}  // namespace fanout::http
