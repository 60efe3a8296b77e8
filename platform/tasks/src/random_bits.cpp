#include "fanout/tasks/random_bits.hpp"

#include <atomic>
#include <chrono>
#include <random>

namespace fanout::tasks {
namespace {

std::uint64_t FreshSeed() noexcept {
  static std::atomic<std::uint64_t> threads_seeded{0};
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= static_cast<std::uint64_t>(device()) << 32 ^ device();
  } catch (...) {
    // No entropy source: the clock and the thread count still keep seeds apart.
  }
  return seed + threads_seeded.fetch_add(1, std::memory_order_relaxed) * 0x632be59bd9b4e019u;
}

}  // namespace

std::uint64_t RandomBits() noexcept {
  thread_local std::uint64_t state = FreshSeed();
  return Mix64(state += kMixStep);
}

}  // namespace fanout::tasks
