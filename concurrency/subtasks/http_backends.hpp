#pragma once

// Search back-ends over HTTP: each sends the query to its URL with a GET
// and answers with the body, decoded from JSON or as text. A status of 400
// or more, a body over the limit, a body that should be JSON and is not, no
// connection or no answer in time is the back-end's failure.

#include <chrono>
#include <string>

#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/http/client.hpp"
#include "program_options.hpp"

namespace subtasks {

inline constexpr std::size_t kMaxBodyBytes = std::size_t(16) << 20;

struct HttpBackendOptions {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  Decode decode = Decode::kAuto;
  // A request header that tells the back-end its time left, in ms; none
  // when empty.
  std::string time_left_header;
};

// An evaluator that GETs `url` with "{query}" replaced by the URL-encoded
// query text and "{timeout_ms}" by the time left until the deadline (less a
// margin, worked out as each request is sent), through `client` (which must
// outlive the call), and makes the body its answer as `options.decode`
// says. Decode::kJson needs a build with JSON (FANOUT_PROGRAM_JSON); without
// it every body is text.
fanout::CoEvaluator HttpBackend(fanout::http::Client& client, std::string url, HttpBackendOptions options);

}  // namespace subtasks
