/*
 * Turns a value into its dump by walking nested lists with an explicit stack of frames, one for
 * each open list. DumpWriter gathers the output in a buffer and hands it to the sink whenever a
 * check finds a full chunk, then once more at the end. The stream, file and string versions differ
 * only in the sink they pass to DumpTo.
 */
#include "fanout/value/dump.hpp"

#include <charconv>
#include <cstddef>
#include <vector>

#include "fanout/text/quote.hpp"

namespace fanout {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

class DumpWriter {
 public:
  // A flush comes only after the buffer has reached a chunk, so the second chunk of room takes the
  // overshoot without regrowing, unless a text is very long.
  explicit DumpWriter(const DumpSink& sink) : sink_(sink) { buffer_.reserve(kChunkBytes * 2); }

  void Write(const Value& root) {
    std::vector<Frame> open_lists;
    WriteItemStart(root, 0, open_lists);
    while (!open_lists.empty()) {
      Frame& frame = open_lists.back();
      const std::size_t depth = open_lists.size();  // depth of the entries
      // An empty list gets here at once and is written as "{", a newline and "}".
      if (frame.next == frame.list->size()) {
        open_lists.pop_back();
        Indent(depth - 1);
        buffer_.push_back('}');
        if (!open_lists.empty()) EndEntry(open_lists.back());
        continue;
      }
      const Value& entry = (*frame.list)[frame.next++];
      const bool opened = WriteItemStart(entry, depth, open_lists);
      // Opening a list may reallocate the stack and leave `frame` dangling, so the parent is
      // looked up again by index.
      if (!opened) EndEntry(open_lists[depth - 1]);
    }
    buffer_.push_back('\n');
    Flush();
  }

 private:
  // A list whose entries are being written; `next` is the next entry's index.
  struct Frame {
    const List* list;
    std::size_t next;
  };

  void EndEntry(const Frame& frame) {
    // `next` is already past the entry just written: with two entries it is 1 after the first,
    // which gets a comma, and 2 after the last, which gets none.
    if (frame.next < frame.list->size()) buffer_.push_back(',');
    buffer_.push_back('\n');
    MaybeFlush();
  }

  // Writes the item up to its contents. A list is left open on `open_lists`
  // for its entries (returns true); other items are written whole.
  bool WriteItemStart(const Value& value, std::size_t depth, std::vector<Frame>& open_lists) {
    Indent(depth);
    buffer_.push_back('(');
    buffer_.append(value.kind_name());
    buffer_.append(") ");
    if (const std::string* text = value.text()) {
      SizeNote(text->size(), 0);
      text::AppendQuoted(buffer_, *text);
      MaybeFlush();
      return false;
    }
    if (const List* list = value.list()) {
      SizeNote(list->size(), list->room());
      buffer_.append("{\n");
      open_lists.push_back({list, 0});
      return true;
    }
    buffer_.append("<nil>");
    return false;
  }

  // An empty list with room for four gives "(cap=4) ".
  void SizeNote(std::size_t length, std::size_t room) {
    if (length == 0 && room == 0) return;
    buffer_.push_back('(');
    if (length != 0) {
      buffer_.append("len=");
      AppendNumber(length);
    }
    if (room != 0) {
      if (length != 0) buffer_.push_back(' ');
      buffer_.append("cap=");
      AppendNumber(room);
    }
    buffer_.append(") ");
  }

  void AppendNumber(std::size_t n) {
    // A 64-bit size has at most 20 digits, so the conversion cannot run out of space.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, n);
    buffer_.append(digits, result.ptr);
  }

  void Indent(std::size_t depth) {
    // Deep nesting writes long indents; keep the buffer bounded while doing so.
    while (depth > 0) {
      const std::size_t step = depth < kChunkBytes ? depth : kChunkBytes;
      buffer_.append(step, ' ');
      depth -= step;
      MaybeFlush();
    }
  }

  void MaybeFlush() {
    if (buffer_.size() >= kChunkBytes) Flush();
  }

  void Flush() {
    if (!buffer_.empty()) sink_(buffer_);
    buffer_.clear();
  }

  const DumpSink& sink_;
  std::string buffer_;
};

}  // namespace

void DumpTo(const Value& value, const DumpSink& sink) {
  DumpWriter(sink).Write(value);
}

void Dump(std::ostream& out, const Value& value) {
  DumpTo(value,
         [&out](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
}

void Dump(std::FILE* out, const Value& value) {
  DumpTo(value, [out](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out); });
}

std::string DumpString(const Value& value) {
  std::string result;
  DumpTo(value, [&result](std::string_view piece) { result.append(piece); });
  return result;
}

}  // namespace fanout
