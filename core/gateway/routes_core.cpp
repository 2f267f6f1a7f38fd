#include "core/gateway/routes_core.hpp"

#include "core/common/constants.hpp"
#include "core/gateway/gateway.hpp"

#include <mutex>

namespace ternivaldo::gateway {

namespace asio = boost::asio;

asio::awaitable<Response> handle_core_health(GatewayState& state, Request) {
    co_return json_response(http::status::ok, nlohmann::json{
                                                  {"engine", kEngineName},
                                                  {"gateway_url", state.gateway_url},
                                                  {"ok", true},
                                                  {"supports_browser", true},
                                                  {"supports_desktop", true},
                                                  {"supports_websocket_proxy", true},
                                                  {"version", state.config.version},
                                              });
}

asio::awaitable<Response> handle_get_mode(GatewayState& state, Request) {
    ModeState mode;
    {
        std::shared_lock lock(state.mode_lock);
        mode = state.mode;
    }
    nlohmann::ordered_json regions;
    regions["cn"] = kCloudOriginCn;
    regions["us"] = kCloudOriginUs;
    nlohmann::ordered_json body;
    body["cloud_origin"] = mode.cloud_origin;
    body["cloud_region"] = mode.cloud_region;
    body["mode"] = mode.mode;
    body["ok"] = true;
    body["regions"] = regions;
    co_return json_response(http::status::ok, body);
}

}  // namespace ternivaldo::gateway
