#pragma once

// Whether a call's options ask for anything a call without options does
// not do.

#include "fanout/gather/outcome.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

// True for options with which the call cannot end early and keeps no time
// (such as CallOptions{}): the call may then run as one without options.
inline bool AsksNothing(const CallOptions& options) noexcept {
  return !options.deadline && !options.stop.stop_possible() && !options.stop_at_first_failure &&
         options.max_concurrent == 0 && !options.policy.may_end_early() && !options.timings;
}

}  // namespace internal
}  // namespace gather
}  // namespace fanout
