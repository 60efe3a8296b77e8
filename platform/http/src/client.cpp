// The public client: requests go to a shard, and the shards go with it.

#include "fanout/http/client.hpp"

#include <algorithm>

#include "fanout/coro/runtime.hpp"
#include "request.hpp"
#include "shards.hpp"

namespace fanout::http {

namespace {

std::size_t MostShards(const coro::Runtime& runtime) {
  return std::clamp<std::size_t>(4 * runtime.worker_count(), 4, 64);
}

}  // namespace

Client::Client(ClientOptions options) {
  coro::Runtime& runtime = coro::Runtime::Here();
  shards_ = new detail::ClientShards(runtime, MostShards(runtime), std::move(options));
}

Client::~Client() {
  delete shards_;
}

coro::Task<Response> Client::Get(std::string url, RequestOptions options) {
  return detail::Request(*shards_, "GET", std::move(url), {}, std::move(options));
}

coro::Task<Response> Client::Post(std::string url, std::string body, std::string content_type, RequestOptions options) {
  options.header_fields.push_back(Header{"Content-Type", std::move(content_type)});
  return detail::Request(*shards_, "POST", std::move(url), std::move(body), std::move(options));
}

coro::Task<Response> Client::Send(std::string method, std::string url, std::string body, RequestOptions options) {
  return detail::Request(*shards_, std::move(method), std::move(url), std::move(body), std::move(options));
}

}  // namespace fanout::http
