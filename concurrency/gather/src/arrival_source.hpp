#pragma once

// What a blocking stream pulls its arrivals from: one call of either path.

#include <optional>

#include "fanout/gather/outcome.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

class ArrivalSource {
 public:
  virtual ~ArrivalSource() = default;
  // The next arrival, waiting for it; none once all have been pulled.
  virtual std::optional<Arrival> Next() = 0;
  // Ends the call now, as a stop request does.
  virtual void Stop() noexcept = 0;
};

}  // namespace internal
}  // namespace gather
}  // namespace fanout
