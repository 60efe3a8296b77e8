#pragma once

// Copying the runs of text that quoting leaves as they are, with the widest
// vectors the processor has, chosen when first used. Every kernel takes
// plain ASCII (0x20..0x7e but '"' and '\'); the vector kernels also take
// whole the printable multibyte sequences of the common blocks that are
// printable end to end (the Latin-1 supplement but U+00A0 and U+00AD,
// Cyrillic U+0400..U+04FF, and the CJK ideographs U+4E00..U+9FBF), and stop
// at anything else, which the caller quotes. Internal to the text library;
// its tests force each kernel.

#include <cstddef>

#include "fanout/text/export.hpp"

namespace fanout::text::detail {

// Copies the longest prefix of `from[0, length)` that the kernel takes (see
// above; it ends on a sequence boundary) to `to` and returns its length.
// `from` starts on a sequence boundary. Writes only inside `to[0, length)`;
// `to` and `from` do not overlap.
using PlainRunCopier = std::size_t (*)(const unsigned char* from, std::size_t length, char* to) noexcept;

enum class PlainRunKernel {
  kBest,    // AVX-512 (BW, VBMI2) where the processor has it, else AVX2, else
            // SSE2, else byte by byte
  kScalar,  // byte by byte, plain ASCII only
  kSse2,
  kAvx2,
  kAvx512,  // AVX2's plain runs, AVX-512's escaping and dense runs
};

// The copier in use.
PlainRunCopier CurrentPlainRunCopier() noexcept;

// The byte-by-byte copier, whatever is in use: for text too short for any
// vector, which then needs no look at the processor.
PlainRunCopier ScalarPlainRunCopier() noexcept;
// Text shorter than this is too short for any kernel's vectors.
inline constexpr std::size_t kShortestForVectors = 16;

// As a PlainRunCopier, but it also takes '"' and '\' (writing a backslash
// before each) instead of stopping at them, and control characters, DEL and
// every other valid UTF-8 sequence (writing what quoting writes for them)
// while what it wrote stays within twice what it took; a byte that is not
// UTF-8 ends it. Returns how much of `from` it took, and sets `written` to
// how many bytes that made, at most twice as many. It may write up to
// kEscapingSlack bytes past those: `to` must have room for 2 * length +
// kEscapingSlack.
using EscapingRunCopier = std::size_t (*)(const unsigned char* from, std::size_t length, char* to,
                                          std::size_t& written) noexcept;
inline constexpr std::size_t kEscapingSlack = 64;

// The one that goes with the copier in use, or nullptr when its kernel has
// none (AVX2 and AVX-512 have one): then '"' and '\' end a run.
EscapingRunCopier CurrentEscapingRunCopier() noexcept;

// Writes items of text dense with bytes that need escapes (binary data) as
// quoting writes them, every kind of item, from `from`, which starts on an
// item boundary. It stops a little before `length` (it reads sixteen bytes
// ahead within it) and after a stretch of text that needs no escape. Returns how much it took and sets
// `written`; it writes at most six bytes for each byte taken, and up to
// kDenseSlack past what it wrote: `to` must have room for 6 * length +
// kDenseSlack.
using DenseRunCopier = std::size_t (*)(const unsigned char* from, std::size_t length, char* to,
                                       std::size_t& written) noexcept;
inline constexpr std::size_t kDenseSlack = 64;

// The one that goes with the copier in use, or nullptr (only AVX-512 has
// one).
DenseRunCopier CurrentDenseRunCopier() noexcept;

// For tests and the fuzzer: makes `kernel` the one in use, process-wide;
// false (and nothing changes) when this build or this processor lacks it.
FANOUT_TEXT_EXPORT bool ForcePlainRunKernel(PlainRunKernel kernel) noexcept;

}  // namespace fanout::text::detail
