// The core's own routes: health, status and the service mode.
#pragma once
#include "core/gateway/http_types.hpp"

namespace ternivaldo::gateway {

struct GatewayState;

boost::asio::awaitable<Response> handle_core_health(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_get_mode(GatewayState& state, Request req);

}  // namespace ternivaldo::gateway
