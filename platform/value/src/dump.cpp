/*
 * Turns a value into indented text by walking it with an explicit stack of open lists and maps, so
 * nesting depth costs heap memory, not call stack. The public functions all go through DumpTo,
 * differing only in the sink that receives the text. Output gathers in one buffer that is handed
 * to the sink whenever a check finds it has reached the chunk size, and once more after the
 * closing newline.
 */
#include "fanout/value/dump.hpp"

#include <charconv>
#include <cstddef>
#include <vector>

#include "fanout/text/quote.hpp"
#include "number_format.hpp"

namespace fanout {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

class DumpWriter {
 public:
  // Twice the chunk size leaves room for a piece appended to a nearly full buffer, such as one
  // step of Indent, without reallocating.
  explicit DumpWriter(const DumpSink& sink) : sink_(sink) { buffer_.reserve(kChunkBytes * 2); }

  void Write(const Value& root) {
    std::vector<Frame> open;
    WriteItem(root, 0, true, open);
    while (!open.empty()) {
      Frame& frame = open.back();
      // Read before the stack changes: the pop below, or a push inside WriteItem, can leave
      // `frame` dangling.
      const std::size_t depth = open.size();  // depth of the entries
      if (frame.next == frame.size) {
        open.pop_back();
        Indent(depth - 1);
        buffer_.push_back('}');
        // A nested list or map is itself an entry of its parent, so the parent's separator can
        // only follow its closing brace.
        if (!open.empty()) EndEntry(open.back());
        continue;
      }
      const std::size_t index = frame.next++;
      bool opened;
      if (frame.list != nullptr) {
        opened = WriteItem((*frame.list)[index], depth, true, open);
      } else {
        const Map::Entry& entry = (*frame.map)[index];
        Indent(depth);
        buffer_.append("(string) ");
        WriteText(entry.key);
        buffer_.append(": ");
        opened = WriteItem(entry.value, depth, false, open);
      }
      // False means nothing was pushed, so the entry is complete and its parent is still on top.
      if (!opened) EndEntry(open[depth - 1]);
    }
    buffer_.push_back('\n');
    Flush();
  }

 private:
  // A list or map whose entries are being written; `next` is the next
  // entry's index.
  struct Frame {
    // Exactly one of `list` and `map` is set. Both point into the value being dumped, which must
    // outlive the walk.
    const List* list;
    const Map* map;
    std::size_t size;
    std::size_t next;
  };

  void EndEntry(const Frame& frame) {
    // `next` has already moved past the entry just written: with two entries it is 1 after the
    // first, giving a comma, and 2 after the last, giving none.
    if (frame.next < frame.size) buffer_.push_back(',');
    buffer_.push_back('\n');
    MaybeFlush();
  }

  void WriteText(std::string_view text) {
    SizeNote(text.size(), 0);
    text::AppendQuoted(buffer_, text);
    MaybeFlush();
  }

  // Writes the item, indented unless it is a map entry's value. A list or
  // map is left open on `open` for its entries (returns true); other items
  // are written whole.
  bool WriteItem(const Value& value, std::size_t depth, bool indent, std::vector<Frame>& open) {
    if (indent) Indent(depth);
    buffer_.push_back('(');
    buffer_.append(value.kind_name());
    buffer_.append(") ");
    switch (value.kind()) {
      case Value::Kind::kText: WriteText(*value.text()); return false;
      case Value::Kind::kList: {
        const List& list = *value.list();
        SizeNote(list.size(), list.room());
        buffer_.append("{\n");
        open.push_back({&list, nullptr, list.size(), 0});
        return true;
      }
      case Value::Kind::kMap: {
        const Map& map = *value.map();
        SizeNote(map.size(), 0);
        buffer_.append("{\n");
        open.push_back({nullptr, &map, map.size(), 0});
        return true;
      }
      case Value::Kind::kInt64: AppendNumber(*value.int64()); return false;
      case Value::Kind::kUint64: AppendNumber(*value.uint64()); return false;
      case Value::Kind::kFloat64: detail::AppendFloat64(buffer_, *value.float64()); return false;
      case Value::Kind::kBool: buffer_.append(*value.boolean() ? "true" : "false"); return false;
      case Value::Kind::kBigNumber:
        buffer_.append(*value.big_number());
        MaybeFlush();
        return false;
      // An absent value leaves the switch to print <nil> after its kind name.
      case Value::Kind::kAbsent: break;
    }
    buffer_.append("<nil>");
    return false;
  }

  void SizeNote(std::size_t length, std::size_t room) {
    // An empty list with room for 4 gives "(cap=4) ".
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

  template <typename Integer>
  void AppendNumber(Integer n) {
    // The longest 64-bit integers take 20 characters, sign included, so the conversion always
    // fits.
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
    // The piece views the buffer, so a sink must use or copy it before returning.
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
