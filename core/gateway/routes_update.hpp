// The update and web hot-fix routes: thin handlers over the updater, sharing its state with
// the desktop shell's update commands.
#pragma once
#include "core/gateway/http_types.hpp"

namespace ternivaldo::gateway {

struct GatewayState;

boost::asio::awaitable<Response> handle_update_check(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_update_status(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_update_download(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_update_install(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_web_hotfix_status(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_web_hotfix_apply(GatewayState& state, Request req);

}  // namespace ternivaldo::gateway
