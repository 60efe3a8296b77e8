/*
 * Exercises the TCP operations over real loopback sockets, with clients and servers in one process
 * on one shared runtime, and checks the address parser against a table. Ordinary threads enter
 * coroutines through BlockOn, which also brings their exceptions back to the test. Server plays
 * the far side for a fixed number of connections, and ErrorOf turns a thrown error into a code
 * that can be compared. Many waits carry a ten-second deadline, so that a hang shows up as a
 * failure.
 */
#include "fanout/net/tcp.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/extension.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/parker.hpp"
#include "fanout_test/descriptors.hpp"
#include "fanout_test/sanitizers.hpp"
#include "fanout_test/silent_listener.hpp"

namespace fanout::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

coro::Runtime& Shared() {
  return coro::Runtime::Shared();
}

// Collects until ReadSome gives 0, so the peer must close or shut down its writing side for this
// to return. The deadline bounds the whole collection, not each read.
coro::Task<std::string> ReadAll(TcpStream& stream, TimePoint deadline = kNoDeadline) {
  std::string all;
  std::byte buffer[4096];
  for (;;) {
    const std::size_t got = co_await stream.ReadSome(buffer, deadline);
    if (got == 0) co_return all;
    all.append(reinterpret_cast<const char*>(buffer), got);
  }
}

// Accepts `connections` connections one after another and hands each to
// `serve`, on a thread of its own; joined when destroyed.
class Server {
 public:
  // The members are initialized in the order they are declared: the listener first, then the
  // address read from it, and the thread last, when both exist. The socket listens before the
  // constructor returns, so a client may connect at once and wait in the backlog until Accept
  // runs.
  template <typename Serve>
  Server(int connections, Serve serve)
      : listener_(TcpListener::Listen(SocketAddress::Loopback())),
        address_(listener_.local_address()),
        thread_([this, connections, serve] {
          // A coroutine keeps its parameters in its own frame, while a lambda's captures stay in
          // the lambda object. Passing everything as parameters frees the coroutine from the
          // lifetime of this temporary lambda.
          Shared().BlockOn([](TcpListener& listener, int connections, Serve serve) -> coro::Task<void> {
            for (int i = 0; i < connections; ++i) {
              // A local of the loop body: it is closed when `serve` is done, before the next
              // connection is taken.
              TcpStream stream = co_await listener.Accept(Clock::now() + 10s);
              co_await serve(stream);
            }
          }(listener_, connections, serve));
        }) {}
  // A test has to open as many connections as it announced. With fewer, Accept times out after ten
  // seconds and the exception leaves the thread, which ends the process.
  ~Server() { thread_.join(); }
  SocketAddress address() const { return address_; }

 private:
  TcpListener listener_;
  SocketAddress address_;
  std::thread thread_;
};

// Answers only after the client has ended its side, so a client that waits for the reply without
// calling ShutdownWrite would be stuck until a deadline.
coro::Task<void> Echo(TcpStream& stream) {
  std::string got = co_await ReadAll(stream, Clock::now() + 10s);
  co_await stream.WriteAll(got, Clock::now() + 10s);
}

coro::Task<std::string> Exchange(SocketAddress address, std::string text) {
  TcpStream stream = co_await TcpStream::Connect(address, Clock::now() + 10s);
  co_await stream.WriteAll(text, Clock::now() + 10s);
  // Ends Echo's ReadAll while this side can still read the reply.
  stream.ShutdownWrite();
  co_return co_await ReadAll(stream, Clock::now() + 10s);
}

TEST(TcpTest, AClientAndAServerExchangeBytesBothWays) {
  // 3 << 20 is 3145728 bytes, so ReadAll with its 4096-byte buffer needs at least 768 reads.
  const std::string big(3 << 20, 'z');  // more than the socket buffers hold
  for (const std::string& text : {std::string("hello"), big}) {
    Server server(1, Echo);
    EXPECT_EQ(Shared().BlockOn(Exchange(server.address(), text)), text);
  }
}

// Serves one connection on a coroutine of its own, counted in `left`.
coro::detail::Detached ServeDetached(TcpStream stream, std::atomic<int>& left, tasks::Parker& all_done) {
  // Nothing awaits this coroutine, so no caller could catch the exception; catching it here also
  // makes sure a failed connection is still counted.
  try {
    co_await Echo(stream);
  } catch (const std::exception&) {
    // The client sees the connection close early.
  }
  // fetch_sub returns the count before the subtraction, so the coroutine that sees 1 is the last
  // one and wakes the test.
  if (left.fetch_sub(1) == 1) all_done.Unpark();
}

TEST(TcpTest, ManyConnectionsAtOnceShareTheWorkers) {
  constexpr int kClients = 200;
  constexpr int kClientThreads = 4;
  TcpListener listener = TcpListener::Listen(SocketAddress::Loopback());
  std::atomic<int> left{kClients};
  tasks::Parker all_served;
  std::thread server([&] {
    Shared().BlockOn([](TcpListener& listener, std::atomic<int>& left, tasks::Parker& all_served) -> coro::Task<void> {
      for (int i = 0; i < kClients; ++i) {
        TcpStream stream = co_await listener.Accept(Clock::now() + 10s);
        coro::detail::Detached serving = ServeDetached(std::move(stream), left, all_served);
        // The connection is handed to the runtime instead of awaited, so the loop goes on
        // accepting while earlier clients are being served.
        if (serving) coro::detail::Schedule(coro::Runtime::Here(), serving.runnable());
      }
    }(listener, left, all_served));
  });
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < kClientThreads; ++i) {
    clients.emplace_back([&, i] {
      // 200 clients over 4 threads make 50 exchanges each, one after another within a thread.
      for (int j = 0; j < kClients / kClientThreads; ++j) {
        // Each client sends a text of its own, so a reply delivered to the wrong connection would
        // show.
        const std::string text = "client " + std::to_string(i) + "." + std::to_string(j);
        try {
          const std::string echoed = Shared().BlockOn(Exchange(listener.local_address(), text));
          if (echoed == text) ++good;
        } catch (const std::exception& error) {
          ADD_FAILURE() << error.what();
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  server.join();
  // The server thread ends once the last connection is accepted, while detached coroutines may
  // still be echoing. They refer to `left` and `all_served`, locals of this test, so it waits for
  // the count to reach zero before leaving.
  all_served.Park();
  EXPECT_EQ(good.load(), kClients);
}

// Gives an empty code when `body` does not throw, so a test that expects an error fails on success
// too. Exceptions other than std::system_error pass through.
template <typename Body>
std::error_code ErrorOf(Body body) {
  try {
    body();
  } catch (const std::system_error& error) {
    return error.code();
  }
  return {};
}

TEST(TcpTest, ConnectingWhereNobodyListensIsRefused) {
  SocketAddress nobody = [] {
    TcpListener listener = TcpListener::Listen(SocketAddress::Loopback());
    return listener.local_address();
  }();  // closed again: the port is free
  EXPECT_EQ(ErrorOf([&] { Shared().BlockOn(Exchange(nobody, "x")); }), std::errc::connection_refused);
}

TEST(TcpTest, AConnectThatNeverCompletesTimesOutAndNeverReturnsAStream) {
  // The listener's queue is full, so its SYNs are dropped: a stream that
  // Connect returned would not be connected.
  fanout_test::SilentListener silent;
  // A stream returned too early might show up only now and then, so the connect is tried 20 times;
  // at 20 ms each that takes about 400 ms. An empty code here would mean that Connect returned a
  // stream.
  for (int attempt = 0; attempt < 20; ++attempt) {
    EXPECT_EQ(ErrorOf([&] {
                Shared().BlockOn(TcpStream::Connect(SocketAddress::Loopback(silent.port()), Clock::now() + 20ms));
              }),
              std::errc::timed_out)
        << "attempt " << attempt;
  }
}

TEST(TcpTest, AReadPastItsDeadlineTimesOutAndAStopCancelsIt) {
  std::atomic<bool> done{false};
  // The server is still busy with the first connection when the second client arrives. That client
  // connects all the same, because the kernel completes the handshake from the backlog without an
  // Accept.
  Server server(2, [&done](TcpStream& stream) -> coro::Task<void> {
    // Says nothing until the client has given up.
    while (!done.load()) co_await coro::Sleep(5ms);
    stream.Close();
  });
  const auto start = Clock::now();
  EXPECT_EQ(ErrorOf([&] {
              Shared().BlockOn([](SocketAddress address) -> coro::Task<void> {
                TcpStream stream = co_await TcpStream::Connect(address, Clock::now() + 10s);
                // Only the read gets the short deadline; a timeout in connecting would take ten
                // seconds.
                co_await ReadAll(stream, Clock::now() + 50ms);
              }(server.address()));
            }),
            std::errc::timed_out);
  // The clock was read before the deadline was set, so a shorter time would mean the read gave up
  // early.
  EXPECT_GE(Clock::now() - start, 50ms);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  bool cancelled = false;
  try {
    Shared().BlockOn(coro::WithStopToken(stop.get_token(), [](SocketAddress address) -> coro::Task<void> {
      TcpStream stream = co_await TcpStream::Connect(address, Clock::now() + 10s);
      // Without a deadline, the stop request is the one thing on this side that ends the wait.
      co_await ReadAll(stream);
    }(server.address())));
  } catch (const coro::Cancelled&) {
    cancelled = true;
  }
  stopper.join();
  EXPECT_TRUE(cancelled);
  // Must come before the end of the test: the server's destructor joins a thread that loops until
  // this flag is set.
  done = true;
}

TEST(TcpTest, APeerThatResetsOrVanishesIsAnErrorNotASignal) {
  Server server(2, [](TcpStream& stream) -> coro::Task<void> {
    std::byte go[2];
    // Waiting for the client's bytes keeps the reset from arriving before the client has connected
    // and written.
    co_await stream.ReadSome(go, Clock::now() + 10s);
    co_await stream.WriteAll("partial", Clock::now() + 10s);
    stream.Abort();
  });
  // A read after the reset fails with connection_reset (what came first
  // may be read or lost); a write after it fails without SIGPIPE.
  for (int round = 0; round < 2; ++round) {
    const std::error_code error = ErrorOf([&] {
      Shared().BlockOn([](SocketAddress address, int round) -> coro::Task<void> {
        TcpStream stream = co_await TcpStream::Connect(address, Clock::now() + 10s);
        co_await stream.WriteAll("go", Clock::now() + 10s);
        if (round == 0) {
          co_await ReadAll(stream, Clock::now() + 10s);
        } else {
          co_await coro::Sleep(100ms);  // the reset has come
          const std::string block(1 << 20, 'x');
          // Ten blocks of 1 MiB; the first write that meets the reset throws and ends the loop.
          for (int i = 0; i < 10; ++i) co_await stream.WriteAll(block, Clock::now() + 10s);
        }
      }(server.address(), round));
    });
    // Which of the two codes comes depends on how the system reports the reset, so either passes.
    // A clean end of the stream gives an empty code and fails.
    EXPECT_TRUE(error == std::errc::connection_reset || error == std::errc::broken_pipe) << error.message();
  }
}

using fanout_test::OpenDescriptors;

TEST(TcpTest, RunningOutOfFileDescriptorsIsAClearError) {
  // UndefinedBehaviorSanitizer, built with AddressSanitizer here, checks the
  // type of an exception being made through a pipe, which it cannot open
  // when descriptors have run out, and then reports that check as a fault.
  if (fanout_test::kAddressSanitizer) GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors to check types";
  TcpListener listener = TcpListener::Listen(SocketAddress::Loopback());
  // The workers and the reactor exist before the limit.
  TcpStream first = Shared().BlockOn(TcpStream::Connect(listener.local_address(), Clock::now() + 10s));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for a few connections more than are open now, then none.
  const rlimit tight{static_cast<rlim_t>(OpenDescriptors() + 16), saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<TcpStream> open;
  std::exception_ptr failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    try {
      open.push_back(Shared().BlockOn(TcpStream::Connect(listener.local_address(), Clock::now() + 10s)));
    } catch (...) {
      // Kept and looked at later, when the limit is lifted and reporting a failure can open files
      // again.
      failure = std::current_exception();
    }
  }
  open.clear();
  // Restored before the check on `failure`, because a failed ASSERT leaves the test at once and
  // would keep the tight limit in place for the tests after it.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failure) << "100 connections fitted under the limit";
  const std::error_code error = ErrorOf([&] { std::rethrow_exception(failure); });
  EXPECT_EQ(error, std::errc::too_many_files_open) << error.message();
  // And everything works again once descriptors are free.
  EXPECT_EQ(ErrorOf([&] { Shared().BlockOn(TcpStream::Connect(listener.local_address(), Clock::now() + 10s)); }),
            std::error_code());
}

TEST(SocketAddressTest, ParsesNumericAddressesOnly) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  // The refused texts each stop at a different check in Parse: a name that is no number, no colon
  // at all, a port above 65535, no colon after the bracket, a character left over after the port,
  // and an empty host.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"[::1]:80", "[::1]:80"},
      {"localhost:9", "127.0.0.1:9"},
      {"example.com:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"[::1]80", nullptr},
      {"127.0.0.1:8x", nullptr},
      {":80", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<SocketAddress> parsed = SocketAddress::Parse(c.text);
    if (c.shown == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the optional.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->ToString(), c.shown);
    }
  }
}

}  // namespace
}  // namespace fanout::net
