#pragma once

// Whether a call has gathered enough, by its options.

#include <cstddef>

#include "fanout/gather/outcome.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

// Whether a call has gathered enough: its policy, and stop_at_first_failure.
class PolicyCheck {
 public:
  explicit PolicyCheck(const CallOptions* options) noexcept
      : policy_(options != nullptr ? &options->policy : nullptr),
        first_failure_(options != nullptr && (options->stop_at_first_failure ||
                                              options->policy.kind() == GatherPolicy::Kind::kFirstFailure)) {}

  // Whether the call ends after `arrival`; throws what a predicate throws.
  bool EndsAfter(const Arrival& arrival) {
    if (policy_ == nullptr) return false;
    if (!arrival.succeeded() && first_failure_) {
      why_ = CallEnd::kFirstFailure;
      return true;
    }
    switch (policy_->kind()) {
      case GatherPolicy::Kind::kFirstSuccesses: return arrival.succeeded() && ++successes_ >= policy_->successes();
      case GatherPolicy::Kind::kUntil: return policy_->predicate()(arrival);
      case GatherPolicy::Kind::kAll:
      case GatherPolicy::Kind::kFirstFailure: break;
    }
    return false;
  }
  // Once EndsAfter has said so: why.
  CallEnd why() const noexcept { return why_; }

 private:
  const GatherPolicy* policy_;
  bool first_failure_;
  std::size_t successes_ = 0;
  CallEnd why_ = CallEnd::kPolicy;
};

}  // namespace internal
}  // namespace gather
}  // namespace fanout
