// Decodes any bytes as JSON and dumps what decodes: neither may crash, hang
// or leak, an error's offset lies within the input, decoding is a function
// of the bytes alone, and the fast path and the careful walk it falls back
// to agree on every input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "careful.hpp"
#include "fanout/json/decode.hpp"
#include "fanout/value/dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  fanout::json::DecodeOptions options;
  options.max_depth = 64;
  const fanout::json::Decoded decoded = fanout::json::Decode(json, options);
  const fanout::json::Decoded careful = fanout::json::detail::DecodeCarefully(json, options);
  if (decoded.ok() != careful.ok()) std::abort();
  if (!decoded.ok()) {
    if (decoded.error->offset > size || decoded.error->reason.empty()) std::abort();
    if (decoded.error->offset != careful.error->offset || decoded.error->reason != careful.error->reason) std::abort();
    return 0;
  }
  const std::string dump = fanout::DumpString(decoded.value);
  if (fanout::DumpString(careful.value) != dump) std::abort();
  if (dump.empty() || dump.back() != '\n') std::abort();
  const fanout::json::Decoded again = fanout::json::Decode(json, options);
  if (!again.ok() || fanout::DumpString(again.value) != dump) std::abort();
  return 0;
}
