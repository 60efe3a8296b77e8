#pragma once

// Decodes JSON text (RFC 8259, strictly) into a fanout::Value: an object
// becomes a map in document order (duplicate keys kept), an array a list
// whose room is its length, a string text, true and false booleans, null the
// absent value, and a number an int64 when it is an integer that fits, else
// a uint64 when it fits that, else an exact big number for any other
// integer, and a double otherwise.
//
// Lifecycle: Decode is a plain function, and a Decoder keeps its buffers for
// the next document; the value either returns shares nothing with the input
// or the decoder. A decoded document is one tree (see
// fanout/value/tree_builder.hpp): its values live in a few blocks, freed
// when the last copy of any value in it is gone. Threading: any number of threads may decode at once, each
// with its own Decoder.
// Failures: anything that is not one complete JSON text (invalid UTF-8, a
// lone surrogate in an escape, a number beyond the double range, leading
// zeros, trailing content, nesting deeper than the limit, a document larger
// than the size limit) comes back as a DecodeError with the byte offset where
// it was found, and no value; nothing is thrown for bad input. Only running
// out of memory throws (std::bad_alloc). Decoding keeps the levels of
// nesting it is in on the heap, not on the calling thread's stack.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fanout/json/export.hpp"
#include "fanout/value/value.hpp"

namespace fanout::json {

struct DecodeOptions {
  // The deepest nesting of arrays and objects accepted; the document itself
  // is level 0, so "[[1]]" nests 2 deep. At most kMaxDepthLimit.
  std::size_t max_depth = 1024;
  // The largest document accepted, in bytes.
  std::size_t max_bytes = std::size_t{64} << 20;
};

inline constexpr std::size_t kMaxDepthLimit = 10'000;

struct FANOUT_JSON_EXPORT DecodeError {
  std::size_t offset = 0;  // where the fault was found, in bytes from the start
  std::string reason;      // what it is, such as "leading zero in a number"

  // "invalid JSON at byte N: reason"
  std::string message() const;
};

struct Decoded {
  Value value;  // absent when there is an error (as it also is for "null")
  std::optional<DecodeError> error;

  bool ok() const noexcept { return !error; }
};

// Decodes one document after another, keeping its working buffers from one
// to the next, so that a stream of responses allocates little but the
// values: a copy of the largest document so far and simdjson's indexes of it
// (reserved at about fourteen bytes per byte of it, of which a document
// touches what it uses; a document the fast path does not take, such as one
// with a fault, reserves about six more for the walk that finds the fault).
// Use one per thread: a Decoder is not to be used by two threads at once.
// Moving it moves its buffers; destroying it frees them.
class FANOUT_JSON_EXPORT Decoder {
 public:
  // std::invalid_argument when options.max_depth is above kMaxDepthLimit.
  explicit Decoder(DecodeOptions options = {});
  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;
  ~Decoder();

  Decoded Decode(std::string_view json);

 private:
  struct State;
  DecodeOptions options_;
  std::unique_ptr<State> state_;
};

// Decodes one document with buffers of its own, freed before it returns.
// std::invalid_argument when options.max_depth is above kMaxDepthLimit.
FANOUT_JSON_EXPORT Decoded Decode(std::string_view json, const DecodeOptions& options = {});

}  // namespace fanout::json
