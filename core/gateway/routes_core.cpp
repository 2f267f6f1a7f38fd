/*
 * Answers the core's health, status and service mode requests from the shared GatewayState. Health
 * reports fixed flags and start-up values, while status asks the API and web sides afresh on each
 * request and folds both results into one boot stage. The mode handlers share state.mode under
 * mode_lock: reads take it shared and copy, writes take it exclusively. Neither holds the lock
 * across a co_await, since a suspended coroutine could keep other requests waiting or resume on
 * another thread.
 */
#include "core/gateway/routes_core.hpp"

#include "core/common/constants.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/json_body.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>

namespace ternivaldo::gateway {

namespace asio = boost::asio;

// Probes nothing and takes no lock, so a dead upstream neither delays this answer nor changes its
// "ok".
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

constexpr auto kProbeTimeout = std::chrono::milliseconds(800);

const common::RecordSpec<UpdateModeRequest> kUpdateModeRequest{
    common::field("mode", &UpdateModeRequest::mode),
    common::field("cloud_region", &UpdateModeRequest::cloud_region),
};

// Reads several members through a reference, so the caller passes a private copy or holds
// mode_lock.
nlohmann::json mode_json(const ModeState& mode) {
    return {{"cloud_origin", mode.cloud_origin}, {"cloud_region", mode.cloud_region}, {"mode", mode.mode}, {"ok", true}};
}

}  // namespace

// Takes no lock itself; handle_set_mode calls it with mode_lock held exclusively. The two members
// are judged separately: {"mode":"x","cloud_region":"cn"} keeps the mode and still switches the
// region.
void apply_mode_change(ModeState& state, const UpdateModeRequest& change) {
    if (change.mode && (*change.mode == "cloud-online" || *change.mode == "guest-offline" || *change.mode == "cloud-offline"))
        state.mode = *change.mode;
    // An absent region compares unequal to both texts. Region and origin are set together so that
    // they always name the same cloud.
    if (change.cloud_region == "us") {
        state.cloud_region = "us";
        state.cloud_origin = kCloudOriginUs;
    } else if (change.cloud_region == "cn") {
        state.cloud_region = "cn";
        state.cloud_origin = kCloudOriginCn;
    }
}

asio::awaitable<bool> probe_api_upstream(GatewayState& state, std::string health_url) {
    net::Request request;
    request.url = std::move(health_url);
    request.timeout = kProbeTimeout;
    // Decided from the answer head; dropping the answer stops its body.
    auto answer = co_await state.proxy_client.send(std::move(request));
    // A failed or timed-out send has no status to read, so the answer is tested first.
    co_return answer && answer->status() >= 200 && answer->status() < 300;
}

asio::awaitable<WebProbe> probe_web_mode(GatewayState& state) {
    co_await state.static_folder->recheck_when_due(*state.blocking);
    // A usable folder wins over a configured upstream, which is then not asked.
    if (state.static_folder->current()) co_return WebProbe{"static-spa", true};
    // Reachable stays false here, so boot_stage gives "starting" at best.
    if (!state.config.web_upstream) co_return WebProbe{"api-only", false};
    net::Request request;
    request.url = *state.config.web_upstream;
    request.timeout = kProbeTimeout;
    auto answer = co_await state.proxy_client.send(std::move(request));
    // Looser than the API probe: a 404 still shows that a server is there, a 503 does not.
    co_return WebProbe{"upstream-proxy", answer && answer->status() < 500};
}

std::string_view boot_stage(bool api_reachable, bool web_reachable) {
    if (api_reachable && web_reachable) return "ready";
    if (api_reachable || web_reachable) return "starting";
    return "waiting-services";
}

asio::awaitable<Response> handle_core_status(GatewayState& state, Request) {
    using namespace asio::experimental::awaitable_operators;
    // The && runs both probes concurrently and waits for both, so their time-outs overlap instead
    // of adding up. Results come in operand order, which the binding relies on.
    const auto [api_reachable, web] =
        co_await (probe_api_upstream(state, state.config.api_upstream + "/healthz") && probe_web_mode(state));
    // The steady clock ignores wall clock changes; the cast truncates, so 59.9 s gives 59.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started_at);
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the answer.
    nlohmann::ordered_json body;
    body["ok"] = true;
    body["engine"] = kEngineName;
    body["version"] = state.config.version;
    body["gateway_url"] = state.gateway_url;
    body["api_upstream"] = state.config.api_upstream;
    body["api_reachable"] = api_reachable;
    body["web_reachable"] = web.reachable;
    body["boot_stage"] = boot_stage(api_reachable, web.reachable);
    body["web_mode"] = web.web_mode;
    body["supports_desktop"] = true;
    body["supports_browser"] = true;
    body["supports_websocket_proxy"] = true;
    body["update_manifest_url"] = state.config.update_manifest_url;
    body["uptime_secs"] = static_cast<std::uint64_t>(uptime.count());
    co_return json_response(http::status::ok, body);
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
        // Built before the lock is released, so the answer shows this request's result and not a
        // later writer's.
        body = mode_json(state.mode);
    }
    co_return json_response(http::status::ok, body);
}

}  // namespace ternivaldo::gateway
