#pragma once

// A request as its coroutine sees it: made on a shard, awaited once.

#include <string>

#include "fanout/coro/task.hpp"
#include "fanout/http/client.hpp"

namespace fanout::http::detail {

class ClientShards;

// Picks its shard when it starts, so that requests made together but
// started one after another spread by what is in flight then.
coro::Task<Response> Request(ClientShards& shards, std::string method, std::string url, std::string body,
                             RequestOptions options);

}  // namespace fanout::http::detail
