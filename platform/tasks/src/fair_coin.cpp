/*
 * Hands out each thread's own random word one bit per call, lowest first.
 */
#include "fanout/tasks/fair_coin.hpp"

#include <cstdint>

#include "fanout/tasks/random_bits.hpp"

namespace fanout::tasks {

bool FairCoin() noexcept {
  // 64 tosses per draw.
  thread_local std::uint64_t bits = 0;
  // Zero makes a thread's first toss draw.
  thread_local int bits_left = 0;
  if (bits_left == 0) {
    bits = RandomBits();
    bits_left = 64;
  }
  const bool toss = bits & 1;
  bits >>= 1;
  --bits_left;
  return toss;
}

}  // namespace fanout::tasks
