// The knowledge and benchmark routes: each reads its body, calls one store operation and
// shapes the answer; a store error is 500 with the store's text.
#pragma once
#include "core/gateway/http_types.hpp"

namespace ternivaldo::gateway {

struct GatewayState;

boost::asio::awaitable<Response> handle_knowledge_ingest(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_knowledge_search(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_knowledge_stats(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_benchmark_record(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_benchmark_summary(GatewayState& state, Request req);

}  // namespace ternivaldo::gateway
