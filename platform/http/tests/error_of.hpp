#pragma once

// What the HTTP tests ask of a request that should fail: the Error it
// threw, or its kind (and message).

#include <optional>
#include <string>

#include "fanout/http/client.hpp"

namespace fanout::http::testing {

// The Error that `body` throws, or nothing.
template <typename Body>
std::optional<Error> ErrorOf(Body body) {
  try {
    body();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

// The kind of the Error that `body` throws, or nothing; its message in
// `message` when asked.
template <typename Body>
std::optional<Error::Kind> KindOf(Body body, std::string* message = nullptr) {
  const std::optional<Error> error = ErrorOf(body);
  if (!error) return std::nullopt;
  if (message != nullptr) *message = error->what();
  return error->kind();
}

}  // namespace fanout::http::testing
