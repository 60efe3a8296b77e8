#pragma once

// What the runtime knows about the calling thread, in one place.

#include <cstddef>
#include <limits>
#include <stop_token>

#include "fanout/coro/detail/scheduling.hpp"

namespace fanout::coro::detail {

class RuntimeState;
struct GuestWork;

inline constexpr std::size_t kNotAWorker = std::numeric_limits<std::size_t>::max();

struct ThreadContext {
  // The runtime this thread is a worker of, or is blocked on in BlockOn.
  RuntimeState* state = nullptr;
  // Its index among the workers, or kNotAWorker.
  std::size_t worker = kNotAWorker;
  // While it helps in BlockOn: what it made runnable.
  GuestWork* guest = nullptr;
  // The running chain's stop token (RunningStop).
  const std::stop_token* stop = nullptr;
  // On a worker: what is put off until it pauses (DeferOnWorker).
  Deferred* deferred = nullptr;
};

// Constant-initialised, so that reading it costs no call in any unit.
extern constinit thread_local ThreadContext context;

}  // namespace fanout::coro::detail
