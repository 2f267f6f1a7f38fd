#include "core/gateway/routes_core.hpp"

#include "core/common/constants.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/json_body.hpp"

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

namespace {

const common::RecordSpec<UpdateModeRequest> kUpdateModeRequest{
    common::field("mode", &UpdateModeRequest::mode),
    common::field("cloud_region", &UpdateModeRequest::cloud_region),
};

nlohmann::json mode_json(const ModeState& mode) {
    return {{"cloud_origin", mode.cloud_origin}, {"cloud_region", mode.cloud_region}, {"mode", mode.mode}, {"ok", true}};
}

}  // namespace

void apply_mode_change(ModeState& state, const UpdateModeRequest& change) {
    if (change.mode && (*change.mode == "cloud-online" || *change.mode == "guest-offline" || *change.mode == "cloud-offline"))
        state.mode = *change.mode;
    if (change.cloud_region == "us") {
        state.cloud_region = "us";
        state.cloud_origin = kCloudOriginUs;
    } else if (change.cloud_region == "cn") {
        state.cloud_region = "cn";
        state.cloud_origin = kCloudOriginCn;
    }
}

asio::awaitable<Response> handle_get_mode(GatewayState& state, Request) {
    ModeState mode;
    {
        std::shared_lock lock(state.mode_lock);
        mode = state.mode;
    }
    nlohmann::json body = mode_json(mode);
    body["regions"] = {{"cn", kCloudOriginCn}, {"us", kCloudOriginUs}};
    co_return json_response(http::status::ok, body);
}

asio::awaitable<Response> handle_set_mode(GatewayState& state, Request req) {
    auto change = read_json_body(req, kUpdateModeRequest);
    if (!change) co_return std::move(change.error());
    nlohmann::json body;
    {
        std::unique_lock lock(state.mode_lock);
        apply_mode_change(state.mode, *change);
        body = mode_json(state.mode);
    }
    co_return json_response(http::status::ok, body);
}

}  // namespace ternivaldo::gateway
