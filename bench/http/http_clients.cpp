// N concurrent GETs, two ways, for bench/http/compare.sh:
//   http_clients fanout N URL...   this library: a coroutine fan-out of N
//                                  evaluators, each a GET on fanout::http
//   http_clients fanout:W N URL... the same on a runtime of W workers of its
//                                  own (the client made on it), instead of
//                                  the shared one with a worker per core
//   http_clients bridge N URL...   the bridge approach: curl multi on a thread
//                                  of its own, each request awaited through a
//                                  coro::Completion
//   http_clients floor N URL...    the kernel's share: one thread, raw
//                                  non-blocking sockets in one epoll set, a
//                                  fixed request, the response read until its
//                                  last chunk; no HTTP client at all, so what
//                                  any client must pay at least
// Request i goes to URL i mod the number of URLs. Prints one line:
//   ok=N wall_ms=W cpu_s=C peak_threads=T peak_fds=F rss_per_request_kib=R

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fanout/coro/bridge.hpp"
#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/http/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Callers pass the field with its colon, as in "VmRSS:", so a longer name that starts the same way
// cannot match. strtol skips the padding after the colon and stops at the unit, so "VmRSS:   20480
// kB" gives 20480. A field that is not there gives 0.
long StatusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
  }
  return 0;
}

// User and system time of the whole process, all threads together. The difference of two readings
// therefore also contains the sampler's own work and, in bridge mode, that of the curl thread.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long OpenDescriptors() {
  long count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
    closedir(fds);
  }
  return count - 1;  // the directory being read
}

// Samples the thread count and the resident set while the requests run; the
// sampler's own thread is not counted.
class Sampler {
 public:
  Sampler()
      : thread_([this] {
          while (!done_.load()) {
            peak_threads_ = std::max(peak_threads_.load(), StatusField("Threads:") - 1);
            peak_rss_kib_ = std::max(peak_rss_kib_.load(), StatusField("VmRSS:"));
            // Listing thousands of descriptors costs more than the rest:
            // every 25th look.
            if (looks_++ % 25 == 0) peak_fds_ = std::max(peak_fds_.load(), OpenDescriptors());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak_threads() const { return peak_threads_; }
  long peak_rss_kib() const { return peak_rss_kib_; }
  long peak_fds() const { return peak_fds_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_threads_{0};
  std::atomic<long> peak_rss_kib_{0};
  std::atomic<long> peak_fds_{0};
  long looks_ = 0;
  std::thread thread_;
};

// The bridge: a curl multi handle driven by a thread of its own with
// curl_multi_poll, each request completed through a Completer.
class CurlLoop {
 public:
  using Completer = fanout::coro::Completer<long>;

  // Run uses every other member, so thread_ is declared last and starts once they are all
  // initialized.
  CurlLoop() : multi_(curl_multi_init()), thread_([this] { Run(); }) {}
  ~CurlLoop() {
    // The flag is set before the wakeup, so that the loop sees it when its poll returns. The join
    // comes before the cleanup because Run uses multi_ until it ends.
    stopping_ = true;
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  // Called from any thread. The request is set up completely before it is queued; from then on it
  // belongs to the loop thread, which deletes it after completing it. The multi handle itself is
  // touched here only by curl_multi_wakeup, which libcurl allows from other threads.
  void Start(const std::string& url, Completer completer) {
    auto* request = new Request{curl_easy_init(), std::move(completer), {}};
    curl_easy_setopt(request->easy, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which does not work in a process with several
    // threads.
    curl_easy_setopt(request->easy, CURLOPT_NOSIGNAL, 1L);
    // Lets Run find the request again from the easy handle of a finished transfer.
    curl_easy_setopt(request->easy, CURLOPT_PRIVATE, request);
    // curl_easy_setopt is variadic, so the unary plus is needed to pass a plain function pointer.
    // The body grows by as many bytes as arrived but holds only filler. Returning any other count
    // would make curl abort the transfer.
    curl_easy_setopt(
        request->easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* body) {
          static_cast<std::string*>(body)->append(size * count, 'x');
          return size * count;
        });
    curl_easy_setopt(request->easy, CURLOPT_WRITEDATA, &request->body);
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(request);
    }
    // Without this a new request could wait until the poll in Run times out, up to a second. A
    // wakeup sent while the loop is not polling ends its next poll at once.
    curl_multi_wakeup(multi_);
  }

 private:
  struct Request {
    CURL* easy;
    Completer completer;
    std::string body;
  };

  void Run() {
    while (!stopping_) {
      std::vector<Request*> incoming;
      {
        std::lock_guard lock(mutex_);
        // Takes the whole batch in one swap, so that the lock is not held during curl calls and
        // Start is never blocked by a transfer.
        incoming.swap(incoming_);
      }
      for (Request* request : incoming) curl_multi_add_handle(multi_, request->easy);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Request* request = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &request);
        long status = 0;
        curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        // A transfer can fail after its status line has arrived: a connection cut in the middle of
        // a 200 response would still report 200. The -1 makes the evaluator count it as a failure.
        if (message->data.result != CURLE_OK) status = -1;
        curl_multi_remove_handle(multi_, message->easy_handle);
        curl_easy_cleanup(message->easy_handle);
        request->completer.Complete(status);
        delete request;
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<Request*> incoming_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The floor: every request on one thread, each socket registered once, edge
// triggered for both directions. A name is looked up per request, as a client
// without a cache would; an address off loopback is not connected to (the
// request fails).
std::size_t FloorRequests(std::size_t n, const std::vector<std::string>& urls) {
  struct Target {
    std::string host;
    std::string port;
    std::string request;
  };
  std::vector<Target> targets;
  for (const std::string& url : urls) {
    const std::size_t host_begin = url.find("://") + 3;
    const std::size_t path_begin = url.find('/', host_begin);
    const std::string authority = url.substr(host_begin, path_begin - host_begin);
    const std::size_t colon = authority.rfind(':');
    targets.push_back({authority.substr(0, colon), authority.substr(colon + 1),
                       "GET " + url.substr(path_begin) + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"});
  }
  struct Connection {
    int fd = -1;
    const Target* target = nullptr;
    bool sent = false;
    std::string tail;
  };
  std::vector<Connection> connections(n);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < n; ++i) {
    Connection& connection = connections[i];
    connection.target = &targets[i % targets.size()];
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(connection.target->host.c_str(), connection.target->port.c_str(), &hints, &found) != 0) continue;
    // A benchmark of this machine: loopback (127.0.0.0/8) only.
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) != 127) {
      freeaddrinfo(found);
      continue;
    }
    connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connect(connection.fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
      close(connection.fd);
      connection.fd = -1;
    }
    freeaddrinfo(found);
    if (connection.fd < 0) continue;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.ptr = &connection;
    epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event);
  }
  std::size_t open = 0;
  for (const Connection& connection : connections) open += connection.fd >= 0;
  std::size_t done = 0;
  std::vector<epoll_event> events(1024);
  char buffer[16384];
  while (open > 0) {
    const int ready = epoll_wait(epoll, events.data(), int(events.size()), 5000);
    if (ready <= 0) break;
    for (int e = 0; e < ready; ++e) {
      auto& connection = *static_cast<Connection*>(events[std::size_t(e)].data.ptr);
      if (connection.fd < 0) continue;
      if (!connection.sent && (events[std::size_t(e)].events & EPOLLOUT)) {
        const std::string& request = connection.target->request;
        connection.sent = write(connection.fd, request.data(), request.size()) == ssize_t(request.size());
      }
      bool finished = (events[std::size_t(e)].events & (EPOLLERR | EPOLLHUP)) != 0;
      for (;;) {
        const ssize_t got = read(connection.fd, buffer, sizeof buffer);
        if (got <= 0) {
          finished |= got == 0 || errno != EAGAIN;
          break;
        }
        connection.tail.append(buffer, std::size_t(got));
        if (connection.tail.size() > 16) connection.tail.erase(0, connection.tail.size() - 16);
      }
      const bool complete =
          connection.tail.size() >= 5 && connection.tail.compare(connection.tail.size() - 5, 5, "0\r\n\r\n") == 0;
      if (complete || finished) {
        done += complete;
        close(connection.fd);
        connection.fd = -1;
        --open;
      }
    }
  }
  close(epoll);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: http_clients fanout|fanout:WORKERS|bridge|floor N URL...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t n = std::strtoul(argv[2], nullptr, 10);
  std::vector<std::string> urls(argv + 3, argv + argc);
  if (mode == "floor") {
    const long rss_before = StatusField("VmRSS:");
    Sampler sampler;
    const double cpu_before = CpuSeconds();
    const auto start = Clock::now();
    const std::size_t ok = FloorRequests(n, urls);
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu_before;
    sampler.Stop();
    std::printf("ok=%zu wall_ms=%.1f cpu_s=%.3f peak_threads=%ld peak_fds=%ld rss_per_request_kib=%.2f\n", ok, wall_ms,
                cpu, sampler.peak_threads(), sampler.peak_fds(),
                double(sampler.peak_rss_kib() - rss_before) / double(n));
    return ok == n ? 0 : 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // "fanout:W": a runtime of W workers of its own.
  std::optional<fanout::coro::Runtime> own_runtime;
  if (mode.starts_with("fanout:")) {
    own_runtime.emplace(fanout::coro::Runtime::Options{std::strtoul(mode.c_str() + 7, nullptr, 10)});
    own_runtime->StartWorkers();
  } else {
    fanout::coro::Runtime::Shared().StartWorkers();
  }
  // A client is driven by the runtime it is made on.
  std::optional<fanout::http::Client> made_client;
  if (own_runtime) {
    own_runtime->BlockOn([](std::optional<fanout::http::Client>& made) -> fanout::coro::Task<void> {
      made.emplace();
      co_return;
    }(made_client));
  } else {
    made_client.emplace();
  }
  fanout::http::Client& client = *made_client;
  std::optional<CurlLoop> loop;
  if (mode == "bridge") loop.emplace();
  std::vector<fanout::CoEvaluator> evaluators;
  evaluators.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& url = urls[i % urls.size()];
    if (mode.starts_with("fanout")) {
      evaluators.push_back([&client, &url](const fanout::Value&) -> fanout::coro::Task<fanout::Outcome> {
        fanout::http::Response response = co_await client.Get(url);
        if (response.status != 200) co_return fanout::Outcome{fanout::Value(), fanout::Failure("status")};
        co_return fanout::Outcome{fanout::Value::Text(std::move(response.body)), fanout::Failure()};
      });
    } else {
      evaluators.push_back([&loop, &url](const fanout::Value&) -> fanout::coro::Task<fanout::Outcome> {
        fanout::coro::Completion<long> done;
        loop->Start(url, done.completer());
        const long status = co_await done;
        if (status != 200) co_return fanout::Outcome{fanout::Value(), fanout::Failure("status")};
        co_return fanout::Outcome{fanout::Value::Text("ok"), fanout::Failure()};
      });
    }
  }

  const long rss_before = StatusField("VmRSS:");
  Sampler sampler;
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  const fanout::Report report =
      own_runtime ? own_runtime->BlockOn(fanout::CoDivideAndConquer(fanout::Value::Text("q"), evaluators, {}))
                  : fanout::DivideAndConquer(fanout::Value::Text("q"), evaluators, fanout::CallOptions{});
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  sampler.Stop();
  std::printf("ok=%zu wall_ms=%.1f cpu_s=%.3f peak_threads=%ld peak_fds=%ld rss_per_request_kib=%.2f\n",
              report.out.size(), wall_ms, cpu, sampler.peak_threads(), sampler.peak_fds(),
              double(sampler.peak_rss_kib() - rss_before) / double(n));
  if (report.out.size() != n && !report.errs.empty()) {
    std::fprintf(stderr, "first failure: %s\n", report.errs[0].message().c_str());
  }
  return report.out.size() == n ? 0 : 1;
}
