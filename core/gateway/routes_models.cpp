#include "core/gateway/routes_models.hpp"

#include "core/common/body_work.hpp"
#include "core/common/json_reader.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/large_bodies.hpp"
#include "core/common/text.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/json_body.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/hardware.hpp"

namespace ternivaldo::gateway {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kTagsTimeout = 2s;
constexpr auto kPullTimeout = 600s;
constexpr auto kChatTimeout = 120s;
// A chat turn's reply is one message; this holds any, as the cloud chat road's cap does.
constexpr std::size_t kChatReplyLimit = 16u << 20;
// A tag list names each installed model in a few hundred bytes: thousands of models fit.
constexpr std::size_t kTagsReplyLimit = 16u << 20;
constexpr std::string_view kChatUnavailable = "本地模型暂不可用: ";
constexpr std::string_view kPullUnavailable = "无法连接本机 Ollama 服务: ";
// A progress or outcome line of a pull is a small object; a longer one is no outcome.
constexpr std::size_t kPullLineLimit = 64 * 1024;

using common::field;

const common::RecordSpec<ModelPullRequest> kModelPullRequest{"ModelPullRequest",
                                                             {field("model", &ModelPullRequest::model)}};
const common::RecordSpec<LocalChatMessage> kLocalChatMessage{
    "LocalChatMessage", {field("role", &LocalChatMessage::role), field("content", &LocalChatMessage::content)}};
// The messages field names the record spec of its elements, so kLocalChatMessage has to be defined
// above this one.
const common::RecordSpec<LocalChatRequest> kLocalChatRequest{
    "LocalChatRequest",
    {field("model", &LocalChatRequest::model), field("messages", &LocalChatRequest::messages, kLocalChatMessage)}};

// What the routes keep of Ollama's answers: a pull's outcome line, a chat turn's message.
struct PullLine {
    std::optional<std::string> status;
    std::optional<std::string> error;
};
struct ChatMessage {
    std::optional<std::string> content;
};
struct ChatTurn {
    std::optional<ChatMessage> message;
    std::optional<std::string> error;
};
const auto kPullLine = common::RecordSpec<PullLine>{"PullLine",
                                                    {field("status", &PullLine::status), field("error", &PullLine::error)}}
                           .lenient();
const auto kChatMessage =
    common::RecordSpec<ChatMessage>{"ChatMessage", {field("content", &ChatMessage::content)}}.lenient();
const auto kChatTurn = common::RecordSpec<ChatTurn>{
    "ChatTurn", {field("message", &ChatTurn::message, kChatMessage), field("error", &ChatTurn::error)}}.lenient();

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// A pull's outcome is its answer's last line: the one object Ollama sends, or the final status
// after its progress lines. Only "success" is an installed model; an "error" line (a name
// Ollama does not know) or anything else is not.
class PullOutcome {
public:
    void feed(std::string_view piece) {
        while (!piece.empty()) {
            const auto end = piece.find('\n');
            if (current_.size() < kPullLineLimit) current_.append(piece.substr(0, std::min(end, kPullLineLimit - current_.size())));
            if (end == std::string_view::npos) return;
            if (!common::is_blank(current_)) last_ = std::move(current_);
            current_.clear();
            piece.remove_prefix(end + 1);
        }
    }

    // Why the pull did not end in success; nothing when it did.
    std::optional<std::string> failure() const {
        const std::string& line = common::is_blank(current_) ? last_ : current_;
        if (line.size() >= kPullLineLimit) return "the last line is too long";
        auto parsed = common::read_json_record(line, kPullLine);
        if (!parsed) return parsed.error().text();
        if (parsed->status == "success") return std::nullopt;
        if (parsed->error && !parsed->error->empty()) return *parsed->error;
        return R"(status is not "success")";
    }

private:
    std::string current_;
    std::string last_;
};

}  // namespace

std::optional<std::vector<std::string>> collect_model_names(std::string_view tags,
                                                            std::chrono::steady_clock::time_point deadline) {
    using common::JsonToken;
    common::JsonCursor c(tags);
    std::vector<std::string> names;
    std::size_t read = 0;
    const bool is_object = c.peek() == JsonToken::object;
    if (!is_object) c.skip_value();
    if (is_object && c.begin_object()) {
        while (auto key = c.next_key()) {
            // A key given twice keeps its last value, as for every JSON object we read.
            if (*key != "models") {
                c.skip_value();
                continue;
            }
            names.clear();
            if (c.peek() != JsonToken::array) {
                c.skip_value();
                continue;
            }
            c.begin_array();
            while (c.next_element()) {
                if (++read % 1024 == 0 && std::chrono::steady_clock::now() > deadline) return std::nullopt;
                if (c.peek() != JsonToken::object) {
                    c.skip_value();
                    continue;
                }
                std::optional<std::string> name;
                c.begin_object();
                while (auto member = c.next_key()) {
                    if (*member != "name") {
                        c.skip_value();
                    } else if (c.peek() == JsonToken::string) {
                        name = c.read_string();
                    } else {
                        name.reset();
                        c.skip_value();
                    }
                }
                if (name) names.push_back(std::move(*name));
            }
        }
    }
    c.finish();
    if (c.failed()) return std::nullopt;
    return names;
}

// Accepts the exact recommended name or any name with the lower-case prefix "qwen": "qwen2:7b"
// counts, while "my-qwen" does not unless it is the recommended name itself.
bool has_recommended_model(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (name == kRecommendedModel || name.starts_with("qwen")) return true;
    return false;
}

// Keeps the order of the turns, which is the conversation the model sees. Without messages the
// result is [] and not null.
json to_chat_messages(const std::vector<LocalChatMessage>& messages) {
    json out = json::array();
    for (const auto& message : messages) out.push_back({{"content", message.content}, {"role", message.role}});
    return out;
}

asio::awaitable<Response> handle_models_status(GatewayState& state, Request) {
    common::LargeBodyMark mark;
    const std::string base = ollama_base_url(state.env);
    auto recommend = [env = state.env] { return runtime::recommend_local_models(env); };
    json hardware = co_await common::run_blocking(*state.blocking, std::move(recommend));
    std::string tags;
    bool running = false;
    // The bound covers the exchange and the reading of the list alike.
    const auto deadline = std::chrono::steady_clock::now() + kTagsTimeout;
    // Built apart from the co_await: a braced temporary inside it is freed twice by this compiler.
    net::Request request{.method = "GET", .url = base + "/api/tags", .timeout = kTagsTimeout};
    auto reply = co_await state.proxy_client.send(std::move(request));
    if (reply && is_success(reply->status())) {
        running = true;
        // A list that cannot be read in time or is not JSON counts as an empty object.
        if (auto text = co_await reply->read_all(kTagsReplyLimit)) tags = std::move(*text);
    }
    mark.holds(tags.size());
    const std::size_t bytes = tags.size();
    auto answer = [tags = std::move(tags), deadline, hardware = std::move(hardware), running, base] {
        auto names = collect_model_names(tags, deadline).value_or(std::vector<std::string>{});
        const bool recommended = has_recommended_model(names);
        return json_response(http::status::ok, json{{"hardware", std::move(hardware)},
                                                   {"has_recommended", recommended},
                                                   {"models", std::move(names)},
                                                   {"ok", true},
                                                   {"ollama_running", running},
                                                   {"ollama_url", base},
                                                   {"recommended_model", kRecommendedModel}});
    };
    co_return co_await common::work_on_body(state.blocking.get(), bytes, std::move(answer));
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
        co_return route_error(http::status::service_unavailable, std::string(kPullUnavailable) + reply.error().message);
    if (!is_success(reply->status()))
        co_return route_error(http::status::bad_gateway, "ollama returned HTTP " + std::to_string(reply->status()));
    // Ollama stops a pull whose client hangs up, so its answer is read to the end, still within
    // the pull's time-out; only its last line, the outcome, is kept.
    PullOutcome outcome;
    while (true) {
        auto chunk = co_await reply->next_chunk();
        if (!chunk)
            co_return route_error(http::status::service_unavailable, std::string(kPullUnavailable) + chunk.error().message);
        if (!*chunk) break;
        outcome.feed(**chunk);
    }
    if (auto failed = outcome.failure())
        co_return route_error(http::status::service_unavailable,
                              std::string(kPullUnavailable) + "unreadable reply: " + *failed);
    co_return json_response(http::status::ok, json{{"model", model}, {"ok", true}, {"status", "installed"}});
}

asio::awaitable<Response> handle_models_chat(GatewayState& state, Request req) {
    common::LargeBodyMark mark;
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
    auto raw = co_await reply->read_all(kChatReplyLimit);
    if (!raw)
        co_return route_error(http::status::service_unavailable,
                              std::string(kChatUnavailable) + "unreadable reply: " + raw.error().message);
    mark.holds(raw->size());
    const std::size_t bytes = raw->size();
    auto answer = [raw = std::move(*raw), model] {
        auto turn = common::read_json_record(raw, kChatTurn);
        if (!turn)
            return route_error(http::status::service_unavailable,
                               std::string(kChatUnavailable) + "unreadable reply: " + turn.error().text());
        // Nor is one without a message text ({}, or Ollama's error object): an empty reply
        // would pass off a failure as the model's answer.
        if (!turn->message || !turn->message->content) {
            const std::string said = turn->error.value_or("");
            return route_error(http::status::service_unavailable, std::string(kChatUnavailable) +
                                                                      "unreadable reply: no message text" +
                                                                      (said.empty() ? "" : " (" + said + ")"));
        }
        return json_response(http::status::ok,
                             json{{"model", model}, {"ok", true}, {"reply", std::move(*turn->message->content)}});
    };
    co_return co_await common::work_on_body(state.blocking.get(), bytes, std::move(answer));
}

}  // namespace ternivaldo::gateway
