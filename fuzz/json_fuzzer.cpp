// Decodes any bytes as JSON and dumps what decodes: neither may crash, hang
// or leak, an error's offset lies within the input, and decoding is a
// function of the bytes alone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fanout/json/decode.hpp"
#include "fanout/value/dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  fanout::json::DecodeOptions options;
  options.max_depth = 64;
  const fanout::json::Decoded decoded = fanout::json::Decode(json, options);
  if (!decoded.ok()) {
    if (decoded.error->offset > size || decoded.error->reason.empty()) std::abort();
    return 0;
  }
  const std::string dump = fanout::DumpString(decoded.value);
  if (dump.empty() || dump.back() != '\n') std::abort();
  const fanout::json::Decoded again = fanout::json::Decode(json, options);
  if (!again.ok() || fanout::DumpString(again.value) != dump) std::abort();
  return 0;
}
