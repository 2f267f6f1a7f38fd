#include "core/gateway/request_paths.hpp"

#include <algorithm>
#include <array>

#include "core/common/text.hpp"
#include "core/net/header_list.hpp"

namespace ternivaldo::gateway {
namespace {

namespace http = boost::beast::http;

// An absolute-form target ("http://host/x?y") carries its path after the authority.
std::optional<std::string_view> after_authority(std::string_view target) {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || target.starts_with('/')) return std::nullopt;
    const auto rest = target.substr(scheme_end + 3);
    const auto cut = rest.find_first_of("/?");
    return cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

// "<prefix><id><suffix>" with an id of at least one character and no "/".
bool is_id_path(std::string_view path, std::string_view prefix, std::string_view suffix) {
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
    // Prefix and suffix may overlap: "/agent-runs/events" has 18 characters and matches both
    // "/agent-runs/" (12) and "/events" (7). Without this test the length computed below would
    // wrap around.
    if (path.size() <= prefix.size() + suffix.size()) return false;
    const auto id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    return id.find('/') == std::string_view::npos;
}

bool is_visible_ascii(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

// The result is a view into `target`, or a literal "/", so it must not outlive the target. A
// target that is neither a path nor absolute, such as "*", gives an empty view.
std::string_view request_path(std::string_view target) {
    if (target.starts_with('/')) return target.substr(0, target.find('?'));
    if (const auto rest = after_authority(target)) {
        const auto path = rest->substr(0, rest->find('?'));
        return path.empty() ? std::string_view{"/"} : path;
    }
    return {};
}

std::string path_and_query(std::string_view target) {
    if (target.starts_with('/')) return std::string(target);
    if (const auto rest = after_authority(target)) {
        if (rest->empty()) return "/";
        return rest->starts_with('?') ? "/" + std::string(*rest) : std::string(*rest);
    }
    return "/";
}

bool is_api_path(std::string_view path) {
    static constexpr std::array<std::string_view, 2> kExcluded = {"/api/copilotkit", "/api/quva"};
    static constexpr std::array<std::string_view, 4> kExact = {"/api", "/v1", "/healthz",
                                                               "/notifications"};
    static constexpr std::array<std::string_view, 8> kPrefixes = {
        "/api/",       "/v1/",       "/ws/",           "/socket.io/",
        "/yjs/",       "/messaging/", "/notifications/", "/recording/"};
    // Must come before the prefix test, since "/api/copilotkit" would otherwise match "/api/".
    if (starts_with_any(path, kExcluded)) return false;
    if (std::ranges::find(kExact, path) != kExact.end()) return true;
    return starts_with_any(path, kPrefixes);
}

bool is_api_websocket_path(std::string_view path) {
    return is_api_path(path) || path == "/chat/realtime-digital-human" ||
           path == "/chat/asr-draft" || is_id_path(path, "/agent-runs/", "/events") ||
           is_id_path(path, "/whiteboards/", "/sync");
}

// A missing header and one with bytes outside tab and printable ASCII both give no value, while an
// empty header gives an empty view. The view points into `headers`.
std::optional<std::string_view> header_text(const http::fields& headers, std::string_view name) {
    const auto it = headers.find(name);
    if (it == headers.end() || !is_visible_ascii(it->value())) return std::nullopt;
    return it->value();
}

bool is_websocket_upgrade(const http::fields& headers) {
    const auto value = header_text(headers, "upgrade");
    // The whole value is compared, so "WebSocket" matches but a list of protocols does not.
    return value && common::equals_ascii_ci(*value, "websocket");
}

// The values are copied, so the result stays valid after the request's headers are gone.
ForwardedWsHeaders forwarded_ws_headers(const http::fields& headers) {
    return {
        .sec_websocket_protocol = owned(header_text(headers, "sec-websocket-protocol")),
        .cookie = owned(header_text(headers, "cookie")),
        .authorization = owned(header_text(headers, "authorization")),
        .origin = owned(header_text(headers, "origin")),
    };
}

std::string to_websocket_url(std::string_view url) {
    if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8));
    if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7));
    return std::string(url);
}

}  // namespace ternivaldo::gateway

namespace ternivaldo::gateway {

std::optional<std::string> accepted_subprotocol(const ForwardedWsHeaders& headers) {
    if (!headers.sec_websocket_protocol) return std::nullopt;
    const std::string_view first = net::list_elements(*headers.sec_websocket_protocol).front();
    if (first.empty()) return std::nullopt;
    return std::string(first);
}

}  // namespace ternivaldo::gateway
