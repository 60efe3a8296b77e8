// Quotes and dumps arbitrary bytes and checks what comes out: valid UTF-8,
// no raw control characters, the exact dump layout, a literal that reads
// back to exactly the input, and the same literal from every kernel.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fanout/text/quote.hpp"
#include "fanout/text/unquote.hpp"
#include "fanout/value/dump.hpp"
#include "plain_run.hpp"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = fanout::text::Quoted(input);

  // Every copier of plain runs writes what the byte-by-byte one writes.
  using fanout::text::detail::PlainRunKernel;
  for (const PlainRunKernel kernel :
       {PlainRunKernel::kScalar, PlainRunKernel::kSse2, PlainRunKernel::kAvx2, PlainRunKernel::kAvx512}) {
    if (fanout::text::detail::ForcePlainRunKernel(kernel)) Check(fanout::text::Quoted(input) == quoted);
  }
  Check(fanout::text::detail::ForcePlainRunKernel(PlainRunKernel::kBest));

  Check(fanout::text::testing::IsValidUtf8(quoted));
  for (const char c : quoted) {
    const auto byte = static_cast<unsigned char>(c);
    Check(byte >= 0x20 && byte != 0x7f);
  }
  const auto back = fanout::text::testing::Unquote(quoted);
  Check(back.has_value() && *back == input);

  const std::string size_note = size == 0 ? "" : "(len=" + std::to_string(size) + ") ";
  Check(fanout::DumpString(fanout::Value::Text(input)) == "(string) " + size_note + quoted + "\n");

  fanout::List list = fanout::List::WithRoom(2);
  list.Append(fanout::Value::Text(input));
  list.Append(fanout::Value());
  Check(fanout::DumpString(fanout::Value::FromList(std::move(list))) ==
        "([]interface {}) (len=2 cap=2) {\n (string) " + size_note + quoted + ",\n (interface {}) <nil>\n}\n");
  return 0;
}
