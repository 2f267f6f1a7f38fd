// The system's side of the native adapter services (speech recognition, OCR, image
// generation and editing, speech synthesis): which capability goes where, the request body,
// the call with its time-out and error classes, and one output shape per kind.
#pragma once
#include "core/runtime/answers.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ternivaldo::common {
class BlockingPool;
}

namespace ternivaldo::net {
class HttpClient;
}

namespace ternivaldo::runtime {

enum class AdapterKind { asr, ocr, image, tts };

struct AdapterKindInfo {
    std::string_view env_var;
    std::string_view default_base_url;
    std::chrono::seconds timeout;
    std::string_view backend_label;
    std::string_view message_name;
    std::size_t answer_limit;  // the answer is held whole (audio, images in base64)
};
const AdapterKindInfo& adapter_kind_info(AdapterKind kind);

// The capabilities the adapters serve, each with its kind.
struct AdapterCapability {
    std::string_view capability;
    AdapterKind kind;
};
std::span<const AdapterCapability> adapter_capabilities();

// Exact, case-sensitive match against adapter_capabilities().
std::optional<AdapterKind> adapter_kind_for_capability(std::string_view capability);

// The four configured base URLs, trimmed and without trailing "/"; absent when unset or blank.
struct NativeAdapterEndpoints {
    std::optional<std::string> asr;
    std::optional<std::string> ocr;
    std::optional<std::string> image;
    std::optional<std::string> tts;

    static NativeAdapterEndpoints from_env();
    const std::optional<std::string>& for_kind(AdapterKind kind) const;
};

// Override, then the given endpoints, then the environment read now, then the default.
std::string resolve_adapter_endpoint(const NativeAdapterEndpoints& endpoints, AdapterKind kind,
                                     std::optional<std::string_view> override_url);

// The path the kind posts to; image editing has its own.
std::string_view adapter_path(AdapterKind kind, std::string_view capability);

nlohmann::json build_adapter_request(AdapterKind kind, std::string_view capability, std::string_view model_id,
                                     const nlohmann::json& input);

// The answer's text normalised for the kind, handed on as it stands with what normalisation adds;
// a text that is not JSON fails as the strict reader says.
std::expected<AnswerSlices, common::JsonError> normalize_adapter_output(AdapterKind kind, std::string answer);
// Of one element as it stands in a text: the first of `b64_json`, `imageBase64`, `url`,
// `imageUrl` that it has, as it stands.
std::optional<std::string_view> pick_image_field(std::string_view element);
// Of a list as it stands in a text: in order, the `text` of every element that is an object
// whose `text` is a JSON text, as it stands (quoted and escaped).
void collect_text_fields(std::string_view elements, const std::function<void(std::string_view)>& each_text);

struct AdapterSuccess {
    CapabilityOutput output;
    std::string backend;
    std::string endpoint;
    std::size_t answer_bytes = 0;  // of the adapter's answer
};

struct AdapterFailure {
    std::string code;
    std::string message;
    std::string backend;
};

using AdapterOutcome = std::variant<AdapterSuccess, AdapterFailure>;

// One POST to the adapter; every failure comes back as an AdapterFailure, nothing is retried.
// A large answer is normalised on `pool` (see common/body_work.hpp).
boost::asio::awaitable<AdapterOutcome> call_native_adapter(const net::HttpClient& client,
                                                           const NativeAdapterEndpoints& endpoints, AdapterKind kind,
                                                           std::string capability, std::string model_id,
                                                           nlohmann::json input,
                                                           std::optional<std::string> override_url,
                                                           std::optional<std::string> trace_id,
                                                           common::BlockingPool* pool = nullptr);

enum class NativeBackendKind { mistral_rs, ort, sherpa_onnx, dedicated_flux2, ollama };
std::string_view native_backend_text(NativeBackendKind kind);

struct NativeAdapterDescriptor {
    std::string model_id;
    NativeBackendKind backend;
    std::vector<std::string> capabilities;
    std::uint64_t memory_budget_mb;
    std::string load_policy;
    bool lgpl_free;
};

nlohmann::json to_json(const NativeAdapterDescriptor& descriptor);

// A fresh list of the eight registered adapter models, in their fixed order.
std::vector<NativeAdapterDescriptor> native_adapter_registry();

}  // namespace ternivaldo::runtime
