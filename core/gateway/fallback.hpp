// Every request that no route serves: a websocket upgrade, an API path, the static folder,
// the web upstream, or the 503 that says neither is configured, in that order.
#pragma once
#include <boost/asio/awaitable.hpp>

namespace ternivaldo::gateway {

struct GatewayState;
class FallbackExchange;

boost::asio::awaitable<void> handle_fallback(GatewayState& state, FallbackExchange& exchange);

}  // namespace ternivaldo::gateway
