#pragma once

// A request as its coroutine sees it: made on a shard, awaited once.

#include <string>

#include "fanout/coro/task.hpp"
#include "fanout/http/client.hpp"

namespace fanout::http::detail {

class ClientState;

coro::Task<Response> Request(ClientState& shard, std::string method, std::string url, std::string body,
                             RequestOptions options);

}  // namespace fanout::http::detail
