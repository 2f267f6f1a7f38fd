// The routes into the capability runtime: execution, catalog, policy, model memory, native
// adapters and the local tool bridge.
#pragma once
#include "core/gateway/http_types.hpp"

#include <optional>
#include <string>

namespace ternivaldo::gateway {

struct GatewayState;

// POST /v1/capabilities/invoke and POST /v1/runtime/execute.
boost::asio::awaitable<Response> handle_capabilities_invoke(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_capabilities_catalog(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_runtime_policy(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_runtime_memory(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_runtime_unload(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_runtime_adapters(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_mcp_tools(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_mcp_invoke(GatewayState& state, Request req);

// The POST /v1/runtime/unload body: absent or null `model_id` unloads every resident model.
struct UnloadRequest {
    std::optional<std::string> model_id;
};

}  // namespace ternivaldo::gateway
