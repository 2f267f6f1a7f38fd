#include "core/gateway/routes_models.hpp"

#include "core/common/json_reader.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/text.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/json_body.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/hardware.hpp"
#include "core/runtime/json_members.hpp"

namespace ternivaldo::gateway {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using runtime::find_member;

namespace {

constexpr auto kTagsTimeout = 2s;
constexpr auto kPullTimeout = 600s;
constexpr auto kChatTimeout = 120s;
constexpr std::size_t kMaxReplyBytes = 64u << 20;
constexpr std::string_view kChatUnavailable = "本地模型暂不可用: ";

using common::field;

const common::RecordSpec<ModelPullRequest> kModelPullRequest{"ModelPullRequest",
                                                             {field("model", &ModelPullRequest::model)}};
const common::RecordSpec<LocalChatMessage> kLocalChatMessage{
    "LocalChatMessage", {field("role", &LocalChatMessage::role), field("content", &LocalChatMessage::content)}};
const common::RecordSpec<LocalChatRequest> kLocalChatRequest{
    "LocalChatRequest",
    {field("model", &LocalChatRequest::model), field("messages", &LocalChatRequest::messages, kLocalChatMessage)}};

// The tags reply as JSON; one that cannot be read in time or is not JSON counts as an empty
// object (Ollama is still running).
asio::awaitable<json> read_json_reply(net::Response& reply) {
    auto text = co_await reply.read_all(kMaxReplyBytes);
    if (!text) co_return json::object();
    auto parsed = common::parse_json(*text);
    co_return parsed ? std::move(*parsed) : json::object();
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

std::vector<std::string> collect_model_names(const json& models) {
    std::vector<std::string> names;
    for (const json& model : models)
        if (const json* name = find_member(model, "name"); name && name->is_string())
            names.push_back(name->get<std::string>());
    return names;
}

bool has_recommended_model(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (name == kRecommendedModel || name.starts_with("qwen")) return true;
    return false;
}

json to_chat_messages(const std::vector<LocalChatMessage>& messages) {
    json out = json::array();
    for (const auto& message : messages) out.push_back({{"content", message.content}, {"role", message.role}});
    return out;
}

asio::awaitable<Response> handle_models_status(GatewayState& state, Request) {
    const std::string base = ollama_base_url(state.env);
    auto recommend = [env = state.env] { return runtime::recommend_local_models(env); };
    json hardware = co_await common::run_blocking(*state.blocking, std::move(recommend));
    std::vector<std::string> names;
    bool running = false;
    // Built apart from the co_await: a braced temporary inside it is freed twice by this compiler.
    net::Request request{.method = "GET", .url = base + "/api/tags", .timeout = kTagsTimeout};
    auto reply = co_await state.proxy_client.send(std::move(request));
    if (reply && is_success(reply->status())) {
        running = true;
        const json tags = co_await read_json_reply(*reply);
        if (const json* models = find_member(tags, "models"); models && models->is_array())
            names = collect_model_names(*models);
    }
    const bool recommended = has_recommended_model(names);
    co_return json_response(http::status::ok, json{{"hardware", std::move(hardware)},
                                                   {"has_recommended", recommended},
                                                   {"models", std::move(names)},
                                                   {"ok", true},
                                                   {"ollama_running", running},
                                                   {"ollama_url", base},
                                                   {"recommended_model", kRecommendedModel}});
}

asio::awaitable<Response> handle_models_pull(GatewayState& state, Request req) {
    auto body = read_json_body(req, kModelPullRequest);
    if (!body) co_return std::move(body.error());
    const std::string model(common::trim(body->model));
    if (model.empty()) co_return route_error(http::status::bad_request, "model is required");

    net::Request request{.method = "POST", .url = ollama_base_url(state.env) + "/api/pull", .timeout = kPullTimeout};
    request.json(common::to_json_text(json{{"name", model}, {"stream", false}}));
    auto reply = co_await state.proxy_client.send(std::move(request));
    if (!reply)
        co_return route_error(http::status::service_unavailable, "无法连接本机 Ollama 服务: " + reply.error().message);
    if (!is_success(reply->status()))
        co_return route_error(http::status::bad_gateway, "ollama returned HTTP " + std::to_string(reply->status()));
    // Ollama stops a pull whose client hangs up, so its answer is drained to the end (unread),
    // still within the pull's time-out.
    while (true) {
        auto chunk = co_await reply->next_chunk();
        if (!chunk)
            co_return route_error(http::status::service_unavailable,
                                  "无法连接本机 Ollama 服务: " + chunk.error().message);
        if (!*chunk) break;
    }
    co_return json_response(http::status::ok, json{{"model", model}, {"ok", true}, {"status", "installed"}});
}

asio::awaitable<Response> handle_models_chat(GatewayState& state, Request req) {
    auto body = read_json_body(req, kLocalChatRequest);
    if (!body) co_return std::move(body.error());
    // A named model is sent as it is, blanks included; a blank one gives the default.
    const std::string model =
        body->model && !common::is_blank(*body->model) ? *body->model : std::string(kRecommendedModel);

    net::Request request{.method = "POST", .url = ollama_base_url(state.env) + "/api/chat", .timeout = kChatTimeout};
    request.json(common::to_json_text(
        json{{"messages", to_chat_messages(body->messages)}, {"model", model}, {"stream", false}}));
    auto reply = co_await state.proxy_client.send(std::move(request));
    if (!reply)
        co_return route_error(http::status::service_unavailable, std::string(kChatUnavailable) + reply.error().message);
    if (!is_success(reply->status()))
        co_return route_error(http::status::bad_gateway, "本地模型返回 HTTP " + std::to_string(reply->status()));
    // A 2xx turn that breaks off or is not JSON is an Ollama that cannot be used, not an empty reply.
    auto raw = co_await reply->read_all(kMaxReplyBytes);
    if (!raw)
        co_return route_error(http::status::service_unavailable,
                              std::string(kChatUnavailable) + "unreadable reply: " + raw.error().message);
    const auto answer = common::parse_json(*raw);
    if (!answer)
        co_return route_error(http::status::service_unavailable,
                              std::string(kChatUnavailable) + "unreadable reply: " + answer.error().text());
    // Nor is one without a message text ({}, or Ollama's error object): an empty reply would
    // pass off a failure as the model's answer.
    const json* message = find_member(*answer, "message");
    const json* text = message ? find_member(*message, "content") : nullptr;
    if (!text || !text->is_string()) {
        const std::string said = runtime::string_member(*answer, "error");
        co_return route_error(http::status::service_unavailable, std::string(kChatUnavailable) +
                                                                     "unreadable reply: no message text" +
                                                                     (said.empty() ? "" : " (" + said + ")"));
    }
    co_return json_response(http::status::ok, json{{"model", model}, {"ok", true}, {"reply", text->get<std::string>()}});
}

}  // namespace ternivaldo::gateway
