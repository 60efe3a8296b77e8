/*
 * Copies the leading run of bytes that need no escape and returns its length, leaving the first
 * special byte to the caller. Three kernels do the same job at different widths, and each wide one
 * passes its tail to the next narrower: AVX2 to SSE2 to byte by byte. Choose turns a kernel name
 * into a function pointer, or null where it cannot run. One process-wide atomic pointer holds the
 * choice: CurrentPlainAsciiCopier reads it and ForcePlainAsciiKernel replaces it.
 */
#include "plain_ascii.hpp"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FANOUT_TEXT_X86 1
#endif

namespace fanout::text::detail {
namespace {

constexpr bool IsPlain(unsigned char c) noexcept {
  // The parameter is unsigned, so bytes from 0x80 up are large values and fail the upper bound; as
  // a signed char they would be negative.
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

__attribute__((target("sse2"))) std::size_t CopySse2(const unsigned char* from, std::size_t length, char* to) noexcept {
  const __m128i above_controls = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  std::size_t i = 0;
  // `i` never passes `length`, so the unsigned subtraction cannot wrap; a length below 16 goes
  // straight to the scalar tail.
  for (; length - i >= 16; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), bytes);
    // Signed compare: bytes from 0x80 up are negative and fail it too.
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, del),
                                         _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const __m128i plain = _mm_andnot_si128(special, _mm_cmpgt_epi8(bytes, above_controls));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(plain));
    // A clear bit marks a special byte, so the lowest one gives the length of the run: for `abc"`
    // and more, bits 0 to 2 are set, bit 3 is clear and 3 is added to `i`. The test also ensures
    // that a zero bit exists among the low 16.
    if (mask != 0xffff) return i + static_cast<std::size_t>(__builtin_ctz(~mask));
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

__attribute__((target("avx2"))) std::size_t CopyAvx2(const unsigned char* from, std::size_t length, char* to) noexcept {
  std::size_t i = 0;
  // Two vectors a step, for long plain runs.
  for (; length - i >= 64; i += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 32), high);
    const unsigned low_mask = PlainMask(low);
    const unsigned high_mask = PlainMask(high);
    // The low half must be looked at first, since the run ends at the earliest special byte. With
    // a full low half and bit 5 clear in the high one, the result is i + 37.
    if ((low_mask & high_mask) != 0xffffffffu) {
      if (low_mask != 0xffffffffu) return i + static_cast<std::size_t>(__builtin_ctz(~low_mask));
      return i + 32 + static_cast<std::size_t>(__builtin_ctz(~high_mask));
    }
  }
  // Fewer than 64 bytes are left here, so this runs at most once.
  for (; length - i >= 32; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), bytes);
    const unsigned mask = PlainMask(bytes);
    if (mask != 0xffffffffu) return i + static_cast<std::size_t>(__builtin_ctz(~mask));
  }
  // A plain text of 100 bytes takes 64 above, then 32, and its last 4 reach CopyScalar through
  // CopySse2.
  return i + CopySse2(from + i, length - i, to + i);
}

#endif

// Null means that this kernel cannot run here; kBest never gives null, so the first use always has
// a copier.
PlainAsciiCopier Choose(PlainAsciiKernel kernel) noexcept {
#if defined(FANOUT_TEXT_X86)
  __builtin_cpu_init();  // may run before the constructors that would have
#endif
  switch (kernel) {
    case PlainAsciiKernel::kScalar: return &CopyScalar;
#if defined(FANOUT_TEXT_X86)
    case PlainAsciiKernel::kSse2: return __builtin_cpu_supports("sse2") ? &CopySse2 : nullptr;
    case PlainAsciiKernel::kAvx2: return __builtin_cpu_supports("avx2") ? &CopyAvx2 : nullptr;
    case PlainAsciiKernel::kBest:
      if (__builtin_cpu_supports("avx2")) return &CopyAvx2;
      if (__builtin_cpu_supports("sse2")) return &CopySse2;
      return &CopyScalar;
#else
    case PlainAsciiKernel::kSse2:
    case PlainAsciiKernel::kAvx2: return nullptr;
    case PlainAsciiKernel::kBest: return &CopyScalar;
#endif
  }
  // Reached only for a value that is none of the enumerators.
  return nullptr;
}

// Chosen on first use (no constructor runs at load time); a plain pointer,
// so each quoting call reads it once.
std::atomic<PlainAsciiCopier>& InUse() noexcept {
  static std::atomic<PlainAsciiCopier> copier{Choose(PlainAsciiKernel::kBest)};
  return copier;
}

}  // namespace

PlainAsciiCopier CurrentPlainAsciiCopier() noexcept {
  // Relaxed order is enough: the pointer leads to a function, and no other data is published along
  // with it.
  return InUse().load(std::memory_order_relaxed);
}

bool ForcePlainAsciiKernel(PlainAsciiKernel kernel) noexcept {
  const PlainAsciiCopier copier = Choose(kernel);
  // Checked before the store, so the shared pointer never becomes null. A caller that has already
  // fetched a copier goes on with the old one.
  if (copier == nullptr) return false;
  InUse().store(copier, std::memory_order_relaxed);
  return true;
}

}  // namespace fanout::text::detail
