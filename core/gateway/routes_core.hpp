// The core's own routes: health, status and the service mode.
#pragma once
#include "core/gateway/http_types.hpp"

#include <optional>
#include <string>

namespace ternivaldo::gateway {

struct GatewayState;
struct ModeState;

boost::asio::awaitable<Response> handle_core_health(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_get_mode(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_set_mode(GatewayState& state, Request req);

// The POST /_core/mode body: absent or null members change nothing.
struct UpdateModeRequest {
    std::optional<std::string> mode;
    std::optional<std::string> cloud_region;
};

// Applies the accepted values of `change` (exact texts only); others are dropped silently.
void apply_mode_change(ModeState& state, const UpdateModeRequest& change);

}  // namespace ternivaldo::gateway
