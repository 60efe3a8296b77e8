// The socket table on its own, with real descriptors on a real reactor:
// entries whose descriptor was closed behind the table's back, numbers that
// come back at once, and the registration of a number's new owner.

#include "socket_table.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "client_state.hpp"
#include "fanout/coro/async_fd.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/parker.hpp"

namespace fanout::http::detail {
namespace {

using namespace std::chrono_literals;

// What a readiness runnable of the tests does: says it ran.
tasks::Parker* readiness_seen = nullptr;

void OnReady(coro::detail::Runnable&) noexcept {
  if (readiness_seen != nullptr) readiness_seen->Unpark();
}

struct Pair {
  int ours = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  void CloseOurs() { ::close(std::exchange(ours, -1)); }
};

class SocketTableTest : public ::testing::Test {
 protected:
  SocketTableTest() : shard_(new ClientState(runtime_, options_)) { readiness_seen = &seen_; }
  ~SocketTableTest() override {
    readiness_seen = nullptr;
    ClientState::Orphan(shard_);  // its curl handle goes, and so does it
  }

  // Whether `waiter`, armed on `watched`, runs once the peer writes.
  bool BecomesReadable(coro::AsyncFd& watched, coro::detail::ReadinessWaiter& waiter, int peer) {
    if (!coro::detail::ArmWaiter(watched, 0, waiter)) return true;  // readiness had come already
    if (::write(peer, "x", 1) != 1) return false;
    if (seen_.ParkFor(5s)) return true;
    (void)coro::detail::DisarmWaiter(watched, 0, waiter);
    return false;
  }

  // Registers a socket, closes it behind the table's back, as curl closes
  // its resolver's pair, and opens `second`, which gets the same number at
  // once; returns the entry, stale now.
  SocketWatch* RegisterThenReuse(SocketTable& table, std::optional<Pair>& second) {
    Pair first;
    const int number = first.ours;
    SocketWatch* watch = table.Add(*shard_, number, runtime_, OnReady);
    if (watch == nullptr || !SocketTable::NamesItsSocket(*watch)) return nullptr;
    first.CloseOurs();
    second.emplace();
    EXPECT_EQ(second->ours, number) << "the lowest free number comes back at once";
    return watch;
  }

  coro::Runtime runtime_{coro::Runtime::Options{.workers = 1}};
  ClientOptions options_;
  ClientState* shard_;  // the entries' owner
  tasks::Parker seen_;
};

TEST_F(SocketTableTest, AnEntryKnowsWhenItsNumberNamesAnotherSocket) {
  SocketTable table;
  std::optional<Pair> second;
  SocketWatch* watch = RegisterThenReuse(table, second);
  ASSERT_NE(watch, nullptr);
  const int number = second->ours;
  EXPECT_FALSE(SocketTable::NamesItsSocket(*watch));
  table.Remove(*watch);
  EXPECT_TRUE(watch->closed);
  EXPECT_EQ(table.Find(number), nullptr);
  delete watch;
  // The new socket registers afresh under the same number, and is watched.
  SocketWatch* renewed = table.Add(*shard_, number, runtime_, OnReady);
  ASSERT_NE(renewed, nullptr);
  EXPECT_TRUE(BecomesReadable(renewed->watched, renewed->directions[0].waiter, second->peer));
  table.Remove(*renewed);
  delete renewed;
}

TEST_F(SocketTableTest, DroppingAStaleEntryLeavesTheNumbersNewOwnerWatched) {
  // The new owner may be another shard, registered with the same reactor:
  // the stale entry must not take that registration out.
  SocketTable table;
  std::optional<Pair> second;
  SocketWatch* stale = RegisterThenReuse(table, second);
  ASSERT_NE(stale, nullptr);
  coro::AsyncFd other_owner(second->ours, runtime_);
  table.Remove(*stale);
  delete stale;
  coro::detail::Runnable runnable;
  runnable.run = OnReady;
  coro::detail::ReadinessWaiter waiter{&runnable};
  EXPECT_TRUE(BecomesReadable(other_owner, waiter, second->peer)) << "the new owner's registration was removed";
}

TEST_F(SocketTableTest, ThousandsOfRoundsLeaveTheTableEmpty) {
  SocketTable table;
  for (int round = 0; round < 5000; ++round) {
    Pair pair;
    SocketWatch* watch = table.Add(*shard_, pair.ours, runtime_, OnReady);
    ASSERT_NE(watch, nullptr) << "round " << round;
    if (round % 2 == 0) pair.CloseOurs();  // closed first, or removed first
    table.Remove(*watch);
    delete watch;
  }
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.First(), nullptr);
}

}  // namespace
}  // namespace fanout::http::detail
