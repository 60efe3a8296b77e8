#include "fanout/json/decode.hpp"

#include <simdjson.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "number.hpp"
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
    case simdjson::STRING_ERROR: return "invalid string escape";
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

// One walk of the document, building values as it goes; the first fault
// ends it.
class Builder {
 public:
  Builder(od::document& document, std::string_view input, std::size_t max_depth)
      : document_(document), input_(input), max_depth_(max_depth) {}

  std::optional<DecodeError> error;

  bool Root(Value& out) {
    od::json_type type;
    if (const auto code = document_.type().get(type)) return FailHere(code);
    if (type == od::json_type::array || type == od::json_type::object) {
      od::value root;
      if (const auto code = document_.get_value().get(root)) return FailHere(code);
      if (!Build(root, 0, out)) return false;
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

  // Text that simdjson unescaped: an escaped lone surrogate is the one way
  // it can be invalid, as the raw input was checked whole.
  bool TextOf(std::string_view text, std::size_t offset, std::string& out) {
    if (detail::FirstInvalidUtf8(text) != std::string_view::npos)
      return Fail(offset, "lone surrogate in a string escape");
    out.assign(text);
    return true;
  }

  bool Token(od::document& document, std::string_view& token) {
    if (const auto code = document.raw_json_token().get(token)) return FailHere(code);
    return true;
  }
  bool Token(od::value& value, std::string_view& token) {
    token = value.raw_json_token();
    return true;
  }

  template <typename Source>
  bool Scalar(Source& source, od::json_type type, Value& out) {
    std::string_view token;
    if (!Token(source, token)) return false;
    const std::size_t offset = OffsetOf(token.data());
    switch (type) {
      case od::json_type::string: {
        std::string_view text;
        if (const auto code = source.get_string().get(text)) return Fail(offset, Describe(code));
        std::string owned;
        if (!TextOf(text, offset, owned)) return false;
        out = Value::Text(std::move(owned));
        return true;
      }
      case od::json_type::number: {
        detail::NumberResult number = detail::ParseNumber(Trimmed(token));
        if (number.fault != nullptr) return Fail(offset, number.fault);
        out = std::move(number.value);
        return true;
      }
      case od::json_type::boolean:
      case od::json_type::null: {
        // Checked here, as a whole token: simdjson's own checks differ
        // between the root and nested values.
        const std::string_view literal = Trimmed(token);
        if (literal == "true" || literal == "false") {
          out = Value::Bool(literal == "true");
        } else if (literal == "null") {
          out = Value();
        } else {
          return Fail(offset, "invalid literal");
        }
        return true;
      }
      default: return Fail(offset, Trimmed(token).empty() ? "no value" : "unexpected character");
    }
  }

  bool Build(od::value& value, std::size_t depth, Value& out) {
    od::json_type type;
    if (const auto code = value.type().get(type)) return FailHere(code);
    if (type != od::json_type::array && type != od::json_type::object) return Scalar(value, type, out);
    const std::string_view start = value.raw_json_token();
    if (depth + 1 > max_depth_) {
      return Fail(OffsetOf(start.data()), "nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    if (type == od::json_type::array) {
      od::array array;
      if (const auto code = value.get_array().get(array)) return FailHere(code);
      std::vector<Value> items;
      for (auto element : array) {
        od::value item;
        if (const auto code = element.get(item)) return FailHere(code);
        Value built;
        if (!Build(item, depth + 1, built)) return false;
        items.push_back(std::move(built));
      }
      List list = List::WithRoom(items.size());
      for (Value& item : items) list.Append(std::move(item));
      out = Value::FromList(std::move(list));
      return true;
    }
    od::object object;
    if (const auto code = value.get_object().get(object)) return FailHere(code);
    Map map;
    for (auto member : object) {
      od::field field;
      if (const auto code = std::move(member).get(field)) return FailHere(code);
      const std::size_t key_offset = OffsetOf(field.key().raw()) - 1;  // at its opening quote
      std::string_view key_text;
      if (const auto code = field.unescaped_key().get(key_text)) return Fail(key_offset, Describe(code));
      std::string key;
      if (!TextOf(key_text, key_offset, key)) return false;
      Value built;
      if (!Build(field.value(), depth + 1, built)) return false;
      map.Append(std::move(key), std::move(built));
    }
    out = Value::FromMap(std::move(map));
    return true;
  }

  od::document& document_;
  std::string_view input_;
  std::size_t max_depth_;
};

}  // namespace

Decoded Decode(std::string_view json, const DecodeOptions& options) {
  if (options.max_depth > kMaxDepthLimit) {
    throw std::invalid_argument("fanout::json::Decode: max_depth is above kMaxDepthLimit");
  }
  if (json.size() > options.max_bytes) {
    return {Value(), DecodeError{options.max_bytes, "document of " + std::to_string(json.size()) +
                                                        " bytes is larger than the limit of " +
                                                        std::to_string(options.max_bytes)}};
  }
  // simdjson reads a little past the end of what it parses.
  const simdjson::padded_string padded(json);
  const std::string_view input(padded.data(), json.size());
  od::parser parser;
  if (parser.allocate(padded.size() == 0 ? 1 : padded.size(), options.max_depth + 2) != simdjson::SUCCESS) {
    throw std::bad_alloc();
  }
  od::document document;
  if (const auto code = parser.iterate(padded).get(document)) {
    std::size_t offset = 0;
    if (code == simdjson::UTF8_ERROR) {
      offset = detail::FirstInvalidUtf8(json);
      if (offset == std::string_view::npos) offset = 0;
    } else if (code == simdjson::EMPTY) {
      offset = json.size();
    } else if (code == simdjson::UNESCAPED_CHARS || code == simdjson::UNCLOSED_STRING) {
      offset = LocateStringFault(json);
      if (offset == std::string_view::npos) offset = 0;
    }
    return {Value(), DecodeError{offset, Describe(code)}};
  }
  Builder builder(document, input, options.max_depth);
  Decoded decoded;
  if (!builder.Root(decoded.value)) return {Value(), std::move(builder.error)};
  return decoded;
}

}  // namespace fanout::json
