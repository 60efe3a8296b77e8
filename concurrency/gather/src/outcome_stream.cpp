/*
 * Hands out a call's arrivals one at a time by forwarding to a source that the stream owns.
 */
#include "fanout/gather/outcome_stream.hpp"

#include <utility>

#include "arrival_source.hpp"

namespace fanout {
inline namespace gather {

OutcomeStream::OutcomeStream(std::unique_ptr<internal::ArrivalSource> source, std::size_t size) noexcept
    : source_(std::move(source)), size_(size) {}
// Defaulted here because unique_ptr needs the complete ArrivalSource to delete it.
OutcomeStream::OutcomeStream(OutcomeStream&&) noexcept = default;
OutcomeStream& OutcomeStream::operator=(OutcomeStream&&) noexcept = default;
OutcomeStream::~OutcomeStream() = default;

// A moved-from stream has no source and reads as finished.
std::optional<Arrival> OutcomeStream::Next() {
  if (source_ == nullptr) return std::nullopt;
  return source_->Next();
}

void OutcomeStream::Stop() noexcept {
  if (source_ != nullptr) source_->Stop();
}

}  // namespace gather
}  // namespace fanout
