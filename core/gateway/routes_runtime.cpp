#include "core/gateway/routes_runtime.hpp"

#include "core/common/body_work.hpp"

#include "core/gateway/gateway.hpp"
#include "core/gateway/json_body.hpp"
#include "core/runtime/catalog.hpp"
#include "core/runtime/execution.hpp"
#include "core/runtime/hardware.hpp"
#include "core/runtime/local_tools.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/runtime/native_adapters.hpp"

namespace ternivaldo::gateway {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Ties the JSON key to the optional member: {"model_id": "a"} asks for one model, while {} leaves
// the member empty, which means all of them.
const common::RecordSpec<UnloadRequest> kUnloadRequest{"UnloadRequest",
                                                       {common::field("model_id", &UnloadRequest::model_id)}};

// The probe may start a child and wait for it: on the blocking pool.
asio::awaitable<runtime::HardwareProfile> probe_hardware(const GatewayState& state) {
    // The job carries its own copy of env, so the pool thread does not reach into the gateway
    // state.
    auto probe = [env = state.env] { return runtime::detect_hardware_profile(env); };
    co_return co_await common::run_blocking(*state.blocking, std::move(probe));
}

}  // namespace

asio::awaitable<Response> handle_capabilities_invoke(GatewayState& state, Request req) {
    auto payload = read_json_body(req, runtime::kCapabilityInvokePayload);
    if (!payload) co_return std::move(payload.error());
    std::string ollama = state.config.ollama_host ? *state.config.ollama_host : ollama_base_url(state.env);
    const runtime::RemoteSettings settings{state.config.cloud_base_url, state.config.cloud_api_key,
                                           state.config.private_ai_base_url};
    const auto memory = co_await memory_manager(state);
    // The local road probes the hardware once per request, on the pool like the catalog's.
    runtime::ExecutionOptions options{
        .local = {.tier = [env = state.env] { return runtime::detect_hardware_profile(env).tier; },
                  .pool = state.blocking.get()}};
    auto answer = co_await runtime::execute_capability(*payload, settings, *memory, state.proxy_client,
                                                       std::move(ollama), std::move(options));
    const std::size_t bytes = answer.peer_bytes;
    auto write = [answer = std::move(answer)] { return answer.text(); };
    std::string text = co_await common::work_on_body(state.blocking.get(), bytes, std::move(write));
    co_return json_text_response(http::status::ok, std::move(text));
}

asio::awaitable<Response> handle_capabilities_catalog(GatewayState& state, Request) {
    // The probe runs first and always, also when the catalog then fails.
    const auto profile = co_await probe_hardware(state);
    auto catalog = runtime::load_builtin_catalog();
    // A catalog that fails to load becomes a 500 with its error text and ok false; the profile
    // already probed is then dropped.
    if (!catalog) co_return json_response(http::status::internal_server_error, json{{"error", catalog.error()}, {"ok", false}});
    co_return json_response(http::status::ok, json{{"catalog", runtime::serialize_model_catalog(*catalog)},
                                                   {"hardware", runtime::hardware_profile_json(profile)},
                                                   {"ok", true}});
}

asio::awaitable<Response> handle_runtime_policy(GatewayState& state, Request) {
    const auto profile = co_await probe_hardware(state);
    const CoreConfig& config = state.config;
    // The cloud and private settings are reported only as set or not set, so neither the key nor
    // an endpoint address enters the answer. A true flag says a value exists, not that it works.
    co_return json_response(http::status::ok,
                            json{{"cloudApiKeyConfigured", config.cloud_api_key.has_value()},
                                 {"cloudEndpointConfigured", config.cloud_base_url.has_value()},
                                 {"defaultMode", runtime::default_security_mode()},
                                 {"hardware", runtime::hardware_profile_json(profile)},
                                 {"hardwareTier", profile.tier},
                                 {"ok", true},
                                 {"privateAiEndpointConfigured", config.private_ai_base_url.has_value()},
                                 {"supportedModes", {"local-only", "hybrid-ai", "private-ai", "cloud-only"}}});
}

asio::awaitable<Response> handle_runtime_memory(GatewayState& state, Request) {
    const auto memory = co_await memory_manager(state);
    co_return json_response(http::status::ok, runtime::memory_status_json(memory->snapshot()));
}

asio::awaitable<Response> handle_runtime_unload(GatewayState& state, Request req) {
    auto body = read_json_body(req, kUnloadRequest);
    if (!body) co_return std::move(body.error());
    // Two separate holds of the manager's lock: the snapshot shows the table after the release.
    const auto memory = co_await memory_manager(state);
    // The result is kept in a local, so the release is complete before the answer takes its
    // snapshot. Another request can use the manager in between, so `memory` need not differ from
    // the earlier table by exactly the `unloaded` models.
    auto unloaded = memory->release(body->model_id);
    co_return json_response(http::status::ok, json{{"memory", runtime::memory_status_value(memory->snapshot())},
                                                   {"ok", true},
                                                   {"unloaded", std::move(unloaded)}});
}

asio::awaitable<Response> handle_runtime_adapters(GatewayState&, Request) {
    // Starts as an explicit array, since a default json value is null: an empty registry then
    // still answers with [].
    json adapters = json::array();
    for (const auto& descriptor : runtime::native_adapter_registry()) adapters.push_back(runtime::to_json(descriptor));
    co_return json_response(http::status::ok, json{{"adapters", std::move(adapters)},
                                                   {"localVectorEngine", "lancedb-columnar-compat"},
                                                   {"ok", true},
                                                   {"storageScheme", "B"}});
}

asio::awaitable<Response> handle_mcp_tools(GatewayState&, Request) {
    json tools = json::array();
    for (const auto& tool : runtime::local_tool_catalog()) tools.push_back(runtime::serialize_local_tool_descriptor(tool));
    co_return json_response(http::status::ok, json{{"egressScope", "local"}, {"ok", true}, {"tools", std::move(tools)}});
}

asio::awaitable<Response> handle_mcp_invoke(GatewayState& state, Request req) {
    auto request = read_json_body(req, runtime::kLocalMcpInvokeRequest);
    if (!request) co_return std::move(request.error());
    // The parsed call moves into the job, which therefore does not depend on the request body's
    // local while it runs on a pool thread.
    auto invoke = [store = state.knowledge, call = std::move(*request)] {
        return runtime::invoke_local_tool(*store, call);
    };
    const auto answer = co_await common::run_blocking(*state.blocking, std::move(invoke));
    // The runtime has already written this answer as JSON text, so it is sent as text and not
    // built into a json value again.
    co_return json_text_response(http::status::ok, runtime::write_local_mcp_invoke_response(answer));
}

}  // namespace ternivaldo::gateway
