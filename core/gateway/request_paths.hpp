// How the fallback reads a request: its path and target as received, the API and websocket
// path rules, and the header values that travel to a websocket upstream.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace ternivaldo::gateway {

// The path of a request target exactly as received (no decoding), without the query.
// An authority-form target has no path and gives the empty text.
std::string_view request_path(std::string_view target);

// The path with "?" and the query exactly as received, or "/" when the target has neither.
std::string path_and_query(std::string_view target);

bool is_api_path(std::string_view path);
bool is_api_websocket_path(std::string_view path);

// The first value of `name` when it is visible ASCII (tabs allowed), else nothing.
std::optional<std::string_view> header_text(const boost::beast::http::fields& headers,
                                            std::string_view name);

// True when the first Upgrade value is exactly "websocket", ignoring ASCII case.
bool is_websocket_upgrade(const boost::beast::http::fields& headers);

// The browser header values forwarded to a websocket upstream, in this order.
struct ForwardedWsHeaders {
    std::optional<std::string> sec_websocket_protocol;
    std::optional<std::string> cookie;
    std::optional<std::string> authorization;
    std::optional<std::string> origin;
};
ForwardedWsHeaders forwarded_ws_headers(const boost::beast::http::fields& headers);

// The subprotocol the gateway accepts: the offer up to its first ",", trimmed; none when blank.
std::optional<std::string> accepted_subprotocol(const ForwardedWsHeaders& headers);

// "https://" -> "wss://", "http://" -> "ws://", byte-exact; anything else unchanged.
std::string to_websocket_url(std::string_view url);

}  // namespace ternivaldo::gateway
