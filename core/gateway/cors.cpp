#include "core/gateway/cors.hpp"

#include "core/common/constants.hpp"
#include "core/common/text.hpp"
#include "core/net/header_list.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ternivaldo::gateway {

namespace {

constexpr std::string_view kCorsVary[] = {"origin", "access-control-request-method", "access-control-request-headers"};

bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](unsigned char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

bool allowed_loopback_origin(std::string_view origin, std::string_view base) {
    if (!origin.starts_with(base)) return false;
    return origin.size() == base.size() || origin[base.size()] == ':';
}

bool is_port_text(std::string_view port) {
    return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_allowed_origin(std::string_view origin) {
    if (origin.empty() || !is_header_text(origin)) return false;
    if (allowed_loopback_origin(origin, "http://127.0.0.1") || allowed_loopback_origin(origin, "http://localhost"))
        return true;
    return std::find(kWebviewOrigins.begin(), kWebviewOrigins.end(), origin) != kWebviewOrigins.end();
}

bool is_loopback_host(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    // An IPv6 address has colons of its own, so its port is looked for only after the bracket:
    // "[::1]:8080" splits into "[::1]" and ":8080". A bare "::1" splits at its first colon,
    // leaving an empty name, and is refused.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    // The port still carries its colon here, so "localhost:" is refused for having no digits.
    // Length and digits are the only tests; the number itself has no upper bound below 99999.
    if (!port.empty() && (port[0] != ':' || !is_port_text(port.substr(1)))) return false;
    return name == "127.0.0.1" || name == "[::1]" || common::equals_ascii_ci(name, "localhost");
}

void add_cors_headers(boost::beast::http::fields& answer, std::optional<std::string_view> origin) {
    namespace http = boost::beast::http;
    if (origin && is_allowed_origin(*origin)) answer.set(http::field::access_control_allow_origin, *origin);
    // An upstream's own Vary (Accept-Encoding, Accept-Language) still matters to caches: ours
    // joins it, each name once.
    std::string vary;
    std::vector<std::string_view> names;
    const auto add = [&](std::string_view name) {
        if (name.empty()) return;
        if (std::ranges::any_of(names, [&](std::string_view seen) { return common::equals_ascii_ci(seen, name); })) return;
        names.push_back(name);
        if (!vary.empty()) vary += ", ";
        vary += name;
    };
    const auto [first, last] = answer.equal_range(http::field::vary);
    for (auto it = first; it != last; ++it) {
        for (const std::string_view name : net::list_elements(it->value())) add(name);
    }
    for (std::string_view name : kCorsVary) add(name);
    answer.set(http::field::vary, vary);
}

void add_preflight_headers(boost::beast::http::fields& answer) {
    namespace http = boost::beast::http;
    answer.set(http::field::access_control_allow_methods, "*");
    answer.set(http::field::access_control_allow_headers, "*");
}

}  // namespace ternivaldo::gateway
