// Capability execution by mode: the single entry that picks the local road, the cloud road,
// the private road or the hybrid fallback, and answers every refusal itself.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/runtime/capability_payload.hpp"
#include "core/runtime/local_execution.hpp"

namespace ternivaldo::net {
class HttpClient;
}

namespace ternivaldo::runtime {

class MemoryManager;

// The settings the remote roads take from the core configuration (trimmed, absent when blank).
struct RemoteSettings {
    std::optional<std::string> cloud_base_url;
    std::optional<std::string> cloud_api_key;
    std::optional<std::string> private_ai_base_url;
};

enum class EndpointSource { request, configuration };

// The request's key when not blank; else the configured key, but only for a configured endpoint,
// so the configured key never travels to an endpoint that a request named.
std::optional<std::string> resolve_cloud_api_key(const std::optional<std::string>& request_key, EndpointSource source,
                                                 const RemoteSettings& settings);

struct ExecutionOptions {
    LocalSources local{};  // its pool serves the remote roads too
    std::optional<std::chrono::milliseconds> remote_timeout{};  // see RemoteCall::timeout
};

// Never fails: refused modes, missing endpoints and road failures are answers with `ok` false.
boost::asio::awaitable<CapabilityAnswer> execute_capability(const CapabilityInvokePayload& payload,
                                                          const RemoteSettings& settings, MemoryManager& memory,
                                                          const net::HttpClient& client, std::string ollama_base_url,
                                                          ExecutionOptions options = {});

}  // namespace ternivaldo::runtime
