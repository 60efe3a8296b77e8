#pragma once

// What travels through a call's queues: an outcome with the position of
// the evaluator that produced it.

#include <cstddef>

namespace fanout {
inline namespace gather {
namespace internal {

// An outcome with the position of the evaluator that produced it.
template <typename T>
struct From {
  std::size_t index;
  T item;
};

}  // namespace internal
}  // namespace gather
}  // namespace fanout
