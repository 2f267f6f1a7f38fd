// The local tool bridge: three zero-egress tools for agents (knowledge search, board read,
// local OCR dispatch), their descriptors, the invocation request and its answer.
#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_reader.hpp"
#include "core/runtime/answers.hpp"

namespace ternivaldo::knowledge {
struct KnowledgeStore;
}

namespace ternivaldo::runtime {

struct LocalToolDescriptor {
    std::string name;
    std::string description;
    std::string egress_scope;
    std::optional<std::string> required_capability;  // null when absent
    nlohmann::json input_schema;
};

// The three tools, built anew on every call.
std::vector<LocalToolDescriptor> local_tool_catalog();
// Keys sorted; all five always present.
nlohmann::json serialize_local_tool_descriptor(const LocalToolDescriptor& descriptor);

struct LocalMcpInvokeRequest {
    std::string tool_name;
    nlohmann::json arguments;  // null when absent
    std::string security_mode = std::string(kDefaultSecurityMode);
};

extern const common::RecordSpec<LocalMcpInvokeRequest> kLocalMcpInvokeRequest;
std::expected<LocalMcpInvokeRequest, common::JsonError> parse_local_mcp_invoke_request(std::string_view body);

struct LocalMcpInvokeResponse {
    bool ok = false;
    std::string tool_name;
    std::string egress_scope;
    std::optional<nlohmann::json> result;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};

// Never fails: a tool failure or an unknown tool is an answer with `ok` false.
LocalMcpInvokeResponse invoke_local_tool(knowledge::KnowledgeStore& store, const LocalMcpInvokeRequest& request);

// The six keys in record order, absent values as null.
nlohmann::ordered_json local_mcp_invoke_response_json(const LocalMcpInvokeResponse& response);
std::string write_local_mcp_invoke_response(const LocalMcpInvokeResponse& response);

// The JSON numbers among `values`, each rounded to the nearest 32-bit float; others skipped.
std::vector<float> json_to_f32_vector(const std::vector<nlohmann::json>& values);

}  // namespace ternivaldo::runtime
