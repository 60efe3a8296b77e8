#pragma once

// Setting failing back-ends aside, as a group of back-ends: after
// `consecutive_failures` failures in a row a back-end is set aside for a
// while (base_set_aside, doubling with each time it is set aside again, up
// to most_set_aside); then one probe call is let through, and a success
// brings it back, a failure sets it aside again. Never more than
// `most_set_aside_fraction` of the group is set aside at once, rounded
// down: at 50 %, one of two or three, and never the only one.
//
//   HealthGroup group;                        // defaults: 5 failures, 30 s, 5 min, 50 %
//   const std::size_t east = group.Add("east");
//   switch (group.Admit(east)) {              // before each call
//     case Admission::kCall: case Admission::kProbe: ...call, then group.Record(east, ok, admission)...
//     case Admission::kSetAside: ...do not call...
//   }
//
// Lifecycle: back-ends are added, never removed; a group must outlive its
// users and its clock. Threading: any threads at once (a short lock).
// Failures: Add may throw std::bad_alloc; nothing else throws.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "fanout/health/clock.hpp"
#include "fanout/health/export.hpp"

namespace fanout::health {

struct HealthOptions {
  int consecutive_failures = 5;
  std::chrono::nanoseconds base_set_aside = std::chrono::seconds(30);
  std::chrono::nanoseconds most_set_aside = std::chrono::minutes(5);
  double most_set_aside_fraction = 0.5;
};

// What Admit says of one call to a back-end.
enum class Admission {
  kCall,      // healthy: call it
  kProbe,     // the one probe after a while set aside: call it, and Record
  kSetAside,  // set aside: do not call it
};

class FANOUT_HEALTH_EXPORT HealthGroup {
 public:
  explicit HealthGroup(HealthOptions options = {}, const Clock& clock = Clock::Steady());

  // A back-end of the group; its index, for the other calls.
  std::size_t Add(std::string name);

  Admission Admit(std::size_t backend) noexcept;
  // The outcome of a call that Admit let through, with what Admit said. A
  // call that ends with no verdict on the back-end (cancelled) records
  // nothing, but a probe must: Abandon it.
  void Record(std::size_t backend, bool succeeded, Admission admitted) noexcept;
  void Abandon(std::size_t backend, Admission admitted) noexcept;

  // How many back-ends the group has.
  std::size_t size() const noexcept;
  bool set_aside(std::size_t backend) const noexcept;
  // How many times it has been set aside since it was last healthy for
  // most_set_aside.
  int times_set_aside(std::size_t backend) const noexcept;
  const std::string& name(std::size_t backend) const noexcept;
  int consecutive_failures(std::size_t backend) const noexcept;

 private:
  enum class State { kHealthy, kSetAside, kProbing };
  struct Backend {
    std::string name;
    State state = State::kHealthy;
    int consecutive_failures = 0;
    int times_set_aside = 0;
    Clock::TimePoint until{};  // set aside until then
    Clock::TimePoint healthy_since{};
  };
  void MoveTo(Backend& backend, State to) noexcept;
  void SetAside(Backend& backend, Clock::TimePoint now) noexcept;

  HealthOptions options_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<Backend> backends_;     // stable addresses as the group grows
  std::size_t set_aside_count_ = 0;  // set aside or probing
};

}  // namespace fanout::health
