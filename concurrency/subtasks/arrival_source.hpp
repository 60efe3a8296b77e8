#pragma once

// What a blocking stream pulls its arrivals from: one call of either path.

#include <optional>

#include "fanout/subtasks/outcome.hpp"

namespace fanout::internal {

class ArrivalSource {
 public:
  virtual ~ArrivalSource() = default;
  // The next arrival, waiting for it; none once all have been pulled.
  virtual std::optional<Arrival> Next() = 0;
  // Ends the call now, as a stop request does.
  virtual void Stop() noexcept = 0;
};

}  // namespace fanout::internal
