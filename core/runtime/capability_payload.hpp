// The body of a capability request, as the gateway reads it. Texts stay as sent (untrimmed).
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

}  // namespace ternivaldo::runtime
