#include "core/runtime/execution.hpp"

#include "core/common/text.hpp"
#include "core/runtime/remote_execution.hpp"

namespace ternivaldo::runtime {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

// The source travels with the address because resolve_cloud_api_key needs it later.
struct Endpoint {
    std::string url;
    EndpointSource source;
};

std::optional<Endpoint> resolve_endpoint(const CapabilityInvokePayload& payload,
                                         const std::optional<std::string>& configured) {
    // The request's endpoint wins over the configured one. A blank value counts as absent, so a
    // blank `cloudEndpoint` falls back to the setting.
    if (auto own = common::non_blank(payload.cloud_endpoint)) return Endpoint{*own, EndpointSource::request};
    if (auto setting = common::non_blank(configured)) return Endpoint{*setting, EndpointSource::configuration};
    return std::nullopt;
}

// One execution: the request, what it runs on, and the instant every latency counts from.
struct Execution {
    Clock::time_point start;
    // These are references, so an Execution must not outlive what it was built from. In
    // execute_capability, `options` is the coroutine's own parameter and lives as long as `run`.
    const CapabilityInvokePayload& payload;
    const RemoteSettings& settings;
    const net::HttpClient& client;
    const ExecutionOptions& options;

    CapabilityAnswer refuse(std::string_view code, std::string message, std::optional<json> provenance,
                            std::optional<json> memory = std::nullopt) const {
        return failure_answer(payload.capability, code, message, std::move(provenance), std::move(memory), start);
    }

    // A refusal after the local road failed, stamped with what the local road knew.
    CapabilityAnswer local_refusal(const LocalFailure& failure, std::string_view code, std::string message,
                                   bool cloud_authorized) const {
        return refuse(code, std::move(message),
                      build_provenance(payload.security_mode, "local", false, cloud_authorized, failure.model_id,
                                       failure.model_version, failure.backend),
                      failure.memory);
    }

    CapabilityAnswer remote_refusal(RemoteRoad road, std::string_view code, std::string message,
                                    bool cloud_authorized) const {
        return refuse(code, std::move(message),
                      build_provenance(payload.security_mode, road.target, false, cloud_authorized, "none", "none",
                                       road.backend));
    }

    RemoteCall remote_call(Endpoint endpoint, RemoteRoad road, bool fallback_triggered) const {
        return {.endpoint = std::move(endpoint.url),
                .road = road,
                .key = resolve_cloud_api_key(payload.cloud_api_key, endpoint.source, settings),
                .fallback_triggered = fallback_triggered,
                .timeout = options.remote_timeout,
                .pool = options.local.pool};
    }
};

}  // namespace

std::optional<std::string> resolve_cloud_api_key(const std::optional<std::string>& request_key, EndpointSource source,
                                                 const RemoteSettings& settings) {
    if (auto own = common::non_blank(request_key)) return own;
    // The configured key goes only with the configured endpoint. If a request names its own
    // endpoint but sends no key, the result is no key, so the stored one is not sent to an address
    // chosen by the request.
    if (source == EndpointSource::configuration) return common::non_blank(settings.cloud_api_key);
    return std::nullopt;
}

awaitable<CapabilityAnswer> execute_capability(const CapabilityInvokePayload& payload, const RemoteSettings& settings,
                                   MemoryManager& memory, const net::HttpClient& client, std::string ollama_base_url,
                                   ExecutionOptions options) {
    const Execution run{Clock::now(), payload, settings, client, options};
    const std::string& mode = payload.security_mode;

    if (mode == "local-only") {
        auto local = co_await execute_local(run.start, client, std::move(ollama_base_url), memory, payload,
                                            std::move(options.local));
        if (local) co_return std::move(*local);
        const auto& failure = local.error();
        co_return run.local_refusal(failure, payload.cloud_authorized ? "LOCAL_ONLY_CLOUD_BLOCKED" : failure.code,
                                    failure.message, payload.cloud_authorized);
    }
    if (mode == "hybrid-ai") {
        auto local = co_await execute_local(run.start, client, std::move(ollama_base_url), memory, payload,
                                            std::move(options.local));
        if (local) co_return std::move(*local);
        const auto& failure = local.error();
        if (!payload.cloud_authorized)
            co_return run.local_refusal(failure, "CLOUD_AUTHORIZATION_REQUIRED",
                                        "Local execution failed (" + failure.message +
                                            ") and hybrid cloud fallback requires cloudAuthorized=true",
                                        false);
        auto endpoint = resolve_endpoint(payload, settings.cloud_base_url);
        if (!endpoint)
            co_return run.local_refusal(failure, "CLOUD_ENDPOINT_UNCONFIGURED",
                                        "Local execution failed (" + failure.message +
                                            ") and no cloud endpoint is configured for fallback",
                                        true);
        RemoteCall call = run.remote_call(std::move(*endpoint), kCloudRoad, true);
        co_return co_await execute_cloud(run.start, client, payload, std::move(call));
    }
    if (mode == "cloud-only") {
        if (!payload.cloud_authorized)
            co_return run.remote_refusal(kCloudRoad, "CLOUD_AUTHORIZATION_REQUIRED",
                                         "cloud-only mode requires explicit cloudAuthorized=true", false);
        auto endpoint = resolve_endpoint(payload, settings.cloud_base_url);
        if (!endpoint)
            co_return run.remote_refusal(kCloudRoad, "CLOUD_ENDPOINT_UNCONFIGURED",
                                         "No cloud endpoint configured (set cloudEndpoint or TERNIVALDO_CLOUD_BASE_URL)",
                                         true);
        RemoteCall call = run.remote_call(std::move(*endpoint), kCloudRoad, false);
        co_return co_await execute_cloud(run.start, client, payload, std::move(call));
    }
    if (mode == "private-ai") {
        auto endpoint = resolve_endpoint(payload, settings.private_ai_base_url);
        if (!endpoint)
            co_return run.remote_refusal(
                kPrivateRoad, "CLOUD_ENDPOINT_UNCONFIGURED",
                "No private-ai endpoint configured (set cloudEndpoint or TERNIVALDO_PRIVATE_AI_BASE_URL)",
                payload.cloud_authorized);
        RemoteCall call = run.remote_call(std::move(*endpoint), kPrivateRoad, false);
        co_return co_await execute_cloud(run.start, client, payload, std::move(call));
    }
    co_return run.refuse("INVALID_EXECUTION_MODE", "Unsupported executionMode: " + mode, std::nullopt);
}

}  // namespace ternivaldo::runtime
