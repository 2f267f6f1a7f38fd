/*
 * Lets a command call be answered once, as JSON text through its responder, and tells the app's
 * own pages from others by their URL.
 */
#include "desktop/webview/webview.hpp"

namespace ternivaldo::webview {

Invocation::~Invocation() {
    if (!answered_) reject("command " + command_ + " ended without an answer");
}

bool is_own_content_url(std::string_view url) {
    return url == kAppOrigin || (url.starts_with(kAppOrigin) && url.substr(kAppOrigin.size()).starts_with('/'));
}

bool Invocation::own_content() const { return main_frame_ && is_own_content_url(page_url_); }

void Invocation::resolve(std::string json) {
    if (std::exchange(answered_, true)) return;
    responder_(true, std::move(json));
}

void Invocation::reject(std::string_view message) {
    if (std::exchange(answered_, true)) return;
    // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead, which
    // matters because the destructor rejects through here too.
    responder_(false, nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string unknown_command_message(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string invalid_argument_message(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace ternivaldo::webview
