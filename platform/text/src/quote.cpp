#include "fanout/text/quote.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "byte_escape.hpp"
#include "plain_run.hpp"
#include "printable.hpp"
#include "sequence_escape.hpp"
#include "utf8_sequence.hpp"

namespace fanout::text {
namespace {

using detail::ByteEscape;
using detail::DecodeMultiByte;
using detail::InPrintableTable;
using detail::kByteEscapes;
using detail::WriteSequence;

// Writes straight into the output string: it keeps a window of room at the
// end of the string and gives the string its true size when done. The room
// is made a window at a time without clearing it where the standard library
// can (resize_and_overwrite, C++23), so each output byte is written to
// memory once; else by resizing, which clears the window first while it is
// still in cache, at the cost of reading each output line in.
class QuotedWriter {
 public:
  explicit QuotedWriter(std::string& out) : out_(out), used_(out.size()) { Grow(0); }
  QuotedWriter(const QuotedWriter&) = delete;
  QuotedWriter& operator=(const QuotedWriter&) = delete;
  ~QuotedWriter() { out_.resize(static_cast<std::size_t>(next_ - out_.data())); }

  // At least `room` bytes to write into at the returned position; Advance
  // says how many were written.
  char* Room(std::size_t room) {
    if (static_cast<std::size_t>(limit_ - next_) < room) Grow(room);
    return next_;
  }
  void Advance(std::size_t written) noexcept { next_ += written; }
  std::size_t room() const noexcept { return static_cast<std::size_t>(limit_ - next_); }

  // Writes `escape`, which is padded to eight bytes.
  void Put(const ByteEscape& escape) {
    std::memcpy(Room(sizeof escape.text), escape.text, sizeof escape.text);
    next_ += escape.length;
  }

  void Put(char c) {
    *Room(1) = c;
    ++next_;
  }

  // How much room a window makes at a time.
  static constexpr std::size_t kWindow = 16 << 10;

 private:
  void Grow(std::size_t room) {
    if (next_ != nullptr) used_ = static_cast<std::size_t>(next_ - out_.data());
#if defined(__cpp_lib_string_resize_and_overwrite)
    out_.resize_and_overwrite(used_ + (room > kWindow ? room : kWindow), [](char*, std::size_t n) { return n; });
#else
    out_.resize(used_ + (room > kWindow ? room : kWindow));
#endif
    next_ = out_.data() + used_;
    limit_ = out_.data() + out_.size();
  }

  std::string& out_;
  std::size_t used_;
  char* next_ = nullptr;
  char* limit_ = nullptr;
};

// Bit 0: the byte leads a multibyte sequence (0xc2..0xf4); bit 1: it is a
// continuation byte (0x80..0xbf).
constexpr auto kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    table[c] = static_cast<std::uint8_t>((c >= 0xc2 && c <= 0xf4 ? 1 : 0) | ((c & 0xc0) == 0x80 ? 2 : 0));
  }
  return table;
}();

// Writes up to `count` items of text that is dense with bytes that need
// attention, one UTF-8 sequence or byte at a time, stopping at `last` (the
// last byte, which is left to the caller: an item looks one byte ahead).
// Writes at most kMostPerItem bytes an item, through a local pointer, so
// that no store can be taken to change where the next one goes.
constexpr std::size_t kMostPerItem = 16;  // \UHHHHHHHH, and an 8-byte escape store

char* WriteDense(char* out, const unsigned char*& from, const unsigned char* last, const unsigned char* end,
                 std::size_t count) noexcept {
  const unsigned char* p = from;
  const unsigned char* const stop = static_cast<std::size_t>(last - p) > count ? p + count : last;
  while (p < stop) {
    const unsigned char c = *p;
    // A lead byte not followed by a continuation byte stands for itself:
    // both tests as one (two table bits, and-ed) leave one branch, which
    // binary data seldom takes.
    char32_t code_point = 0;
    int length = 0;
    if ((kByteClass[c] & kByteClass[p[1]] >> 1 & 1) != 0 && (length = DecodeMultiByte(p, end, code_point)) != 0) {
      out = WriteSequence(out, p, length, code_point, end - p >= 4);
      p += length;
    } else {
      const ByteEscape& escape = kByteEscapes[c];
      std::memcpy(out, escape.text, sizeof escape.text);
      out += escape.length;
      ++p;
    }
  }
  from = p;
  return out;
}

}  // namespace

bool IsPrintable(char32_t code_point) noexcept {
  return code_point <= 0x10ffff && InPrintableTable(code_point);
}

// The least room a plain run is given before the window is renewed.
constexpr std::size_t kSmallestStep = 64;
// How much an escaping kernel takes at a time: its output may be twice as
// long, and must fit the window's room.
constexpr std::size_t kEscapingStep = 4096;
// How many items the dense path takes before scanning in bulk again: a
// few after a long run (text with an escape here and there), more after a
// short one (text dense with them).
constexpr std::size_t kDenseItems = 64;
constexpr std::size_t kLongRun = 16;
constexpr std::size_t kItemsAfterLongRun = 4;
// How much a dense kernel takes at a time: its output may be six times as
// long.
constexpr std::size_t kDenseStep = 4096;

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Room for text that needs no escape, and a window to spare, so that the
  // last window needs no larger string.
  out.reserve(out.size() + text.size() + 2 + QuotedWriter::kWindow);
  // Short text (a name, a word) is quoted byte by byte: no kernel's vector
  // fits it, and a program that quotes nothing longer never reads which
  // instructions the processor has (which a hypervisor may make slow).
  const bool short_text = text.size() < detail::kShortestForVectors;
  const detail::PlainRunCopier copy_plain =
      short_text ? detail::ScalarPlainRunCopier() : detail::CurrentPlainRunCopier();
  const detail::EscapingRunCopier copy_escaping = short_text ? nullptr : detail::CurrentEscapingRunCopier();
  const detail::DenseRunCopier copy_dense = short_text ? nullptr : detail::CurrentDenseRunCopier();
  QuotedWriter writer(out);
  // Runs an escaping or dense kernel on the next `step` bytes, with `room`
  // to write into; returns how much it took.
  const auto run_kernel = [&writer, &p](auto copier, std::size_t step, std::size_t room) {
    char* const to = writer.Room(room);
    std::size_t written = 0;
    const std::size_t taken = copier(p, step, to, written);
    writer.Advance(written);
    p += taken;
    return taken;
  };
  writer.Put('"');
  while (p < end) {
    const unsigned char* const run_start = p;
    if (copy_escaping != nullptr) {
      // Runs that need no escape but for '"' and '\\', with a kernel that
      // takes those too, a piece at a time.
      for (;;) {
        const std::size_t left = static_cast<std::size_t>(end - p);
        const std::size_t step = left < kEscapingStep ? left : kEscapingStep;
        const std::size_t taken = run_kernel(copy_escaping, step, 2 * step + detail::kEscapingSlack);
        if (taken < step || p == end) break;
      }
    } else {
      // Plain runs go straight to the output, a window at a time.
      for (;;) {
        const std::size_t left = static_cast<std::size_t>(end - p);
        // As much as the window has room for; a new window only when it is
        // nearly full, not on every short run.
        char* const to = writer.Room(left < kSmallestStep ? left : kSmallestStep);
        const std::size_t step = left < writer.room() ? left : writer.room();
        const std::size_t plain = copy_plain(p, step, to);
        writer.Advance(plain);
        p += plain;
        if (plain < step || p == end) break;
      }
    }
    // Past a byte that needs attention, text is often dense with them (non-
    // ASCII words, binary data): take the next few items one at a time
    // before scanning in bulk again.
    bool long_run = static_cast<std::size_t>(p - run_start) >= kLongRun;
    char32_t code_point = 0;
    if (copy_dense != nullptr && !long_run && p < end && *p >= 0x80 && DecodeMultiByte(p, end, code_point) == 0) {
      // A short run that ended at a byte that is not UTF-8: binary data,
      // most likely. A kernel that takes it in bulk, for as long as it
      // needs escapes; then the few items it leaves one at a time.
      const std::size_t left = static_cast<std::size_t>(end - p);
      const std::size_t step = left < kDenseStep ? left : kDenseStep;
      long_run = run_kernel(copy_dense, step, 6 * step + detail::kDenseSlack) >= kLongRun;
    }
    if (p < end - 1) {
      char* const start = writer.Room(kDenseItems * kMostPerItem);
      char* const written = long_run ? WriteDense(start, p, end - 1, end, kItemsAfterLongRun)
                                     : WriteDense(start, p, end - 1, end, kDenseItems);
      writer.Advance(static_cast<std::size_t>(written - start));
    }
    if (p == end - 1) {  // the last byte starts no sequence
      writer.Put(kByteEscapes[*p]);
      ++p;
    }
  }
  writer.Put('"');
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace fanout::text
