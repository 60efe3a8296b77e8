#include "fanout/json/decode.hpp"

#include <simdjson.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "careful.hpp"
#include "fanout/value/tree_builder.hpp"
#include "number.hpp"
#include "open_levels.hpp"
#include "tape_builder.hpp"
#include "utf8.hpp"

namespace fanout::json {

std::string DecodeError::message() const {
  return "invalid JSON at byte " + std::to_string(offset) + ": " + reason;
}

namespace {

namespace od = simdjson::ondemand;

const char* Describe(simdjson::error_code code) noexcept {
  switch (code) {
    case simdjson::TAPE_ERROR: return "unexpected character or structure";
    case simdjson::INCORRECT_TYPE: return "unexpected value";
    case simdjson::STRING_ERROR: return "invalid escape in a string (or a lone surrogate)";
    case simdjson::UNESCAPED_CHARS: return "unescaped control character in a string";
    case simdjson::UNCLOSED_STRING: return "unclosed string";
    case simdjson::UTF8_ERROR: return "invalid UTF-8";
    case simdjson::NUMBER_ERROR: return "invalid number";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR: return "invalid literal";
    case simdjson::EMPTY: return "no value";
    case simdjson::DEPTH_ERROR: return "nested too deep";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "unclosed array or object";
    case simdjson::TRAILING_CONTENT: return "trailing content after the value";
    default: return simdjson::error_message(code);
  }
}

// A token without the whitespace that follows it.
std::string_view Trimmed(std::string_view token) noexcept {
  while (!token.empty() &&
         (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

// Where a string goes wrong, for the faults that simdjson finds before it
// knows where they are: the first control character inside a string, or
// the opening quote of a string that is never closed; npos if neither.
std::size_t LocateStringFault(std::string_view json) noexcept {
  bool in_string = false;
  std::size_t opened = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        opened = i;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return i;
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in_string = false;
    }
  }
  return in_string ? opened : std::string_view::npos;
}

// An array or object of the careful walk whose entries are being built.
struct Level : detail::LevelBase {
  od::array_iterator next_item;
  od::array_iterator items_end;
  od::object_iterator next_field;
  od::object_iterator fields_end;
  // On-Demand moves on from an entry once it is consumed.
  void Added() noexcept {
    if (is_array) {
      ++next_item;
    } else {
      ++next_field;
    }
  }
};

using Part = TreeBuilder::Part;
using Levels = detail::OpenLevels<Level>;

// One walk of the document, building values as it goes; the first fault
// ends it.
class Builder {
 public:
  Builder(od::document& document, std::string_view input, std::size_t max_depth, Levels& levels, TreeBuilder& tree)
      : document_(document), input_(input), max_depth_(max_depth), levels_(levels), tree_(tree) {
    levels_.Reset();
  }

  std::optional<DecodeError> error;

  bool Root(Part& out) {
    od::json_type type;
    if (const auto code = document_.type().get(type)) return FailHere(code);
    if (type == od::json_type::array || type == od::json_type::object) {
      od::value root;
      if (const auto code = document_.get_value().get(root)) return FailHere(code);
      if (!Build(root, out)) return false;
    } else {
      if (!Scalar(document_, type, out)) return false;
      // A scalar's token runs up to the next token, if there is one.
      std::string_view token;
      if (!Token(document_, token)) return false;
      const std::size_t end = OffsetOf(token.data()) + token.size();
      if (end < input_.size()) return Fail(end, Describe(simdjson::TRAILING_CONTENT));
      return true;
    }
    // Past the root, the document has no location left unless something
    // follows it.
    const char* after = nullptr;
    if (document_.current_location().get(after) == simdjson::SUCCESS) {
      return Fail(OffsetOf(after), Describe(simdjson::TRAILING_CONTENT));
    }
    return true;
  }

 private:
  std::size_t OffsetOf(const char* at) const noexcept {
    if (at < input_.data() || at > input_.data() + input_.size()) return input_.size();
    return static_cast<std::size_t>(at - input_.data());
  }
  std::size_t Here() noexcept {
    const char* at = nullptr;
    if (document_.current_location().get(at) != simdjson::SUCCESS) return input_.size();
    return OffsetOf(at);
  }
  bool Fail(std::size_t offset, std::string reason) {
    error = DecodeError{offset, std::move(reason)};
    return false;
  }
  bool FailHere(simdjson::error_code code) { return Fail(Here(), Describe(code)); }

  bool Token(od::document& document, std::string_view& token) {
    if (const auto code = document.raw_json_token().get(token)) return FailHere(code);
    return true;
  }
  bool Token(od::value& value, std::string_view& token) {
    token = value.raw_json_token();
    return true;
  }

  template <typename Source>
  bool Scalar(Source& source, od::json_type type, Part& out) {
    std::string_view token;
    if (!Token(source, token)) return false;
    const std::size_t offset = OffsetOf(token.data());
    switch (type) {
      case od::json_type::string: {
        // simdjson's first pass has checked the UTF-8 and the control
        // characters of every string, so one without escapes is its bytes
        // between the quotes.
        const std::string_view quoted = Trimmed(token);
        if (quoted.size() >= 2 && quoted.back() == '"' &&
            std::memchr(quoted.data() + 1, '\\', quoted.size() - 2) == nullptr) {
          out = tree_.Text(quoted.substr(1, quoted.size() - 2));
          return true;
        }
        // simdjson checks the escapes, lone surrogates included.
        std::string_view text;
        if (const auto code = source.get_string().get(text)) return Fail(offset, Describe(code));
        out = tree_.Text(text);
        return true;
      }
      case od::json_type::number: {
        const detail::NumberResult number = detail::ParseNumber(Trimmed(token), tree_);
        if (number.fault != nullptr) return Fail(offset, number.fault);
        out = number.value;
        return true;
      }
      case od::json_type::boolean:
      case od::json_type::null: {
        // Checked here, as a whole token: simdjson's own checks differ
        // between the root and nested values.
        const std::string_view literal = Trimmed(token);
        if (literal == "true" || literal == "false") {
          out = TreeBuilder::Bool(literal == "true");
        } else if (literal == "null") {
          out = Part();
        } else {
          return Fail(offset, "invalid literal");
        }
        return true;
      }
      default: return Fail(offset, Trimmed(token).empty() ? "no value" : "unexpected character");
    }
  }

  enum class Opened { kFailed, kScalar, kContainer };

  // Walks the tree with an explicit stack of the arrays and objects still
  // open, so that the nesting limit, not the thread's stack, bounds how deep
  // a document may go.
  bool Build(od::value& root, Part& out) {
    Part built;
    switch (Open(root, 0, built)) {
      case Opened::kFailed: return false;
      case Opened::kScalar: out = built; return true;
      case Opened::kContainer: break;
    }
    while (!levels_.empty()) {
      Level& level = levels_.top();
      Opened opened;
      if (level.is_array) {
        if (level.next_item == level.items_end) {
          if (levels_.Close(tree_, out)) return true;
          continue;
        }
        od::value item;
        if (const auto code = (*level.next_item).get(item)) return FailHere(code);
        opened = Open(item, level.depth + 1, built);
      } else {
        if (level.next_field == level.fields_end) {
          if (levels_.Close(tree_, out)) return true;
          continue;
        }
        od::field field;
        if (const auto code = (*level.next_field).get(field)) return FailHere(code);
        const char* const raw_key = field.key().raw();
        // The first pass has seen every key closed, and checked its bytes.
        const char* key_end = raw_key;
        while (*key_end != '"' && *key_end != '\\') ++key_end;
        if (*key_end == '"') {
          level.key = std::string_view(raw_key, static_cast<std::size_t>(key_end - raw_key));
        } else {
          const std::size_t key_offset = OffsetOf(raw_key) - 1;  // at its opening quote
          std::string_view key_text;
          if (const auto code = field.unescaped_key().get(key_text)) return Fail(key_offset, Describe(code));
          // Unlike a string value's, a key's escapes may unescape to a lone
          // surrogate: checked here.
          if (detail::FirstInvalidUtf8(key_text) != std::string_view::npos) {
            return Fail(key_offset, "lone surrogate in a string escape");
          }
          level.key = key_text;
        }
        opened = Open(field.value(), level.depth + 1, built);
      }
      if (opened == Opened::kFailed) return false;
      if (opened == Opened::kScalar) levels_.Add(built);
    }
    return true;  // not reached: the root's Close returns
  }

  // A scalar into `out`, or an array or object opened on the stack.
  Opened Open(od::value& value, std::size_t depth, Part& out) {
    od::json_type type;
    if (const auto code = value.type().get(type)) return FailHere(code), Opened::kFailed;
    if (type != od::json_type::array && type != od::json_type::object) {
      return Scalar(value, type, out) ? Opened::kScalar : Opened::kFailed;
    }
    const std::string_view start = value.raw_json_token();
    if (depth + 1 > max_depth_) {
      Fail(OffsetOf(start.data()), "nested deeper than " + std::to_string(max_depth_) + " levels");
      return Opened::kFailed;
    }
    if (type == od::json_type::array) {
      Level& level = levels_.Open(depth, true);
      od::array array;
      if (const auto code = value.get_array().get(array)) return FailHere(code), Opened::kFailed;
      if (const auto code = array.begin().get(level.next_item)) return FailHere(code), Opened::kFailed;
      if (const auto code = array.end().get(level.items_end)) return FailHere(code), Opened::kFailed;
    } else {
      Level& level = levels_.Open(depth, false);
      od::object object;
      if (const auto code = value.get_object().get(object)) return FailHere(code), Opened::kFailed;
      if (const auto code = object.begin().get(level.next_field)) return FailHere(code), Opened::kFailed;
      if (const auto code = object.end().get(level.fields_end)) return FailHere(code), Opened::kFailed;
    }
    return Opened::kContainer;
  }

  od::document& document_;
  std::string_view input_;
  std::size_t max_depth_;
  Levels& levels_;
  TreeBuilder& tree_;
};

// The careful walk: one pass of simdjson's On-Demand parser over `input`
// (followed by simdjson's padding, `padded_size` bytes in all) that builds
// into `tree` as it goes and stops at the first fault, saying where it is.
Decoded WalkCarefully(od::parser& parser, Levels& levels, std::string_view input, std::size_t padded_size,
                      std::size_t max_depth, TreeBuilder& tree) {
  const std::size_t capacity = input.size() == 0 ? 1 : input.size();
  const std::size_t parser_depth = max_depth + 2;
  if (parser.capacity() < capacity || parser.max_depth() != parser_depth) {
    if (parser.allocate(capacity, parser_depth) != simdjson::SUCCESS) throw std::bad_alloc();
  }
  od::document document;
  if (const auto code =
          parser.iterate(simdjson::padded_string_view(input.data(), input.size(), padded_size)).get(document)) {
    std::size_t offset = 0;
    if (code == simdjson::UTF8_ERROR) {
      offset = detail::FirstInvalidUtf8(input);
      if (offset == std::string_view::npos) offset = 0;
    } else if (code == simdjson::EMPTY) {
      offset = input.size();
    } else if (code == simdjson::UNESCAPED_CHARS || code == simdjson::UNCLOSED_STRING) {
      offset = LocateStringFault(input);
      if (offset == std::string_view::npos) offset = 0;
    }
    return {Value(), DecodeError{offset, Describe(code)}};
  }
  Builder builder(document, input, max_depth, levels, tree);
  Part root;
  if (!builder.Root(root)) {
    // What the failed walk left open goes now, not with the next document;
    // what it built goes with the tree.
    levels.Reset();
    return {Value(), std::move(builder.error)};
  }
  return {tree.Finish(root), std::nullopt};
}

// A copy of `json` followed by simdjson's padding, in a buffer of
// `padded_size` bytes.
std::unique_ptr<char[]> PaddedCopy(std::string_view json, std::size_t& padded_size) {
  padded_size = json.size() + simdjson::SIMDJSON_PADDING;
  auto buffer = std::make_unique<char[]>(padded_size);
  std::memcpy(buffer.get(), json.data(), json.size());
  return buffer;
}

void CheckMaxDepth(const DecodeOptions& options) {
  if (options.max_depth > kMaxDepthLimit) {
    throw std::invalid_argument("fanout::json::Decoder: max_depth is above kMaxDepthLimit");
  }
}

std::optional<DecodeError> TooLarge(std::string_view json, const DecodeOptions& options) {
  if (json.size() <= options.max_bytes) return std::nullopt;
  return DecodeError{options.max_bytes, "document of " + std::to_string(json.size()) +
                                            " bytes is larger than the limit of " + std::to_string(options.max_bytes)};
}

}  // namespace

struct Decoder::State {
  // The fast path: simdjson's DOM parser checks the whole document and
  // leaves a tape that the values are built from.
  simdjson::dom::parser tape_parser;
  detail::TapeLevels tape_levels;
  // The careful walk, for documents the fast path does not take: it finds
  // where a fault is, and builds integers beyond 64 bits. Its buffers are
  // allocated the first time it is needed.
  od::parser parser;
  Levels levels;
  std::unique_ptr<char[]> buffer;  // the document, with simdjson's padding after it
  std::size_t buffer_size = 0;
};

Decoder::Decoder(DecodeOptions options) : options_(options), state_(std::make_unique<State>()) {
  CheckMaxDepth(options_);
}
Decoder::Decoder(Decoder&& other) noexcept = default;
Decoder& Decoder::operator=(Decoder&& other) noexcept = default;
Decoder::~Decoder() = default;

Decoded Decoder::Decode(std::string_view json) {
  if (auto too_large = TooLarge(json, options_)) return {Value(), std::move(too_large)};
  if (state_ == nullptr) state_ = std::make_unique<State>();  // after a move
  State& state = *state_;
  // simdjson reads a little past the end of what it parses.
  const std::size_t padded_size = json.size() + simdjson::SIMDJSON_PADDING;
  if (state.buffer_size < padded_size) {
    state.buffer = std::make_unique<char[]>(padded_size);
    state.buffer_size = padded_size;
  }
  std::memcpy(state.buffer.get(), json.data(), json.size());
  std::memset(state.buffer.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
  const std::string_view input(state.buffer.get(), json.size());
  const std::size_t capacity = json.size() == 0 ? 1 : json.size();
  const std::size_t parser_depth = options_.max_depth + 2;
  // The values usually take a few times the document's size; the tree's
  // blocks grow from there.
  TreeBuilder tree(json.size() * 2);

  if (state.tape_parser.capacity() < capacity || state.tape_parser.max_depth() != parser_depth) {
    if (state.tape_parser.allocate(capacity, parser_depth) != simdjson::SUCCESS) throw std::bad_alloc();
  }
  simdjson::dom::element tape_root;
  if (state.tape_parser.parse(state.buffer.get(), json.size(), false).get(tape_root) == simdjson::SUCCESS) {
    Part root;
    if (detail::BuildFromTape(tape_root, options_.max_depth, state.tape_levels, tree, root)) {
      return {tree.Finish(root), std::nullopt};
    }
    tree.Clear();
  }

  return WalkCarefully(state.parser, state.levels, input, state.buffer_size, options_.max_depth, tree);
}

Decoded Decode(std::string_view json, const DecodeOptions& options) {
  return Decoder(options).Decode(json);
}

Decoded detail::DecodeCarefully(std::string_view json, const DecodeOptions& options) {
  CheckMaxDepth(options);
  if (auto too_large = TooLarge(json, options)) return {Value(), std::move(too_large)};
  std::size_t padded_size = 0;
  const std::unique_ptr<char[]> buffer = PaddedCopy(json, padded_size);
  od::parser parser;
  Levels levels;
  TreeBuilder tree(json.size() * 2);
  return WalkCarefully(parser, levels, std::string_view(buffer.get(), json.size()), padded_size, options.max_depth,
                       tree);
}

}  // namespace fanout::json
