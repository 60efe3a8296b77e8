#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "fanout/value/export.hpp"
#include "fanout/value/value.hpp"

namespace fanout {

// The value dump: a typed, indented text form of a value, followed by one
// newline.
//
// Every item is written as: one space per nesting depth, "(" kind name ") ",
// a size note "(len=L cap=C) " that leaves out a zero figure (and is left out
// when both are zero; text and maps report only their length), then its
// contents: <nil> for an absent value; the quoted text (see
// fanout::text::AppendQuoted); a number in decimal (a double as the shortest
// digits that read back as it, laid out as ECMAScript prints numbers, with
// "-0", "NaN", "+Inf" and "-Inf"); true or false; for a list "{", a newline,
// the entries one level deeper separated by ",\n", a newline and "}" at the
// list's own depth; for a map the same, each entry being its key as a text
// item, ": " and its value's item without the indent.
//
// The writers stream the dump in chunks of about 64 KiB, so a huge list costs
// no more memory than a chunk (one text is quoted whole, so a larger text
// goes out as one larger piece), and walk nested lists and maps without recursion. They
// do not check whether the sink accepted the bytes: a stream in a failed
// state or a full or closed file loses the output, nothing more. Any number
// of threads may dump the same value at once; the sink is called only on the
// calling thread, and an exception it throws propagates to the caller.

// The sink receives consecutive pieces of the dump.
using DumpSink = std::function<void(std::string_view)>;

FANOUT_VALUE_EXPORT void DumpTo(const Value& value, const DumpSink& sink);
FANOUT_VALUE_EXPORT void Dump(std::ostream& out, const Value& value);
FANOUT_VALUE_EXPORT void Dump(std::FILE* out, const Value& value);
FANOUT_VALUE_EXPORT std::string DumpString(const Value& value);

}  // namespace fanout
