#include "plain_run.hpp"

#include "byte_escape.hpp"
#include "printable.hpp"
#include "sequence_escape.hpp"
#include "utf8_sequence.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define FANOUT_TEXT_X86 1
#endif

namespace fanout::text::detail {
namespace {

constexpr bool IsPlain(unsigned char c) noexcept {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

std::size_t CopyScalar(const unsigned char* from, std::size_t length, char* to) noexcept {
  std::size_t i = 0;
  while (i < length && IsPlain(from[i])) {
    to[i] = static_cast<char>(from[i]);
    ++i;
  }
  return i;
}

#if defined(FANOUT_TEXT_X86)

// Each vector is stored whole before it is checked: the bytes past the
// first special one are written too, and then overwritten by whatever the
// caller writes next.

// The classes of byte that the printable multibyte sequences taken whole
// are made of, each a range of byte values; a block gives one bit per byte
// (bit i for byte i) for each class.
enum ByteClass : int {
  kContinuation,  // 0x80..0xbf
  kC2,            // leads U+0080..U+00BF
  kA1ToAc,        // after 0xc2: U+00A1..U+00AC
  kAeToBf,        // after 0xc2: U+00AE..U+00BF
  kC3,            // leads U+00C0..U+00FF: every one printable
  kD0ToD3,        // lead U+0400..U+04FF: every one printable
  kE4,            // leads U+4000..U+4FFF
  kB8ToBf,        // after 0xe4: U+4E00..U+4FFF
  kE5ToE8,        // lead U+5000..U+8FFF: every one printable
  kE9,            // leads U+9000..U+9FFF
  k80ToBe,        // after 0xe9: U+9000..U+9FBF
  kClassCount,
};
constexpr unsigned char kClassRanges[kClassCount][2] = {
    {0x80, 0xbf}, {0xc2, 0xc2}, {0xa1, 0xac}, {0xae, 0xbf}, {0xc3, 0xc3}, {0xd0, 0xd3},
    {0xe4, 0xe4}, {0xb8, 0xbf}, {0xe5, 0xe8}, {0xe9, 0xe9}, {0x80, 0xbe},
};
// A bit per byte of a block, for each class: 32 bits for AVX2's blocks, 64
// for AVX-512's.
template <typename Mask>
using ClassMasksOf = std::array<Mask, kClassCount>;
using ClassMasks = ClassMasksOf<std::uint32_t>;

// Of a block that starts on a sequence boundary: the bytes of the
// sequences taken whole that end inside it. A lead byte counts only with
// its continuation bytes, and a continuation byte only after its lead.
template <typename Mask>
constexpr Mask WholeSequences(const ClassMasksOf<Mask>& c) noexcept {
  const Mask second_of_two =
      (((c[kC3] | c[kD0ToD3]) << 1) & c[kContinuation]) | ((c[kC2] << 1) & (c[kA1ToAc] | c[kAeToBf]));
  const Mask second_of_three =
      ((c[kE5ToE8] << 1) & c[kContinuation]) | ((c[kE4] << 1) & c[kB8ToBf]) | ((c[kE9] << 1) & c[k80ToBe]);
  const Mask third = (second_of_three << 1) & c[kContinuation];
  return second_of_two | second_of_two >> 1 | third | third >> 1 | third >> 2;
}

// The classes of lead byte above.
constexpr ByteClass kLeadClasses[] = {kC2, kC3, kD0ToD3, kE4, kE5ToE8, kE9};

// For each byte value, whether it can lead a sequence taken whole.
constexpr auto kMayLeadWholeSequence = [] {
  std::array<bool, 256> table{};
  for (const ByteClass lead : kLeadClasses) {
    for (unsigned c = kClassRanges[lead][0]; c <= kClassRanges[lead][1]; ++c) table[c] = true;
  }
  return table;
}();

// A run of the vector kernels that stops this close to the end of a block
// may stop at a sequence the block cuts: it goes on from there.
constexpr std::size_t kLongestCut = 2;

__attribute__((target("sse2"))) inline __m128i InRangeSse2(__m128i bytes, unsigned char low,
                                                           unsigned char high) noexcept {
  const __m128i clamped =
      _mm_min_epu8(_mm_max_epu8(bytes, _mm_set1_epi8(static_cast<char>(low))), _mm_set1_epi8(static_cast<char>(high)));
  return _mm_cmpeq_epi8(clamped, bytes);
}

__attribute__((target("sse2"))) inline std::uint32_t MaskSse2(__m128i bits) noexcept {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(bits));
}

__attribute__((target("sse2"))) inline std::uint32_t WholeSequencesSse2(__m128i bytes) noexcept {
  ClassMasks masks{};
  for (int k = 0; k < kClassCount; ++k) masks[k] = MaskSse2(InRangeSse2(bytes, kClassRanges[k][0], kClassRanges[k][1]));
  return WholeSequences(masks);
}

__attribute__((target("sse2"))) std::size_t CopySse2(const unsigned char* from, std::size_t length, char* to) noexcept {
  const __m128i above_controls = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  constexpr std::uint32_t kAll = 0xffff;
  std::size_t i = 0;
  while (length - i >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), bytes);
    // Signed compare: bytes from 0x80 up are negative and fail it too.
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, del),
                                         _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    std::uint32_t taken = MaskSse2(_mm_andnot_si128(special, _mm_cmpgt_epi8(bytes, above_controls)));
    if (taken != kAll) {
      // Past plain bytes, a byte that leads no sequence taken whole ends the
      // run: no need to look for sequences.
      const auto plain = static_cast<std::size_t>(__builtin_ctz(~taken));
      if (!kMayLeadWholeSequence[from[i + plain]]) return i + plain;
      taken |= WholeSequencesSse2(bytes);
    }
    if (taken == kAll) {
      i += 16;
      continue;
    }
    const auto run = static_cast<std::size_t>(__builtin_ctz(~taken));
    i += run;
    if (run < 16 - kLongestCut) return i;
  }
  return i + CopyScalar(from + i, length - i, to + i);
}

// One bit per byte of `bytes`: set for a plain one.
__attribute__((target("avx2"))) inline unsigned PlainMask(__m256i bytes) noexcept {
  const __m256i above_controls = _mm256_set1_epi8(0x1f);
  const __m256i del = _mm256_set1_epi8(0x7f);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i special =
      _mm256_or_si256(_mm256_cmpeq_epi8(bytes, del),
                      _mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, backslash)));
  const __m256i plain = _mm256_andnot_si256(special, _mm256_cmpgt_epi8(bytes, above_controls));
  return static_cast<unsigned>(_mm256_movemask_epi8(plain));
}

__attribute__((target("avx2"))) inline __m256i InRangeAvx2(__m256i bytes, unsigned char low,
                                                           unsigned char high) noexcept {
  const __m256i clamped = _mm256_min_epu8(_mm256_max_epu8(bytes, _mm256_set1_epi8(static_cast<char>(low))),
                                          _mm256_set1_epi8(static_cast<char>(high)));
  return _mm256_cmpeq_epi8(clamped, bytes);
}

__attribute__((target("avx2"))) inline std::uint32_t MaskAvx2(__m256i bits) noexcept {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(bits));
}

__attribute__((target("avx2"))) inline std::uint32_t WholeSequencesAvx2(__m256i bytes) noexcept {
  ClassMasks masks{};
  for (int k = 0; k < kClassCount; ++k) masks[k] = MaskAvx2(InRangeAvx2(bytes, kClassRanges[k][0], kClassRanges[k][1]));
  return WholeSequences(masks);
}

__attribute__((target("avx2"))) std::size_t CopyAvx2(const unsigned char* from, std::size_t length, char* to) noexcept {
  constexpr std::uint32_t kAll = 0xffffffffu;
  std::size_t i = 0;
  while (length - i >= 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), bytes);
    std::uint32_t taken = PlainMask(bytes);
    if (taken != kAll) {
      const auto plain = static_cast<std::size_t>(__builtin_ctz(~taken));
      if (!kMayLeadWholeSequence[from[i + plain]]) return i + plain;  // as in CopySse2
      taken |= WholeSequencesAvx2(bytes);
    }
    if (taken == kAll) {
      i += 32;
      continue;
    }
    const auto run = static_cast<std::size_t>(__builtin_ctz(~taken));
    i += run;
    if (run < 32 - kLongestCut) return i;
  }
  return i + CopySse2(from + i, length - i, to + i);
}

// Escaping '"' and '\' eight bytes at a time: for each set of bytes to
// escape (a bit per byte), the shuffle that spreads the eight bytes out to
// leave a place before each, and where the backslashes go.
struct SpreadTable {
  alignas(16) unsigned char shuffle[256][16];
  alignas(16) unsigned char backslash[256][16];
};

constexpr SpreadTable MakeSpreadTable() {
  SpreadTable table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned out = 0;
    for (unsigned j = 0; j < 8; ++j) {
      if (mask & (1u << j)) {
        table.shuffle[mask][out] = static_cast<unsigned char>(j);
        table.backslash[mask][out] = 0xff;
        ++out;
      }
      table.shuffle[mask][out] = static_cast<unsigned char>(j);
      ++out;
    }
    for (; out < 16; ++out) table.shuffle[mask][out] = 0x80;  // zero
  }
  return table;
}
constexpr SpreadTable kSpread = MakeSpreadTable();

// One bit per byte of `bytes`: set for '"' and '\'.
__attribute__((target("avx2"))) inline std::uint32_t EscapeMask(__m256i bytes) noexcept {
  const __m256i escaped = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
                                          _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(escaped));
}

// Writes the first `count` bytes of `from` (at most 32, all taken), with a
// backslash before those `escape` marks; returns the end of what it wrote.
// It may write up to 32 bytes past that.
//
// One group of `count` (at most 8) bytes with a backslash before those
// `bits` marks; writes 16 bytes, and returns the end of what it meant to.
__attribute__((target("avx2,popcnt"))) inline char* WriteEscapedGroup(const unsigned char* from, std::size_t count,
                                                                      unsigned bits, char* out) noexcept {
  const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
  const __m128i spread =
      _mm_shuffle_epi8(eight, _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.shuffle[bits])));
  const __m128i written = _mm_blendv_epi8(spread, _mm_set1_epi8('\\'),
                                          _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.backslash[bits])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), written);
  return out + count + static_cast<std::size_t>(__builtin_popcount(bits));
}

// A whole block of 32 goes through its four groups without a branch each:
// with escapes spread through the text, whether a group holds one is a coin
// toss the branch predictor loses. The table's entry for no escape copies
// the eight bytes as they are.
__attribute__((target("avx2,popcnt"))) inline char* WriteEscapedBlock(const unsigned char* from, std::uint32_t escape,
                                                                      char* out) noexcept {
  for (std::size_t group = 0; group < 4; ++group) {
    out = WriteEscapedGroup(from + group * 8, 8, (escape >> (group * 8)) & 0xff, out);
  }
  return out;
}

__attribute__((target("avx2,popcnt"))) inline char* WriteEscaped(const unsigned char* from, std::size_t count,
                                                                 std::uint32_t escape, char* out) noexcept {
  if (escape == 0) {
    // The caller loaded 32 bytes from `from`, so they may be read again.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
    return out + count;
  }
  if (count == 32) return WriteEscapedBlock(from, escape, out);
  for (std::size_t group = 0; group * 8 < count; ++group) {
    const std::size_t in_group = count - group * 8 < 8 ? count - group * 8 : 8;
    auto bits = static_cast<unsigned>((escape >> (group * 8)) & 0xff);
    if (in_group < 8) bits &= (1u << in_group) - 1;
    if (bits == 0) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + group * 8)));
      out += in_group;
      continue;
    }
    out = WriteEscapedGroup(from + group * 8, in_group, bits, out);
  }
  return out;
}

// At `from[i]`, where a run stopped: a control character, DEL or a valid
// multibyte sequence the run does not take whole (an emoji, a script other
// than the common blocks) is written as quoting writes it, as it is or as
// its escape, and passed, instead of ending the run, as long as the output
// stays within twice what has been taken; true then. Text with such items
// here and there (tabs, newlines, emoji, Greek) stays in the kernel; a byte
// that is not UTF-8, or a sequence that `length` may cut, ends the run.
inline bool TakeItem(const unsigned char* from, std::size_t length, std::size_t& i, const char* to,
                     char*& out) noexcept {
  const unsigned char c = from[i];
  const auto taken_so_far = static_cast<std::size_t>(out - to);
  if (c < 0x20 || c == 0x7f) {
    const ByteEscape& escape = kByteEscapes[c];
    if (taken_so_far + escape.length > 2 * (i + 1)) return false;
    std::memcpy(out, escape.text, sizeof escape.text);  // padded: within the slack
    out += escape.length;
    ++i;
    return true;
  }
  if (c < 0xc2 || c > 0xf4 || length - i < 4) return false;
  char32_t code_point = 0;
  const int sequence = DecodeMultiByte(from + i, from + length, code_point);
  if (sequence == 0) return false;
  const auto taken = static_cast<std::size_t>(sequence);
  if (taken_so_far + QuotedSequenceLength(code_point, sequence) > 2 * (i + taken)) return false;
  out = WriteSequence(out, from + i, sequence, code_point, /*four_readable=*/true);  // four bytes are left
  i += taken;
  return true;
}

__attribute__((target("avx2,popcnt"))) std::size_t CopyEscapingAvx2(const unsigned char* from, std::size_t length,
                                                                    char* to, std::size_t& written) noexcept {
  constexpr std::uint32_t kAll = 0xffffffffu;
  std::size_t i = 0;
  char* out = to;
  // Whether to look at four blocks at once: at first, and again after a
  // block of plain bytes and escapes only, so that text with other bytes
  // all through it does not pay for the look.
  bool four_at_once = true;
  while (length - i >= 32) {
    // Four blocks at once while all four are plain or escapes: one branch
    // on whether any escape is there at all, which text without quotes
    // always takes and text with them seldom does, so that neither pays
    // for mispredicted branches.
    while (four_at_once && length - i >= 128) {
      const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 32));
      const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 64));
      const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 96));
      const std::uint32_t e0 = EscapeMask(b0), e1 = EscapeMask(b1), e2 = EscapeMask(b2), e3 = EscapeMask(b3);
      if (((PlainMask(b0) | e0) & (PlainMask(b1) | e1) & (PlainMask(b2) | e2) & (PlainMask(b3) | e3)) != kAll) {
        four_at_once = false;
        break;
      }
      if ((e0 | e1 | e2 | e3) == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), b0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), b2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 96), b3);
        out += 128;
      } else {
        out = WriteEscapedBlock(from + i, e0, out);
        out = WriteEscapedBlock(from + i + 32, e1, out);
        out = WriteEscapedBlock(from + i + 64, e2, out);
        out = WriteEscapedBlock(from + i + 96, e3, out);
      }
      i += 128;
    }
    if (length - i < 32) break;
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const std::uint32_t escape = EscapeMask(bytes);
    std::uint32_t taken = PlainMask(bytes) | escape;
    four_at_once = taken == kAll;
    // The bytes of a multibyte sequence are none of '"' and '\'.
    if (taken != kAll && _mm256_movemask_epi8(bytes) != 0) taken |= WholeSequencesAvx2(bytes);
    if (taken == kAll) {
      out = WriteEscaped(from + i, 32, escape, out);
      i += 32;
      continue;
    }
    // Runs and the items between them, as long as they are in this block:
    // its masks still hold from any item boundary in it, so an item costs
    // no new look at the bytes after it.
    const std::size_t base = i;
    for (;;) {
      if (length - i < 32) break;  // the writer reads 32 bytes from `i`
      const std::size_t offset = i - base;
      // Counted in 64 bits: the bytes past the block count as not taken.
      const auto run = static_cast<std::size_t>(__builtin_ctzll(~std::uint64_t{taken >> offset}));
      const std::size_t left = 32 - offset;
      out = WriteEscaped(from + i, run, escape >> offset, out);
      i += run;
      // A run that ends near the block's end may end at a sequence the block
      // cuts: the next block looks again.
      if (run + kLongestCut >= left) break;
      if (!TakeItem(from, length, i, to, out)) {
        written = static_cast<std::size_t>(out - to);
        return i;
      }
      if (i - base >= 32) break;
    }
  }
  // The last few bytes one at a time: plain ASCII, '"' and '\'.
  for (; i < length; ++i) {
    const unsigned char c = from[i];
    if (c == '"' || c == '\\') {
      *out++ = '\\';
    } else if (!IsPlain(c)) {
      break;
    }
    *out++ = static_cast<char>(c);
  }
  written = static_cast<std::size_t>(out - to);
  return i;
}

// The AVX-512 kernels (BW for byte masks, VBMI for byte permutes, VBMI2 for
// expanding and compressing bytes, BMI1 for counting zeros that may be all,
// BMI2 for bit deposits). Escaping runs:
// 64 bytes a block, and '"' and '\' escaped by expanding
// each half block into a vector of up to 64 bytes with a backslash before
// each of them, without a table or a branch per group.
#define FANOUT_TEXT_AVX512_TARGET "avx2,popcnt,bmi,bmi2,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2"

// One bit per byte of `bytes`: set for a plain one, and for '"' and '\'.
struct BlockMasks {
  std::uint64_t plain;
  std::uint64_t escape;
};

__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) inline BlockMasks MasksAvx512(__m512i bytes) noexcept {
  const std::uint64_t escape =
      _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"')) | _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
  // Signed compare: bytes from 0x80 up are negative and fail it too.
  const std::uint64_t printable =
      _mm512_cmpgt_epi8_mask(bytes, _mm512_set1_epi8(0x1f)) & ~_mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(0x7f));
  return {printable & ~escape, escape};
}

__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) inline std::uint64_t WholeSequencesAvx512(__m512i bytes) noexcept {
  ClassMasksOf<std::uint64_t> masks{};
  for (int k = 0; k < kClassCount; ++k) {
    const std::uint64_t at_least =
        _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(kClassRanges[k][0])));
    masks[k] = _mm512_mask_cmple_epu8_mask(at_least, bytes, _mm512_set1_epi8(static_cast<char>(kClassRanges[k][1])));
  }
  return WholeSequences(masks);
}

// `block` moved down by `offset` (1 to 63) bytes; what comes in at the top
// is of no use.
__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) inline __m512i ShiftDownAvx512(__m512i block,
                                                                                  std::size_t offset) noexcept {
  const __m512i from_byte = _mm512_add_epi8(
      _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40,
                      39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                      15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
      _mm512_set1_epi8(static_cast<char>(offset)));
  // Indices wrap within the block. (The unmasked form trips g++ 12.)
  return _mm512_maskz_permutexvar_epi8(~std::uint64_t{0}, from_byte, block);
}

// Writes the first `count` (at most 32) of the bytes at the bottom of
// `half`, with a backslash before those `escape` marks, and returns the end
// of what it meant to write; it writes 64 bytes. Where each byte goes: the
// output has, for byte j, a backslash slot when it is escaped and then the
// byte; laying those slots out two bits per byte (backslash, byte) and
// keeping the ones that are there gives the expansion's mask, a bit per
// output byte.
__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) inline char* WriteEscapedHalf(__m512i half, std::size_t count,
                                                                                 std::uint32_t escape,
                                                                                 char* out) noexcept {
  constexpr std::uint64_t kByteSlots = 0xaaaaaaaaaaaaaaaaull;
  const std::uint64_t slots = kByteSlots | _pdep_u64(escape, 0x5555555555555555ull);
  const std::uint64_t bytes_at = _pext_u64(kByteSlots, slots);
  _mm512_storeu_si512(out, _mm512_mask_expand_epi8(_mm512_set1_epi8('\\'), bytes_at, half));
  return out + count + static_cast<std::size_t>(__builtin_popcount(escape));
}

// The first `count` (at most 64) bytes of `block`, as above, each half
// expanded whether it holds an escape or not: where escapes are common,
// which halves hold one is a coin toss that a branch would lose. Every byte
// written comes from the block in hand, never loaded again.
__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) inline char* ExpandEscaped64(__m512i block, std::size_t count,
                                                                                std::uint64_t escape,
                                                                                char* out) noexcept {
  if (count < 64) escape &= (std::uint64_t{1} << count) - 1;
  out = WriteEscapedHalf(block, count < 32 ? count : 32, static_cast<std::uint32_t>(escape), out);
  if (count > 32) {
    // The high half in the low one: the expansion takes only the bytes it
    // needs from the bottom.
    const __m512i high = _mm512_maskz_shuffle_i64x2(0xff, block, block, 0xee);  // (the unmasked form trips g++ 12)
    out = WriteEscapedHalf(high, count - 32, static_cast<std::uint32_t>(escape >> 32), out);
  }
  return out;
}

// As ExpandEscaped64, but a block without an escape is stored as it is:
// for blocks met one at a time, in text whose escapes are rare (a block of
// other text between runs of ASCII seldom holds one), where expanding costs
// more than the branch.
__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) inline char* WriteEscaped64(__m512i block, std::size_t count,
                                                                               std::uint64_t escape,
                                                                               char* out) noexcept {
  if (count < 64) escape &= (std::uint64_t{1} << count) - 1;
  if (escape != 0) return ExpandEscaped64(block, count, escape, out);
  _mm512_storeu_si512(out, block);
  return out + count;
}

__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) std::size_t CopyEscapingAvx512(const unsigned char* from,
                                                                                  std::size_t length, char* to,
                                                                                  std::size_t& written) noexcept {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  constexpr std::size_t kBlock = 64;
  constexpr std::size_t kLongestCut64 = kLongestCut;
  std::size_t i = 0;
  char* out = to;
  // As in the AVX2 kernel: whether to look at four blocks at once, at first
  // and again after a block of plain bytes and escapes only.
  bool four_at_once = true;
  while (length - i >= kBlock) {
    // Four blocks at once while all four are plain or escapes: one branch
    // on whether any escape is there at all, which text without quotes
    // always takes and text with them seldom does.
    while (four_at_once && length - i >= 4 * kBlock) {
      const __m512i b0 = _mm512_loadu_si512(from + i);
      const __m512i b1 = _mm512_loadu_si512(from + i + kBlock);
      const __m512i b2 = _mm512_loadu_si512(from + i + 2 * kBlock);
      const __m512i b3 = _mm512_loadu_si512(from + i + 3 * kBlock);
      const BlockMasks m0 = MasksAvx512(b0), m1 = MasksAvx512(b1), m2 = MasksAvx512(b2), m3 = MasksAvx512(b3);
      if (((m0.plain | m0.escape) & (m1.plain | m1.escape) & (m2.plain | m2.escape) & (m3.plain | m3.escape)) != kAll) {
        four_at_once = false;
        break;
      }
      if ((m0.escape | m1.escape | m2.escape | m3.escape) == 0) {
        _mm512_storeu_si512(out, b0);
        _mm512_storeu_si512(out + kBlock, b1);
        _mm512_storeu_si512(out + 2 * kBlock, b2);
        _mm512_storeu_si512(out + 3 * kBlock, b3);
        out += 4 * kBlock;
      } else {
        out = ExpandEscaped64(b0, kBlock, m0.escape, out);
        out = ExpandEscaped64(b1, kBlock, m1.escape, out);
        out = ExpandEscaped64(b2, kBlock, m2.escape, out);
        out = ExpandEscaped64(b3, kBlock, m3.escape, out);
      }
      i += 4 * kBlock;
    }
    if (length - i < kBlock) break;
    const __m512i block = _mm512_loadu_si512(from + i);
    const BlockMasks masks = MasksAvx512(block);
    std::uint64_t taken = masks.plain | masks.escape;
    four_at_once = taken == kAll;
    if (taken == kAll) {
      out = WriteEscaped64(block, kBlock, masks.escape, out);
      i += kBlock;
      continue;
    }
    // The bytes of a multibyte sequence are none of '"' and '\'.
    if (_mm512_movepi8_mask(block) != 0) taken |= WholeSequencesAvx512(block);
    // Runs and the items between them, as long as they are in this block:
    // its masks still hold from any item boundary in it, so an item costs
    // no new look at the bytes after it.
    const std::size_t base = i;
    for (;;) {
      const std::size_t offset = i - base;
      // The bytes past the block count as not taken; from the block's start
      // all may be, and the count is then 64.
      const auto run = static_cast<std::size_t>(_tzcnt_u64(~(taken >> offset)));
      const std::size_t left = kBlock - offset;
      // The bytes from `i`: the block itself at its start, then loaded again
      // while the input goes on that far, else moved down within the block.
      const __m512i bytes = offset == 0            ? block
                            : length - i >= kBlock ? _mm512_loadu_si512(from + i)
                                                   : ShiftDownAvx512(block, offset);
      out = WriteEscaped64(bytes, run, masks.escape >> offset, out);
      i += run;
      // A run that ends near the block's end may end at a sequence the block
      // cuts: the next block looks again.
      if (run + kLongestCut64 >= left) break;
      if (!TakeItem(from, length, i, to, out)) {
        written = static_cast<std::size_t>(out - to);
        return i;
      }
      if (i - base >= kBlock) break;
    }
  }
  // The last block's worth with the AVX2 kernel, which stays within twice
  // what it takes, as this one has.
  std::size_t tail_written = 0;
  const std::size_t tail = CopyEscapingAvx2(from + i, length - i, out, tail_written);
  written = static_cast<std::size_t>(out - to) + tail_written;
  return i + tail;
}

// Text dense with bytes that need escapes (binary data): the dense kernel
// and what it uses.

// At `from[i]`, an item the dense kernel's lanes do not take (a valid
// sequence of three or four bytes, a two-byte one that is not printable,
// DEL), as quoting writes it; `i` passes it. At least four bytes are left
// after `i`.
inline char* WriteLongerItem(const unsigned char* from, std::size_t& i, char* out) noexcept {
  char32_t code_point = 0;
  const int length = DecodeMultiByte(from + i, from + i + 4, code_point);
  if (length == 0) {
    const ByteEscape& escape = kByteEscapes[from[i]];
    std::memcpy(out, escape.text, sizeof escape.text);
    ++i;
    return out + escape.length;
  }
  out = WriteSequence(out, from + i, length, code_point, /*four_readable=*/true);
  i += static_cast<std::size_t>(length);
  return out;
}

// Whether a two-byte sequence is printable, for a byte lookup: for lead
// byte 0xc2 + r and continuation byte 0x80 + s, bit s & 7 of byte
// 8 * r + (s >> 3) (the last 16 bytes, for no lead, are unused).
constexpr auto kPrintableAfterLead = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned lead = 0xc2; lead <= 0xdf; ++lead) {
    for (unsigned s = 0; s < 64; ++s) {
      if (InPrintableTable(static_cast<char32_t>((lead & 0x1f) << 6 | s))) {
        table[8 * (lead - 0xc2) + (s >> 3)] |= static_cast<unsigned char>(1u << (s & 7));
      }
    }
  }
  return table;
}();

// For the second byte of a lane's escape, by the byte (its low seven bits):
// the letter of \a \b \t \n \v \f \r, '"' and '\\' themselves, else 'x'.
constexpr auto kSecondOfEscape = [] {
  std::array<unsigned char, 128> table{};
  for (unsigned c = 0; c < 128; ++c) {
    const ByteEscape& escape = kByteEscapes[c];
    table[c] = escape.length == 2 ? static_cast<unsigned char>(escape.text[1]) : 'x';
  }
  return table;
}();

// A bit per byte of `bytes`: whether it lies in [low, high].
__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) inline std::uint64_t BytesInRange(__m512i bytes, unsigned char low,
                                                                                     unsigned char high) noexcept {
  return _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(low))), bytes,
                                     _mm512_set1_epi8(static_cast<char>(high)));
}

__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) inline std::uint64_t ByteEquals(__m512i bytes,
                                                                                   unsigned char value) noexcept {
  return _mm512_cmpeq_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(value)));
}

// Sixteen bytes a group, each byte's output in a four-byte lane of its own
// (its escape: as it is, a backslash and a letter, or \xHH; a printable
// two-byte sequence: its two bytes in the lead's lane, the next lane
// empty), made for all sixteen at once by byte shuffles and packed into the
// output by one byte compression. Bit k of every mask below is byte k. An
// item the lanes do not take ends a group and is taken on its own
// (WriteLongerItem); the kernel stops after a group that needs no escape.
__attribute__((target(FANOUT_TEXT_AVX512_TARGET))) std::size_t CopyDenseAvx512(const unsigned char* from,
                                                                               std::size_t length, char* to,
                                                                               std::size_t& written) noexcept {
  const auto* printable_bytes = reinterpret_cast<const __m512i*>(kPrintableAfterLead.data());
  const __m512i printable0 = _mm512_loadu_si512(printable_bytes), printable1 = _mm512_loadu_si512(printable_bytes + 1);
  const __m512i printable2 = _mm512_loadu_si512(printable_bytes + 2),
                printable3 = _mm512_loadu_si512(printable_bytes + 3);
  const auto* second_bytes = reinterpret_cast<const __m512i*>(kSecondOfEscape.data());
  const __m512i second0 = _mm512_loadu_si512(second_bytes), second1 = _mm512_loadu_si512(second_bytes + 1);
  // Tables for byte shuffles, the same sixteen bytes in each 128-bit lane.
  alignas(64) static constexpr auto kHexDigits16 = [] {
    std::array<unsigned char, 64> digits{};
    for (std::size_t j = 0; j < 64; ++j) digits[j] = static_cast<unsigned char>(kHexDigits[j % 16]);
    return digits;
  }();
  alignas(64) static constexpr auto kBitOf = [] {
    std::array<unsigned char, 64> bits{};
    for (std::size_t j = 0; j < 64; ++j) bits[j] = static_cast<unsigned char>(1u << (j % 8));
    return bits;
  }();
  const __m512i hex_digits = _mm512_load_si512(kHexDigits16.data());
  const __m512i bit_of = _mm512_load_si512(kBitOf.data());
  // Byte j of a lane vector comes from byte j / 4 of the group (and of the
  // group moved on by one, for a sequence's second byte).
  alignas(64) static constexpr auto kSpread = [] {
    std::array<unsigned char, 64> spread{};
    for (std::size_t j = 0; j < 64; ++j) spread[j] = static_cast<unsigned char>(j / 4);
    return spread;
  }();
  const __m512i spread = _mm512_load_si512(kSpread.data());
  const __m512i spread_next = _mm512_add_epi8(spread, _mm512_set1_epi8(1));
  constexpr std::uint64_t kSlot0 = 0x1111111111111111ull;
  constexpr std::uint64_t kSlot1 = kSlot0 << 1, kSlot2 = kSlot0 << 2, kSlot3 = kSlot0 << 3;
  std::size_t i = 0;
  char* out = to;
  std::uint64_t carried = 0;  // the first byte is a sequence's second
  // Sixty-four bytes loaded (only the first twenty matter: a sequence may
  // run past the sixteen), and each one's next: one more must be there.
  while (length - i >= 65) {
    const __m512i bytes = _mm512_loadu_si512(from + i);
    const __m512i next = _mm512_loadu_si512(from + i + 1);
    const std::uint64_t continuation = BytesInRange(bytes, 0x80, 0xbf);
    const std::uint64_t continued = continuation >> 1;
    const std::uint64_t two_byte = BytesInRange(bytes, 0xc2, 0xdf) & continued & 0xffff;
    // Valid three- and four-byte sequences (the second byte's range is
    // narrower after E0, ED, F0 and F4); a lead byte that starts none
    // stands for itself, in its lane.
    const std::uint64_t continued_twice = continued & continuation >> 2;
    const std::uint64_t three_byte = BytesInRange(bytes, 0xe0, 0xef) & continued_twice &
                                     ~(ByteEquals(bytes, 0xe0) & ~(BytesInRange(bytes, 0xa0, 0xbf) >> 1)) &
                                     ~(ByteEquals(bytes, 0xed) & ~(BytesInRange(bytes, 0x80, 0x9f) >> 1));
    const std::uint64_t four_byte = BytesInRange(bytes, 0xf0, 0xf4) & continued_twice & continuation >> 3 &
                                    ~(ByteEquals(bytes, 0xf0) & ~(BytesInRange(bytes, 0x90, 0xbf) >> 1)) &
                                    ~(ByteEquals(bytes, 0xf4) & ~(BytesInRange(bytes, 0x80, 0x8f) >> 1));
    // Whether each two-byte sequence is printable: byte 8 * (lead - 0xc2) +
    // (second >> 3) of the table, bit second & 7.
    const __m512i index = _mm512_or_si512(
        _mm512_and_si512(_mm512_slli_epi16(_mm512_sub_epi8(bytes, _mm512_set1_epi8(static_cast<char>(0xc2))), 3),
                         _mm512_set1_epi8(static_cast<char>(0xf8))),
        _mm512_and_si512(_mm512_srli_epi16(next, 3), _mm512_set1_epi8(7)));
    const __m512i low_half = _mm512_permutex2var_epi8(printable0, index, printable1);
    const __m512i high_half = _mm512_permutex2var_epi8(printable2, index, printable3);
    const __m512i row_byte = _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low_half, high_half);
    const std::uint64_t printable =
        _mm512_test_epi8_mask(row_byte, _mm512_shuffle_epi8(bit_of, _mm512_and_si512(next, _mm512_set1_epi8(7))));
    const std::uint64_t stops = (three_byte | four_byte | (two_byte & ~printable) | ByteEquals(bytes, 0x7f)) & 0xffff;
    const unsigned kept = stops == 0 ? 16u : static_cast<unsigned>(__builtin_ctzll(stops));
    const std::uint64_t pairs = two_byte & printable;
    const std::uint64_t inside = (pairs << 1) | carried;  // a pair's second byte
    const std::uint64_t written_lanes = ((std::uint64_t{1} << kept) - 1) & ~inside;
    const std::uint64_t quote_or_backslash =
        _mm512_cmpeq_epu8_mask(bytes, _mm512_set1_epi8('"')) | _mm512_cmpeq_epu8_mask(bytes, _mm512_set1_epi8('\\'));
    const std::uint64_t plain = BytesInRange(bytes, 0x20, 0x7e) & ~quote_or_backslash;
    const std::uint64_t named = BytesInRange(bytes, 7, 13) | quote_or_backslash;
    const std::uint64_t hex = ~(plain | named | pairs);
    // The lanes: \xHH everywhere, then what each lane is instead.
    const __m512i lane_byte = _mm512_maskz_permutexvar_epi8(~0ull, spread, bytes);
    const __m512i lane_next = _mm512_maskz_permutexvar_epi8(~0ull, spread_next, bytes);
    __m512i lanes = _mm512_shuffle_epi8(hex_digits, _mm512_and_si512(lane_byte, _mm512_set1_epi8(0xf)));
    lanes = _mm512_mask_mov_epi8(
        lanes, kSlot2,
        _mm512_shuffle_epi8(hex_digits, _mm512_and_si512(_mm512_srli_epi16(lane_byte, 4), _mm512_set1_epi8(0xf))));
    const __m512i second = _mm512_mask_blend_epi8(
        _mm512_movepi8_mask(lane_byte), _mm512_permutex2var_epi8(second0, lane_byte, second1), _mm512_set1_epi8('x'));
    lanes = _mm512_mask_mov_epi8(lanes, kSlot1, second);
    lanes = _mm512_mask_mov_epi8(lanes, _pdep_u64(pairs, kSlot1), lane_next);
    lanes = _mm512_mask_mov_epi8(lanes, kSlot0, _mm512_set1_epi8('\\'));
    lanes = _mm512_mask_mov_epi8(lanes, _pdep_u64(plain | pairs, kSlot0), lane_byte);
    // The bytes of each lane that count: the first of every lane written,
    // the second of all but plain ones, the last two of \xHH.
    const std::uint64_t keep = _pdep_u64(written_lanes, kSlot0) | _pdep_u64(written_lanes & ~plain, kSlot1) |
                               _pdep_u64(written_lanes & hex, kSlot2) | _pdep_u64(written_lanes & hex, kSlot3);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, lanes));
    out += __builtin_popcountll(keep);
    const bool escaped = (written_lanes & ~(plain | pairs)) != 0;
    if (kept < 16) {
      i += kept;
      carried = 0;
      out = WriteLongerItem(from, i, out);
      continue;
    }
    i += 16;
    carried = (pairs >> 15) & 1;
    if (!escaped) break;
  }
  i += carried;
  written = static_cast<std::size_t>(out - to);
  return i;
}
#endif

// A kernel's copiers: escaping and dense are nullptr for kernels without
// them.
struct Copiers {
  PlainRunCopier plain = nullptr;
  EscapingRunCopier escaping = nullptr;
  DenseRunCopier dense = nullptr;
};

#if defined(FANOUT_TEXT_X86)
// What the processor and the kernel's saved state allow, read with CPUID
// when a kernel is first chosen. Not __builtin_cpu_supports: it links in a
// constructor that runs CPUID at every program's start, which under a
// hypervisor traps each time, for programs that may never quote.
struct CpuFeatures {
  bool sse2 = false;
  bool avx2 = false;    // with POPCNT, as the AVX2 kernels use it
  bool avx512 = false;  // F, BW, VL, VBMI and VBMI2, with BMI1 and BMI2: the AVX-512 kernels
};

CpuFeatures ReadCpuFeatures() noexcept {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  features.sse2 = (edx >> 26) & 1;
  const bool popcnt = (ecx >> 23) & 1;
  const bool os_saves_state = (ecx >> 27) & 1;                 // OSXSAVE: XGETBV works
  if (!os_saves_state || !((ecx >> 28) & 1)) return features;  // no AVX
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  const bool saves_ymm = (xcr0_low & 0x6) == 0x6;
  const bool saves_zmm = (xcr0_low & 0xe6) == 0xe6;  // also opmasks and the upper zmm halves
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return features;
  const auto bit = [](unsigned word, int index) { return ((word >> index) & 1) != 0; };
  features.avx2 = saves_ymm && popcnt && bit(ebx, 5);
  features.avx512 = features.avx2 && saves_zmm && bit(ebx, 3) /* BMI1 */ && bit(ebx, 8) /* BMI2 */ &&
                    bit(ebx, 16) /* F */ && bit(ebx, 30) /* BW */ && bit(ebx, 31) /* VL */ && bit(ecx, 1) /* VBMI */ &&
                    bit(ecx, 6) /* VBMI2 */;
  return features;
}

const CpuFeatures& Features() noexcept {
  static const CpuFeatures features = ReadCpuFeatures();
  return features;
}
#endif

Copiers Choose(PlainRunKernel kernel) noexcept {
  switch (kernel) {
    case PlainRunKernel::kScalar: return {&CopyScalar, nullptr};
#if defined(FANOUT_TEXT_X86)
    case PlainRunKernel::kSse2: return Features().sse2 ? Copiers{&CopySse2, nullptr} : Copiers{};
    case PlainRunKernel::kAvx2: return Features().avx2 ? Copiers{&CopyAvx2, &CopyEscapingAvx2} : Copiers{};
    // Its plain runs are AVX2's: the escaping kernel is the one in use.
    case PlainRunKernel::kAvx512:
      return Features().avx512 ? Copiers{&CopyAvx2, &CopyEscapingAvx512, &CopyDenseAvx512} : Copiers{};
    case PlainRunKernel::kBest:
      if (Features().avx512) return {&CopyAvx2, &CopyEscapingAvx512, &CopyDenseAvx512};
      if (Features().avx2) return {&CopyAvx2, &CopyEscapingAvx2};
      if (Features().sse2) return {&CopySse2, nullptr};
      return {&CopyScalar, nullptr};
#else
    case PlainRunKernel::kSse2:
    case PlainRunKernel::kAvx2:
    case PlainRunKernel::kAvx512: return {};
    case PlainRunKernel::kBest: return {&CopyScalar, nullptr};
#endif
  }
  return {};
}

// Chosen on first use (no constructor runs at load time); plain pointers,
// so each quoting call reads them once.
struct InUseCopiers {
  std::atomic<PlainRunCopier> plain;
  std::atomic<EscapingRunCopier> escaping;
  std::atomic<DenseRunCopier> dense;
};
InUseCopiers& InUse() noexcept {
  static InUseCopiers copiers = [] {
    const Copiers best = Choose(PlainRunKernel::kBest);
    return InUseCopiers{best.plain, best.escaping, best.dense};
  }();
  return copiers;
}

}  // namespace

PlainRunCopier ScalarPlainRunCopier() noexcept {
  return &CopyScalar;
}

PlainRunCopier CurrentPlainRunCopier() noexcept {
  return InUse().plain.load(std::memory_order_relaxed);
}

EscapingRunCopier CurrentEscapingRunCopier() noexcept {
  return InUse().escaping.load(std::memory_order_relaxed);
}

DenseRunCopier CurrentDenseRunCopier() noexcept {
  return InUse().dense.load(std::memory_order_relaxed);
}

bool ForcePlainRunKernel(PlainRunKernel kernel) noexcept {
  const Copiers copiers = Choose(kernel);
  if (copiers.plain == nullptr) return false;
  InUse().plain.store(copiers.plain, std::memory_order_relaxed);
  InUse().escaping.store(copiers.escaping, std::memory_order_relaxed);
  InUse().dense.store(copiers.dense, std::memory_order_relaxed);
  return true;
}

}  // namespace fanout::text::detail
