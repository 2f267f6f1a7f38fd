// One capability run on an OpenAI-compatible endpoint (the cloud road and the private road):
// an embeddings call for "embedding.encode", a chat completion for everything else.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/answers.hpp"
#include "core/runtime/capability_payload.hpp"

namespace ternivaldo::common {
class BlockingPool;
}

namespace ternivaldo::net {
class HttpClient;
}

namespace ternivaldo::runtime {

// The labels that tell the two remote roads apart in the provenance.
struct RemoteRoad {
    std::string_view target;   // `actualTarget`, also the `modelVersion`
    std::string_view backend;  // `backend`
};
inline constexpr RemoteRoad kCloudRoad{"cloud", "cloud-openai-compat"};
inline constexpr RemoteRoad kPrivateRoad{"private", "private-ai"};

inline constexpr std::string_view kDefaultRemoteModel = "gpt-4o-mini";

// The model sent: `cloudModel`, else `preferredModelId`, else the default; trimmed.
std::string remote_model(const CapabilityInvokePayload& payload);

// The request body of the call the capability makes (keys sorted).
nlohmann::json remote_request_body(const CapabilityInvokePayload& payload, std::string_view model);

struct RemoteCall {
    std::string endpoint;            // not blank, already trimmed
    RemoteRoad road;
    std::optional<std::string> key;  // the bearer key, when one was resolved
    bool fallback_triggered = false;
    // Replaces the endpoint's time-outs (120 s chat, 60 s embeddings), so tests can stall a reply.
    std::optional<std::chrono::milliseconds> timeout{};
    common::BlockingPool* pool = nullptr;  // for the work on a large answer (common/body_work.hpp)
};

// Exactly one request, never retried; every failure is an answer with `ok` false.
boost::asio::awaitable<CapabilityAnswer> execute_cloud(Clock::time_point start, const net::HttpClient& client,
                                                       const CapabilityInvokePayload& payload, RemoteCall call);

}  // namespace ternivaldo::runtime
