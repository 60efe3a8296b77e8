#pragma once

// libcurl's process-wide set-up, done once, when the first client is made.

namespace fanout::http::detail {

// Throws std::runtime_error when curl cannot be initialised.
void InitialiseCurlOnce();

}  // namespace fanout::http::detail
