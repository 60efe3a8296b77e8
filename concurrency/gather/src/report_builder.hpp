#pragma once

// What a gathering loop builds: the report of a call.

#include <cstddef>
#include <utility>
#include <variant>

#include "fanout/gather/outcome.hpp"
#include "fanout/value/value.hpp"
#include "indexed_outcome.hpp"

namespace fanout {
inline namespace gather {
namespace internal {

// What a gathering loop builds: the report, with room for every outcome
// made before the first worker starts. Nothing here allocates after that.
class ReportBuilder {
 public:
  using Item = std::variant<From<Value>, From<Failure>>;

  explicit ReportBuilder(std::size_t n) : report_{List::WithRoom(n), {}, {}, {}} {
    report_.errs.reserve(n);
    report_.out_from.reserve(n);
    report_.errs_from.reserve(n);
  }

  void Record(Arrival&& arrival) noexcept {
    if (arrival.succeeded()) {
      report_.out.Append(std::move(arrival.outcome.result));
      report_.out_from.push_back(arrival.index);
    } else {
      report_.errs.push_back(std::move(arrival.outcome.failure));
      report_.errs_from.push_back(arrival.index);
    }
  }

  void Record(Item&& item) noexcept {
    if (item.index() == 0) {
      auto& [index, result] = std::get<0>(item);
      report_.out.Append(std::move(result));
      report_.out_from.push_back(index);
    } else {
      auto& [index, failure] = std::get<1>(item);
      report_.errs.push_back(std::move(failure));
      report_.errs_from.push_back(index);
    }
  }

  void Ended(CallEnd why) noexcept { report_.ended = why; }
  Report Take() noexcept { return std::move(report_); }

 private:
  Report report_;
};

}  // namespace internal
}  // namespace gather
}  // namespace fanout
