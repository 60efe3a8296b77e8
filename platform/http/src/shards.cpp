/*
 * Spreads a client's requests over several ClientState objects, made one at a time as load grows.
 * Pick scans the published slots without a lock and calls Grow when even the least loaded is busy.
 * Slots below count_ are filled before the count is raised and do not change after, so a reader
 * that loads the count with acquire sees finished shards.
 */
#include "shards.hpp"

#include <climits>
#include <new>
#include <stdexcept>
#include <utility>

#include "client_state.hpp"

namespace fanout::http::detail {

ClientShards::ClientShards(coro::Runtime& runtime, std::size_t most, ClientOptions options)
    : runtime_(runtime),
      options_(std::move(options)),
      most_(most < 1 ? 1 : most),
      slots_(new std::atomic<ClientState*>[most_]) {
  for (std::size_t i = 0; i < most_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  slots_[0].store(new ClientState(runtime_, options_), std::memory_order_relaxed);
  count_.store(1, std::memory_order_release);
}

ClientShards::~ClientShards() {
  const std::size_t count = count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) ClientState::Orphan(slots_[i].load(std::memory_order_relaxed));
}

ClientState& ClientShards::Pick() noexcept {
  const std::size_t count = count_.load(std::memory_order_acquire);
  ClientState* best = nullptr;
  int fewest = INT_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    ClientState* shard = slots_[i].load(std::memory_order_relaxed);
    const int in_flight = shard->in_flight.load(std::memory_order_relaxed);
    // Strictly fewer, so the first shard wins a tie. The counts may change during the scan; a
    // slightly stale choice only affects balance.
    if (in_flight < fewest) {
      fewest = in_flight;
      best = shard;
    }
  }
  // With 16 and 20 in flight a third shard is made if most_ allows; with 15 and 20 the first is
  // used.
  if (fewest >= kBusyShard && count < most_) {
    if (ClientState* grown = Grow(count)) return *grown;
  }
  return *best;
}

ClientState* ClientShards::Grow(std::size_t seen) noexcept {
  std::lock_guard lock(growing_);
  const std::size_t count = count_.load(std::memory_order_relaxed);
  // Another thread grew the set since the caller's scan; its new shard is used, so a burst of
  // callers does not make one each.
  if (count != seen) return slots_[count - 1].load(std::memory_order_relaxed);
  try {
    slots_[count].store(new ClientState(runtime_, options_), std::memory_order_relaxed);
  } catch (...) {
    return nullptr;  // the busy shards take it
  }
  count_.store(count + 1, std::memory_order_release);
  return slots_[count].load(std::memory_order_relaxed);
}

}  // namespace fanout::http::detail
