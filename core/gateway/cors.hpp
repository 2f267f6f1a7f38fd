// The origin and host rules the gateway applies to every request before routing.
#pragma once
#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string_view>

namespace ternivaldo::gateway {

// Loopback origins over plain http (any port) and the webview's own three origins.
bool is_allowed_origin(std::string_view origin);

// The Host check for a loopback listener (DNS rebinding): 127.0.0.1, localhost or [::1],
// with or without a port.
bool is_loopback_host(std::string_view host);

// The CORS answer headers for a request that sent `origin` (nullopt when it sent none).
void add_cors_headers(boost::beast::http::fields& answer, std::optional<std::string_view> origin);
// The preflight's own additions: any method, any header.
void add_preflight_headers(boost::beast::http::fields& answer);

}  // namespace ternivaldo::gateway
