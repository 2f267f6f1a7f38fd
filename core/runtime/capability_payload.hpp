// The body of a capability request, as the gateway reads it. Texts stay as sent (untrimmed).
#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/json_reader.hpp"
#include "core/runtime/answers.hpp"

namespace ternivaldo::runtime {

struct CapabilityInvokePayload {
    std::string capability;
    std::string security_mode = std::string(kDefaultSecurityMode);
    bool cloud_authorized = false;
    std::optional<std::string> preferred_model_id;
    std::optional<std::string> cloud_endpoint;
    std::optional<std::string> cloud_api_key;
    std::optional<std::string> cloud_model;
    std::optional<std::string> trace_id;
    std::optional<std::string> adapter_endpoint;
    nlohmann::json input;  // null when absent
};

// The field table: ten fields in wire order (the array form follows it), `executionMode`
// also read as `securityMode` or `security_mode`, `adapterEndpoint` as `adapter_endpoint`.
extern const common::RecordSpec<CapabilityInvokePayload> kCapabilityInvokePayload;

std::expected<CapabilityInvokePayload, common::JsonError> parse_capability_invoke_payload(std::string_view body);

}  // namespace ternivaldo::runtime
