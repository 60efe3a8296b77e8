#include "fanout/health/health_group.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "fanout/tasks/detail/checks.hpp"

namespace fanout::health {

HealthGroup::HealthGroup(HealthOptions options, const Clock& clock) : options_(options), clock_(clock) {}

std::size_t HealthGroup::Add(std::string name) {
  std::lock_guard lock(mutex_);
  Backend& added = backends_.emplace_back();
  added.name = std::move(name);
  added.healthy_since = clock_.Now();
  return backends_.size() - 1;
}

// Healthy -> set aside -> probing -> healthy, or back to set aside; the
// checks stop a build that checks at any other move.
void HealthGroup::MoveTo(Backend& backend, State to) noexcept {
  const State from = backend.state;
  FANOUT_CHECK((from == State::kHealthy && to == State::kSetAside) ||
               (from == State::kSetAside && to == State::kProbing) ||
               (from == State::kProbing && (to == State::kHealthy || to == State::kSetAside)));
  if (from == State::kHealthy) ++set_aside_count_;
  if (to == State::kHealthy) --set_aside_count_;
  backend.state = to;
}

void HealthGroup::SetAside(Backend& backend, Clock::TimePoint now) noexcept {
  // A back-end healthy for a long while starts again from the base time.
  if (backend.state == State::kHealthy && now - backend.healthy_since >= options_.most_set_aside) {
    backend.times_set_aside = 0;
  }
  const int doublings = std::min(backend.times_set_aside, 30);
  const auto time = std::min(options_.base_set_aside * (std::int64_t{1} << doublings), options_.most_set_aside);
  ++backend.times_set_aside;
  backend.until = now + time;
  MoveTo(backend, State::kSetAside);
}

Admission HealthGroup::Admit(std::size_t backend_index) noexcept {
  std::lock_guard lock(mutex_);
  Backend& backend = backends_[backend_index];
  switch (backend.state) {
    case State::kHealthy: return Admission::kCall;
    case State::kProbing: return Admission::kSetAside;  // one probe at a time
    case State::kSetAside:
      if (clock_.Now() < backend.until) return Admission::kSetAside;
      MoveTo(backend, State::kProbing);
      return Admission::kProbe;
  }
  return Admission::kCall;
}

void HealthGroup::Record(std::size_t backend_index, bool succeeded, Admission admitted) noexcept {
  std::lock_guard lock(mutex_);
  Backend& backend = backends_[backend_index];
  const Clock::TimePoint now = clock_.Now();
  if (admitted == Admission::kProbe) {
    if (backend.state != State::kProbing) return;
    if (succeeded) {
      backend.consecutive_failures = 0;
      backend.healthy_since = now;
      MoveTo(backend, State::kHealthy);
    } else {
      SetAside(backend, now);
    }
    return;
  }
  // An ordinary call's outcome counts only while the back-end is healthy:
  // one that comes back late, after it was set aside, changes nothing.
  if (backend.state != State::kHealthy) return;
  if (succeeded) {
    backend.consecutive_failures = 0;
    return;
  }
  if (++backend.consecutive_failures < options_.consecutive_failures) return;
  // Set aside only while the group keeps enough back-ends.
  const auto most =
      static_cast<std::size_t>(std::floor(options_.most_set_aside_fraction * static_cast<double>(backends_.size())));
  if (set_aside_count_ + 1 > most) return;
  backend.consecutive_failures = 0;
  SetAside(backend, now);
}

void HealthGroup::Abandon(std::size_t backend_index, Admission admitted) noexcept {
  if (admitted != Admission::kProbe) return;
  std::lock_guard lock(mutex_);
  Backend& backend = backends_[backend_index];
  if (backend.state != State::kProbing) return;
  // No verdict: the next call probes again.
  backend.until = clock_.Now();
  MoveTo(backend, State::kSetAside);
}

std::size_t HealthGroup::size() const noexcept {
  std::lock_guard lock(mutex_);
  return backends_.size();
}

bool HealthGroup::set_aside(std::size_t backend) const noexcept {
  std::lock_guard lock(mutex_);
  return backends_[backend].state != State::kHealthy;
}

int HealthGroup::times_set_aside(std::size_t backend) const noexcept {
  std::lock_guard lock(mutex_);
  return backends_[backend].times_set_aside;
}

const std::string& HealthGroup::name(std::size_t backend) const noexcept {
  std::lock_guard lock(mutex_);
  return backends_[backend].name;
}

int HealthGroup::consecutive_failures(std::size_t backend) const noexcept {
  std::lock_guard lock(mutex_);
  return backends_[backend].consecutive_failures;
}

}  // namespace fanout::health
