// GET /v1/canvas/templates: the bearer token and the query map go to the listing; its
// refusals carry `error` and `message`, an internal failure only "INTERNAL_ERROR".
#pragma once
#include "core/gateway/http_types.hpp"

namespace ternivaldo::gateway {

struct GatewayState;

boost::asio::awaitable<Response> handle_canvas_templates(GatewayState& state, Request req);

}  // namespace ternivaldo::gateway
