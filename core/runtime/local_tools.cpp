/*
 * Offers three tools to local callers, describes them with input schemas, and turns a JSON request
 * into a JSON response. A request is parsed into a record, matched by tool name and passed to its
 * handler; the response is then written with a fixed key order. Knowledge search and board read
 * both query the knowledge store through the evidence search, while the OCR tool only checks its
 * path argument. Bad arguments, store errors and unknown tools come back as responses with `ok`
 * false.
 */
#include "core/runtime/local_tools.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include "core/knowledge/evidence.hpp"
#include "core/runtime/json_members.hpp"

namespace ternivaldo::runtime {

using nlohmann::json;

namespace {

// These names serve both the published catalog and the dispatch in `invoke_local_tool`, so a new
// tool has to be added in both places.
constexpr std::string_view kKnowledgeSearch = "tn_local_knowledge_search";
constexpr std::string_view kOcr = "tn_local_ocr";
constexpr std::string_view kBoardRead = "tn_local_board_read";
constexpr std::string_view kLocal = "local";

json string_property() { return {{"type", "string"}}; }
json integer_property(int minimum, int maximum) {
    return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

// A non-negative integer argument clamped to 1..max; anything else gives the default.
std::uint64_t count_argument(const json& arguments, std::string_view key, std::uint64_t max,
                             std::uint64_t fallback) {
    const json* value = find_member(arguments, key);
    // The unsigned test keeps large values from being read as signed, where they could look
    // negative. With a maximum of 50 and a default of 5, 0 becomes 1 and 500 becomes 50, but -3,
    // 2.5 and "7" all give 5.
    if (!value || !value->is_number_integer() || (!value->is_number_unsigned() &&
                                                  value->get<std::int64_t>() < 0))
        return fallback;
    return std::clamp<std::uint64_t>(value->get<std::uint64_t>(), 1, max);
}

std::string trimmed_text_argument(const json& arguments, std::string_view key) {
    return std::string(common::trim(string_member(arguments, key)));
}

json hits_json(const std::vector<knowledge::EvidenceHit>& hits) {
    json list = json::array();
    for (const auto& hit : hits) list.push_back(knowledge::evidence_hit_json(hit));
    return list;
}

LocalMcpInvokeResponse success(const LocalMcpInvokeRequest& request, json result) {
    return {true, request.tool_name, std::string(kLocal), std::move(result), std::nullopt, std::nullopt};
}

// The scope is a parameter because an unknown tool is reported under "network", while the handlers
// report "local".
LocalMcpInvokeResponse failure(const LocalMcpInvokeRequest& request, std::string_view scope, std::string code,
                               std::string message) {
    return {false, request.tool_name, std::string(scope), std::nullopt, std::move(code), std::move(message)};
}

// The query is trimmed first, so one made of blanks is refused like a missing one. The security
// mode is only echoed in the answer; it does not change the search.
LocalMcpInvokeResponse knowledge_search(knowledge::KnowledgeStore& store, const LocalMcpInvokeRequest& request) {
    const json& arguments = request.arguments;
    std::string query = trimmed_text_argument(arguments, "query");
    if (query.empty()) return failure(request, kLocal, "INVALID_ARGUMENTS", "query is required");
    knowledge::EvidenceSearchRequest search{.query_text = std::move(query),
                                            .query_vector = {},
                                            .top_k = count_argument(arguments, "topK", 50, 5),
                                            .rerank = true};
    // Without an array here the vector stays empty and the search is given the text alone.
    if (const json* vector = find_member(arguments, "queryVector"); vector && vector->is_array())
        search.query_vector = json_to_f32_vector(vector->get<std::vector<json>>());
    auto hits = knowledge::search_evidence(store, search);
    if (!hits) return failure(request, kLocal, "LOCAL_KNOWLEDGE_ERROR", std::move(hits.error()));
    return success(request, {{"hits", hits_json(*hits)}, {"securityMode", request.security_mode}});
}

// The board id itself is the query text, and a missing or non-string one becomes "whiteboard".
// Unlike the knowledge search, this one asks for no reranking and allows up to 100 items, 20 by
// default.
LocalMcpInvokeResponse board_read(knowledge::KnowledgeStore& store, const LocalMcpInvokeRequest& request) {
    const json& arguments = request.arguments;
    const json* board_value = find_member(arguments, "boardId");
    // The board text is searched as it is sent, an empty one included.
    std::string board = board_value && board_value->is_string() ? board_value->get<std::string>() : "whiteboard";
    // Copied, not moved, because the id is needed again in the answer.
    knowledge::EvidenceSearchRequest search{
        .query_text = board, .query_vector = {}, .top_k = count_argument(arguments, "limit", 100, 20), .rerank = false};
    auto hits = knowledge::search_evidence(store, search);
    if (!hits) return failure(request, kLocal, "LOCAL_BOARD_READ_ERROR", std::move(hits.error()));
    return success(request, {{"boardId", std::move(board)}, {"items", hits_json(*hits)}, {"source", "local-sqlite"}});
}

// Neither opens the file nor runs a model: the answer repeats the path and names the models
// recommended for the job.
LocalMcpInvokeResponse ocr(const LocalMcpInvokeRequest& request) {
    std::string path = trimmed_text_argument(request.arguments, "imagePath");
    if (path.empty()) return failure(request, kLocal, "INVALID_ARGUMENTS", "imagePath is required");
    if (path.starts_with("http://") || path.starts_with("https://"))
        return failure(request, kLocal, "LOCAL_SANDBOX_REMOTE_URI_FORBIDDEN",
                       "tn_local_ocr only accepts local file paths, never remote URLs");
    return success(request, {{"capability", "document.ocr"},
                             {"imagePath", std::move(path)},
                             {"recommendedModels", {"pp-ocrv5-mobile", "qwen3.5:4b"}},
                             {"status", "dispatched-local"}});
}

// Round to nearest; a plain cast is undefined beyond the float range, where IEEE rounding
// gives the largest float up to half an ulp past it and an infinity from there on.
float nearest_f32(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kOverflow = 0x1.ffffffp127;  // max + half an ulp
    // NaN has to pass here, as every comparison with it is false and it would otherwise end up as
    // an infinity. Beyond the range, 3.4028235e38 still gives the largest float, whereas -1e39
    // gives minus infinity.
    if (std::isnan(value) || std::abs(value) <= kMax) return static_cast<float>(value);
    const float sign = value < 0 ? -1.0f : 1.0f;
    return std::abs(value) < kOverflow ? sign * std::numeric_limits<float>::max()
                                       : sign * std::numeric_limits<float>::infinity();
}

json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

// The bounds in the schemas repeat the limits that the handlers pass to `count_argument`, 50 for
// `topK` and 100 for `limit`; change them together. The board tool requires no argument because
// its handler has a default for both.
std::vector<LocalToolDescriptor> local_tool_catalog() {
    return {
        {std::string(kKnowledgeSearch),
         "Search local SQLite/LanceDB multimodal evidence and notes (zero egress).",
         std::string(kLocal),
         "embedding.encode",
         {{"type", "object"},
          {"properties", {{"query", string_property()}, {"topK", integer_property(1, 50)}}},
          {"required", {"query"}}}},
        {std::string(kOcr),
         "Extract structured text from a local whiteboard snapshot or image via PP-OCRv5 / Qwen3.5.",
         std::string(kLocal),
         "document.ocr",
         {{"type", "object"},
          {"properties", {{"imagePath", string_property()}, {"language", string_property()}}},
          {"required", {"imagePath"}}}},
        {std::string(kBoardRead),
         "Read local whiteboard sticky notes and evidence items stored in the local workspace.",
         std::string(kLocal),
         std::nullopt,
         {{"type", "object"},
          {"properties", {{"boardId", string_property()}, {"limit", integer_property(1, 100)}}}}},
    };
}

// A tool without a required capability still shows the key, with null as its value.
json serialize_local_tool_descriptor(const LocalToolDescriptor& descriptor) {
    return {{"description", descriptor.description},
            {"egressScope", descriptor.egress_scope},
            {"inputSchema", descriptor.input_schema},
            {"name", descriptor.name},
            {"requiredCapability", optional_json(descriptor.required_capability)}};
}

using common::field;
using R = LocalMcpInvokeRequest;

// `securityMode` is the one field with a default, so a request may leave it out.
const common::RecordSpec<R> kLocalMcpInvokeRequest{
    "LocalMcpInvokeRequest",
    {
        field("toolName", &R::tool_name),
        field("arguments", &R::arguments).raw(),
        field("securityMode", &R::security_mode).default_to(std::string(kDefaultSecurityMode)),
    }};

std::expected<R, common::JsonError> parse_local_mcp_invoke_request(std::string_view body) {
    return common::read_json_record(body, kLocalMcpInvokeRequest);
}

// Names must match exactly, including case. The store is used by two of the tools; OCR works
// without it.
LocalMcpInvokeResponse invoke_local_tool(knowledge::KnowledgeStore& store, const LocalMcpInvokeRequest& request) {
    if (request.tool_name == kKnowledgeSearch) return knowledge_search(store, request);
    if (request.tool_name == kBoardRead) return board_read(store, request);
    if (request.tool_name == kOcr) return ocr(request);
    return failure(request, "network", "MCP_TOOL_NOT_IN_LOCAL_SANDBOX",
                   "Tool '" + request.tool_name + "' is not registered in the local zero-egress MCP bridge");
}

// Keys appear in the order they are assigned here, so moving a line changes the output. All six
// are written each time, with null for what does not apply. The result goes through text because
// its type sorts keys and the outer one keeps insertion order.
nlohmann::ordered_json local_mcp_invoke_response_json(const LocalMcpInvokeResponse& response) {
    nlohmann::ordered_json out;
    out["ok"] = response.ok;
    out["toolName"] = response.tool_name;
    out["egressScope"] = response.egress_scope;
    // The result is a free value: its own keys stay sorted inside the ordered record.
    out["result"] = response.result ? nlohmann::ordered_json::parse(common::to_json_text(*response.result))
                                    : nlohmann::ordered_json(nullptr);
    out["errorCode"] = common::json_or_null(response.error_code);
    out["errorMessage"] = common::json_or_null(response.error_message);
    return out;
}

std::string write_local_mcp_invoke_response(const LocalMcpInvokeResponse& response) {
    return common::to_json_text(local_mcp_invoke_response_json(response));
}

// Elements that are not numbers are left out, not replaced by zero, so the result can be shorter
// than the input: [1, "x", 2.5] gives two floats, and later values move up.
std::vector<float> json_to_f32_vector(const std::vector<json>& values) {
    std::vector<float> out;
    for (const json& value : values) {
        if (!value.is_number()) continue;
        double wide = 0;
        // Asked first because the integer test is true for unsigned values too; 2^63 read as a
        // signed number would turn negative.
        if (value.is_number_unsigned()) wide = static_cast<double>(value.get<std::uint64_t>());
        else if (value.is_number_integer()) wide = static_cast<double>(value.get<std::int64_t>());
        else wide = value.get<double>();
        out.push_back(nearest_f32(wide));
    }
    return out;
}

}  // namespace ternivaldo::runtime
