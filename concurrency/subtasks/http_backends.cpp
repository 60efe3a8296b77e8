/*
 * Builds a coroutine evaluator that turns one input value into one HTTP GET and the reply into an
 * Outcome. The query is URL-encoded and put into the URL, the client sends the request, and the
 * body becomes either a decoded JSON value or text. Error statuses, undecodable JSON and client
 * errors become the Outcome's failure.
 */
#include "http_backends.hpp"

#include <utility>

#include "program_options.hpp"
#ifdef FANOUT_PROGRAM_JSON
#include "fanout/json/decode.hpp"
#endif

namespace subtasks {

fanout::CoEvaluator HttpBackend(fanout::http::Client& client, std::string url, HttpBackendOptions backend) {
  // The coroutine reads its captures through this closure, so the closure must live until the task
  // has ended.
  return [&client, url = std::move(url),
          backend = std::move(backend)](const fanout::Value& data) -> fanout::coro::Task<fanout::Outcome> {
    const Decode decode = backend.decode;
    const std::string_view query = data.text() != nullptr ? *data.text() : std::string_view();
    const std::string target = FillQuery(url, fanout::http::UrlEncode(query));
    fanout::http::RequestOptions options;
    options.deadline = backend.deadline;
    options.max_body_bytes = kMaxBodyBytes;
    // Each request, a hedge's or a retry's too, says how long it has left.
    options.time_left_header = backend.time_left_header;
    // FillQuery has handled only the query; {timeout_ms} is left to the client.
    options.time_left_in_url = true;
    options.time_left_margin = kTimeLeftMargin;
    std::string failure;
    try {
      fanout::http::Response response = co_await client.Get(target, std::move(options));
      if (response.status >= 400) {
        failure = fanout::http::MaskCredentials(target) + ": HTTP status " + std::to_string(response.status);
      } else {
#ifdef FANOUT_PROGRAM_JSON
        const std::string* content_type = response.Find("Content-Type");
        if (decode == Decode::kJson ||
            (decode == Decode::kAuto && content_type != nullptr && IsJsonContentType(*content_type))) {
          // A body chosen for JSON never falls back to text: a decoding error is the answer's
          // failure.
          fanout::json::Decoded decoded = fanout::json::Decode(response.body, {1024, kMaxBodyBytes});
          if (decoded.ok()) co_return fanout::Outcome{std::move(decoded.value), fanout::Failure()};
          failure = fanout::http::MaskCredentials(target) + ": " + decoded.error->message();
          co_return fanout::Outcome{fanout::Value(), fanout::Failure(std::move(failure))};
        }
#else
        (void)decode;
#endif
        co_return fanout::Outcome{fanout::Value::Text(std::move(response.body)), fanout::Failure()};
      }
    } catch (const fanout::http::Error& error) {
      // Other exception types pass through to whoever awaits the task.
      failure = error.what();
    }
    co_return fanout::Outcome{fanout::Value(), fanout::Failure(std::move(failure))};
  };
}

}  // namespace subtasks
