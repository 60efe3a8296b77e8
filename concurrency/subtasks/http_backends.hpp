#pragma once

// Search back-ends over HTTP: each sends the query to its URL with a GET
// and answers with the body as text. A status of 400 or more, a body over
// the limit, no connection or no answer in time is the back-end's failure.

#include <chrono>
#include <string>

#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/http/client.hpp"

namespace subtasks {

inline constexpr std::size_t kMaxBodyBytes = std::size_t(16) << 20;

// An evaluator that GETs `url` with "{query}" replaced by the URL-encoded
// query text, through `client` (which must outlive the call), by `deadline`.
fanout::CoEvaluator HttpBackend(fanout::http::Client& client, std::string url,
                                std::chrono::steady_clock::time_point deadline);

}  // namespace subtasks
