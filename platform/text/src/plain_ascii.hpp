#pragma once

// Copying the runs of text that quoting leaves as they are (ASCII 0x20..0x7e
// but '"' and '\'), with the widest vectors the processor has, chosen when
// first used. Internal to the text library; its tests force each kernel.

#include <cstddef>

#include "fanout/text/export.hpp"

namespace fanout::text::detail {

// Copies the longest prefix of plain bytes of `from[0, length)` to `to` and
// returns its length. Writes only inside `to[0, length)`; `to` and `from`
// do not overlap.
using PlainAsciiCopier = std::size_t (*)(const unsigned char* from, std::size_t length, char* to) noexcept;

enum class PlainAsciiKernel {
  kBest,    // AVX2 where the processor has it, else SSE2, else byte by byte
  kScalar,  // byte by byte
  kSse2,
  kAvx2,
};

// The copier in use.
PlainAsciiCopier CurrentPlainAsciiCopier() noexcept;

// For tests and the fuzzer: makes `kernel` the one in use, process-wide;
// false (and nothing changes) when this build or this processor lacks it.
FANOUT_TEXT_EXPORT bool ForcePlainAsciiKernel(PlainAsciiKernel kernel) noexcept;

}  // namespace fanout::text::detail
