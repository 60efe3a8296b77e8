#include "fanout/tasks/fair_coin.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace fanout::tasks {
namespace {

// splitmix64: a small, well-mixed generator; every output bit is fair.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() noexcept {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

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

bool FairCoin() noexcept {
  // 64 tosses per draw from the generator.
  thread_local SplitMix64 generator(FreshSeed());
  thread_local std::uint64_t bits = 0;
  thread_local int bits_left = 0;
  if (bits_left == 0) {
    bits = generator.Next();
    bits_left = 64;
  }
  const bool toss = bits & 1;
  bits >>= 1;
  --bits_left;
  return toss;
}

}  // namespace fanout::tasks
