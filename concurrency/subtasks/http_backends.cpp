/*
 * Turns a URL template into a coroutine evaluator that reports HTTP errors as a failed Outcome
 * instead of throwing them.
 */
#include "http_backends.hpp"

#include <utility>

#include "program_options.hpp"

namespace subtasks {

fanout::CoEvaluator HttpBackend(fanout::http::Client& client, std::string url,
                                std::chrono::steady_clock::time_point deadline) {
  // The closure owns `url` because it runs after HttpBackend has returned. `deadline` is a fixed
  // point in time, so a late start leaves less time for the request.
  return [&client, url = std::move(url), deadline](const fanout::Value& data) -> fanout::coro::Task<fanout::Outcome> {
    const std::string query = data.text() != nullptr ? *data.text() : std::string();
    const std::string target = FillQuery(url, fanout::http::UrlEncode(query));
    fanout::http::RequestOptions options;
    options.deadline = deadline;
    options.max_body_bytes = kMaxBodyBytes;
    std::string failure;
    try {
      fanout::http::Response response = co_await client.Get(target, std::move(options));
      // A 302 that gets here counts as success; a 404 falls through to the failure below.
      if (response.status < 400)
        co_return fanout::Outcome{fanout::Value::Text(std::move(response.body)), fanout::Failure()};
      failure = fanout::http::MaskCredentials(target) + ": HTTP status " + std::to_string(response.status);
    } catch (const fanout::http::Error& error) {
      // Other exceptions, such as std::bad_alloc, leave the coroutine and become kThrew.
      failure = error.what();
    }
    co_return fanout::Outcome{fanout::Value(), fanout::Failure(std::move(failure))};
  };
}

}  // namespace subtasks
