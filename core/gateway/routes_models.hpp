// The local model routes: what the local Ollama server holds, pulling a model, and one
// non-streaming chat turn. Each reads OLLAMA_HOST afresh for every request.
#pragma once
#include "core/gateway/http_types.hpp"

#include <nlohmann/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ternivaldo::gateway {

struct GatewayState;

boost::asio::awaitable<Response> handle_models_status(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_models_pull(GatewayState& state, Request req);
boost::asio::awaitable<Response> handle_models_chat(GatewayState& state, Request req);

inline constexpr std::string_view kRecommendedModel = "qwen3.5:4b";

struct ModelPullRequest {
    std::string model;
};

struct LocalChatMessage {
    std::string role;
    std::string content;
};

struct LocalChatRequest {
    std::optional<std::string> model;
    std::vector<LocalChatMessage> messages;
};

// The text `name` of each element of a tags answer's `models`, in order; others skipped. Read
// from the answer's text without building its tree, which would cost about twenty bytes of
// heap for each byte of a long list. Nothing when the text is not one JSON value or reading it
// runs past `deadline`.
std::optional<std::vector<std::string>> collect_model_names(std::string_view tags,
                                                            std::chrono::steady_clock::time_point deadline);
// True when a name is the recommended model or begins with its family, "qwen".
bool has_recommended_model(const std::vector<std::string>& names);
nlohmann::json to_chat_messages(const std::vector<LocalChatMessage>& messages);

}  // namespace ternivaldo::gateway
