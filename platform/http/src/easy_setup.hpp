#pragma once

// Turns a request (method, body, options) into a configured curl easy
// handle for a transfer, and holds curl's per-transfer callbacks: the body
// and headers that come back, and the sockets curl opens and closes.

#include <string>
#include <string_view>

#include "fanout/http/client.hpp"

namespace fanout::http::detail {

class ClientState;
struct Transfer;

// Makes `transfer.easy` for `shard`. Throws Error with kind kInvalidRequest
// when a header or the method cannot be sent as given, and std::bad_alloc;
// the transfer's destructor frees whatever was made.
void SetUpEasy(Transfer& transfer, ClientState& shard, std::string_view method, std::string body,
               const RequestOptions& options);

// Whether `name` is an HTTP token, as method and header names must be.
bool IsToken(std::string_view name) noexcept;

}  // namespace fanout::http::detail
