// The core's own routes: health, status and the service mode.
#pragma once
#include "core/gateway/http_types.hpp"

#include <optional>
#include <string>

namespace ternivaldo::gateway {

struct GatewayState;
struct ModeState;

boost::asio::awaitable<Response> handle_core_health(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_core_status(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_get_mode(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_set_mode(GatewayState& state, Request req);

// True when the API upstream's health URL answers 2xx within 800 ms (body not read).
boost::asio::awaitable<bool> probe_api_upstream(GatewayState& state, std::string health_url);

struct WebProbe {
    std::string_view web_mode;  // "static-spa", "upstream-proxy" or "api-only"
    bool reachable = false;
};
// The static folder when usable, else the web upstream: reachable when it answers below 500
// within 800 ms.
boost::asio::awaitable<WebProbe> probe_web_mode(GatewayState& state);

// "ready" when both are reachable, "starting" when one is, else "waiting-services".
std::string_view boot_stage(bool api_reachable, bool web_reachable);

// The POST /_core/mode body: absent or null members change nothing.
struct UpdateModeRequest {
    std::optional<std::string> mode;
    std::optional<std::string> cloud_region;
};

// Applies the accepted values of `change` (exact texts only); others are dropped silently.
void apply_mode_change(ModeState& state, const UpdateModeRequest& change);

}  // namespace ternivaldo::gateway
