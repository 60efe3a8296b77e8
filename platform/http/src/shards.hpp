#pragma once

// A client's shards: each a multi handle with its own lock, connection cache
// and sockets. libcurl 7.88 walks a multi handle's whole connection cache
// each time a transfer is removed, and one lock would serialise the
// workers, so busy clients spread over several. Shards are made as load
// needs them: a request goes to the first shard with the fewest transfers
// in flight (so that requests one after another share a shard and its
// connections), and a new shard is made only when every shard has
// kBusyShard or more in flight, up to a bound set by the worker count. An
// idle client holds one shard.
//
// Threading: Pick from any thread, without a lock but for making a shard.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "fanout/http/client.hpp"

namespace fanout::coro {
class Runtime;
}

namespace fanout::http::detail {

class ClientState;

class ClientShards {
 public:
  static constexpr int kBusyShard = 16;

  // Makes the first shard; throws std::runtime_error when curl cannot be
  // set up.
  ClientShards(coro::Runtime& runtime, std::size_t most, ClientOptions options);
  // Orphans every shard: their transfers end as cancelled.
  ~ClientShards();
  ClientShards(const ClientShards&) = delete;
  ClientShards& operator=(const ClientShards&) = delete;

  ClientState& Pick() noexcept;
  std::size_t count() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  // A new shard, unless `seen` is no longer the count (another thread made
  // one: that one is returned) or one cannot be made (nullptr).
  ClientState* Grow(std::size_t seen) noexcept;

  coro::Runtime& runtime_;
  const ClientOptions options_;
  const std::size_t most_;
  std::unique_ptr<std::atomic<ClientState*>[]> slots_;
  std::atomic<std::size_t> count_{0};
  std::mutex growing_;
};

}  // namespace fanout::http::detail
