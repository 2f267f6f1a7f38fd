/*
 * Turns one capability request into a single HTTP POST to an OpenAI-compatible endpoint, and the
 * reply into a CapabilityAnswer. The capability picks the chat or the embeddings exchange, which
 * fixes the path, default time-out, size limit, body shape and reply reader. execute_cloud runs
 * the steps in order: model and body, send, status check, bounded read, then parsing through the
 * record specs, handed to work_on_body together with the caller's pool. The first step that fails
 * ends the call with a failure answer. The record specs are constants shared between calls.
 */
#include "core/runtime/remote_execution.hpp"

#include "core/common/body_work.hpp"
#include "core/common/json_reader.hpp"
#include "core/common/json_writer.hpp"
#include "core/common/large_bodies.hpp"
#include "core/common/text.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/json_members.hpp"

namespace ternivaldo::runtime {

using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Texts of one endpoint exchange, so chat and embeddings share the call.
struct EndpointCall {
    // Starts with "/" because execute_cloud appends it to a base whose trailing slashes were
    // stripped.
    std::string_view path;
    // Applies only when RemoteCall carries no time-out of its own.
    std::chrono::seconds timeout;
    std::string_view what;   // "chat" or "embedding", as the messages name the endpoint
    std::size_t reply_limit;  // the reply is held whole: a longer one is unreadable
};

// A chat turn of millions of characters fits; an embedding is a few thousand numbers.
constexpr EndpointCall kChat{"/v1/chat/completions", 120s, "chat", 16u << 20};
// 4u << 20 is 4,194,304 bytes; 4,096 numbers of 25 characters each take about 100,000, so ordinary
// vectors stay far below it.
constexpr EndpointCall kEmbeddings{"/v1/embeddings", 60s, "embedding", 4u << 20};

bool has_prefix(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// A text image becomes an image part: URLs and data URLs as they are, anything else as PNG data.
json image_part(const std::string& image) {
    // The prefixes match in lower case only. "AAAA" has none of them and becomes
    // "data:image/png;base64,AAAA".
    const bool is_url = has_prefix(image, "http://") || has_prefix(image, "https://") || has_prefix(image, "data:");
    return {{"type", "image_url"}, {"image_url", {{"url", is_url ? image : "data:image/png;base64," + image}}}};
}

// A `messages` array wins over everything else, even for "vision.analyze" and even when empty:
// `prompt` and `images` are then ignored. A `messages` that is not an array is passed over.
json chat_messages(const CapabilityInvokePayload& payload) {
    const json& input = payload.input;
    if (const json* messages = find_member(input, "messages"); messages && messages->is_array()) return *messages;
    const std::string prompt = string_member(input, "prompt");
    if (payload.capability == "vision.analyze") {
        if (const json* images = find_member(input, "images"); images && images->is_array()) {
            // The text part comes first, then the images in input order; elements that are not
            // strings are skipped. An empty `images` still gives this list form, holding the text
            // part alone.
            json content = json::array({{{"type", "text"}, {"text", prompt}}});
            for (const json& image : *images)
                if (image.is_string()) content.push_back(image_part(image.get<std::string>()));
            return json::array({{{"role", "user"}, {"content", std::move(content)}}});
        }
    }
    // The explicit json::array keeps this a list holding one message object, the shape `messages`
    // must have.
    return json::array({{{"role", "user"}, {"content", prompt}}});
}

// `text`, else `input`, when a text (an empty one counts); else the empty text.
std::string embedding_text(const json& input) {
    // {"text": 5, "input": "a"} gives "a", since a non-text value is passed over; {"text": "",
    // "input": "a"} gives the empty text.
    for (std::string_view key : {"text", "input"})
        if (const json* value = find_member(input, key); value && value->is_string()) return value->get<std::string>();
    return {};
}

// The members the two calls keep of the endpoint's answer.
struct ChatMessage {
    std::optional<std::string> content;
};
struct ChatChoice {
    std::optional<ChatMessage> message;
};
struct ChatReply {
    // Only the first element of `choices` is kept, through first_element in kChatReply.
    std::optional<ChatChoice> first_choice;
    std::optional<std::string> text;
    std::optional<std::string> response;
    std::optional<std::string> model;
};
struct EmbeddingItem {
    std::optional<json> embedding;  // any value, null included
};
struct EmbeddingsReply {
    std::optional<EmbeddingItem> first_data;
    std::optional<json> embedding;
};

using common::field;
using common::RecordSpec;
// The inner specs are defined before the outer ones that take them as arguments, so message,
// choice and reply must stay in this order.
const auto kChatMessage = RecordSpec<ChatMessage>{"ChatMessage", {field("content", &ChatMessage::content)}}.lenient();
const auto kChatChoice = RecordSpec<ChatChoice>{"ChatChoice", {field("message", &ChatChoice::message, kChatMessage)}}.lenient();
const auto kChatReply = RecordSpec<ChatReply>{"ChatReply",
                                              {
                                                  field("choices", &ChatReply::first_choice, common::first_element(kChatChoice)),
                                                  field("text", &ChatReply::text),
                                                  field("response", &ChatReply::response),
                                                  field("model", &ChatReply::model),
                                              }}.lenient();
// read_present keeps an explicit null as a value, so a null embedding is told apart from a missing
// one.
const auto kEmbeddingItem =
    RecordSpec<EmbeddingItem>{"EmbeddingItem", {field("embedding", &EmbeddingItem::embedding, common::read_present)}}
        .lenient();
const auto kEmbeddingsReply =
    RecordSpec<EmbeddingsReply>{"EmbeddingsReply",
                                {
                                    field("data", &EmbeddingsReply::first_data, common::first_element(kEmbeddingItem)),
                                    field("embedding", &EmbeddingsReply::embedding, common::read_present),
                                }}
        .lenient();

// The first text of: the first choice's message content, `text`, `response`; else empty.
std::string chat_text(ChatReply& reply) {
    // Presence decides, not length: a `content` of "" is returned as it is and `text` is not
    // consulted.
    if (reply.first_choice && reply.first_choice->message && reply.first_choice->message->content)
        return std::move(*reply.first_choice->message->content);
    if (reply.text) return std::move(*reply.text);
    return std::move(reply.response).value_or("");
}

// The first data element's embedding, else the answer's own, else an empty array.
json embedding_value(EmbeddingsReply& reply) {
    // An explicit null here counts as present, so it is returned instead of the top-level
    // `embedding` and then has to pass the number check in execute_cloud.
    if (reply.first_data && reply.first_data->embedding) return std::move(*reply.first_data->embedding);
    if (reply.embedding) return std::move(*reply.embedding);
    return json::array();
}

struct ChatOutput {
    std::string text;
    std::string model;  // empty when the answer names none
};

}  // namespace

// Blank names are skipped: a cloud model of "  " with a preferred id of " m1 " gives "m1".
// execute_cloud uses the result both in the body and in the provenance.
std::string remote_model(const CapabilityInvokePayload& payload) {
    if (auto model = common::non_blank(payload.cloud_model)) return *model;
    if (auto model = common::non_blank(payload.preferred_model_id)) return *model;
    return std::string(kDefaultRemoteModel);
}

// Tests the same capability name as execute_cloud does when it picks the path; the two must change
// together, or a chat body would go to the embeddings path. `stream` is false because the reply is
// parsed as one whole JSON record.
json remote_request_body(const CapabilityInvokePayload& payload, std::string_view model) {
    if (payload.capability == "embedding.encode") return {{"input", embedding_text(payload.input)}, {"model", model}};
    return {{"messages", chat_messages(payload)}, {"model", model}, {"stream", false}};
}

// `client` and `payload` are references used across suspensions, so the caller must keep both
// alive until the awaitable finishes; `call` is owned by the coroutine.
awaitable<CapabilityAnswer> execute_cloud(Clock::time_point start, const net::HttpClient& client,
                                          const CapabilityInvokePayload& payload, RemoteCall call) {
    common::LargeBodyMark mark;
    const bool embeddings = payload.capability == "embedding.encode";
    const EndpointCall& endpoint = embeddings ? kEmbeddings : kChat;
    const std::string model = remote_model(payload);

    // The road's target is passed twice, as the actual target and as the model version.
    auto provenance = [&](std::string_view model_id) {
        return build_provenance(payload.security_mode, call.road.target, call.fallback_triggered,
                                payload.cloud_authorized, model_id, call.road.target, call.road.backend);
    };
    // Failures name the requested model, even when the reply had already arrived.
    auto fail = [&](std::string_view code, std::string message) {
        return failure_answer(payload.capability, code, message, provenance(model), std::nullopt, start);
    };
    const std::string what = "Remote " + std::string(endpoint.what) + " endpoint ";

    net::Request request{.method = "POST",
                         .url = std::string(common::strip_trailing_slashes(call.endpoint)) + std::string(endpoint.path),
                         .bearer = common::non_blank(call.key),
                         .timeout = call.timeout.value_or(endpoint.timeout)};
    if (auto trace = common::non_blank(payload.trace_id)) request.headers.push_back({"x-trace-id", *trace});
    request.json(common::to_json_text(remote_request_body(payload, model)));

    auto reply = co_await client.send(std::move(request));
    // This code is kept for a send that yields no reply; once a status has arrived, later failures
    // are CLOUD_BACKEND_ERROR.
    if (!reply) co_return fail("CLOUD_RUNTIME_UNAVAILABLE", what + "unreachable: " + reply.error().message);
    const unsigned status = reply->status();
    if (status < 200 || status > 299)
        co_return fail("CLOUD_BACKEND_ERROR", what + "returned HTTP " + std::to_string(status));
    // A 2xx reply that cannot be read or is not JSON is a backend error, never an empty success.
    auto text = co_await reply->read_all(endpoint.reply_limit);
    if (!text) co_return fail("CLOUD_BACKEND_ERROR", what + "returned an unreadable reply: " + text.error().message);
    // The size is taken before the text is moved into a reader below; it is still needed for
    // work_on_body and the success answer.
    const std::size_t bytes = text->size();
    mark.holds(bytes);
    const std::string unreadable = what + "returned an unreadable reply: ";

    if (embeddings) {
        // The reader owns the text and returns its error as a value, so it depends on no local of
        // this coroutine wherever work_on_body runs it.
        auto read = [text = std::move(*text)]() -> std::expected<json, std::string> {
            auto parsed = common::read_json_record(text, kEmbeddingsReply);
            if (!parsed) return std::unexpected(parsed.error().text());
            json embedding = embedding_value(*parsed);
            // The endpoint's value is passed on unchanged, so its shape is checked here:
            // {"embedding": "x"} parses, yet ends as a backend error.
            if (!is_number_array(embedding)) return std::unexpected("embedding is not an array of numbers");
            return embedding;
        };
        auto embedding = co_await common::work_on_body(call.pool, bytes, std::move(read));
        if (!embedding) co_return fail("CLOUD_BACKEND_ERROR", unreadable + embedding.error());
        co_return success_answer(payload.capability, json{{"embedding", std::move(*embedding)}}, provenance(model),
                                 std::nullopt, start, bytes);
    }
    auto read = [text = std::move(*text)]() -> std::expected<ChatOutput, std::string> {
        auto parsed = common::read_json_record(text, kChatReply);
        if (!parsed) return std::unexpected(parsed.error().text());
        // chat_text moves out only the text members, so `model` is still intact when it is moved
        // next.
        return ChatOutput{chat_text(*parsed), std::move(parsed->model).value_or("")};
    };
    auto chat = co_await common::work_on_body(call.pool, bytes, std::move(read));
    if (!chat) co_return fail("CLOUD_BACKEND_ERROR", unreadable + chat.error());
    // The provenance prefers the model the endpoint reports: if "m1" was asked for and the reply
    // says "m1-b", it records "m1-b"; an absent or empty name leaves "m1". The embeddings branch
    // records the requested model.
    co_return success_answer(payload.capability, json{{"text", std::move(chat->text)}},
                             provenance(chat->model.empty() ? model : chat->model), std::nullopt, start, bytes);
}

}  // namespace ternivaldo::runtime
