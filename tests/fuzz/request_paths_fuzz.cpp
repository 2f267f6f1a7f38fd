// Path classification and the URL helpers on arbitrary targets and header blocks. The first
// line is the request target (and a base URL); each further line is one "name:value" header.
#include "core/gateway/request_paths.hpp"
#include "core/net/url.hpp"

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ternivaldo;

void check(bool holds) {
    if (!holds) std::abort();
}

void check_target(std::string_view target) {
    const auto path = gateway::request_path(target);
    const auto with_query = gateway::path_and_query(target);
    // What travels upstream is always origin-form, and the path the rules judge is its start.
    check(with_query.starts_with('/'));
    check(std::string_view(with_query).starts_with(path));
    check(path.find('?') == std::string_view::npos);
    if (gateway::is_api_path(path)) check(gateway::is_api_websocket_path(path));

    const auto ws = gateway::to_websocket_url(target);
    if (net::has_http_scheme(target)) check(ws.starts_with("ws://") || ws.starts_with("wss://"));
    else check(ws == target);
    const auto base = net::trim_trailing_slashes(target);
    check(!base.ends_with('/') && target.starts_with(base));
    check(net::join_url(target, with_query) == std::string(base) + with_query);
}

void check_headers(std::string_view block) {
    boost::beast::http::fields headers;
    // Beast itself refuses names and values above 64 KiB; the helpers below only read.
    constexpr std::size_t kCap = 4096;
    while (!block.empty()) {
        const auto end = block.find('\n');
        const auto line = block.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0)
            headers.insert(line.substr(0, std::min(colon, kCap)), line.substr(colon + 1, kCap));
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    const auto forwarded = gateway::forwarded_ws_headers(headers);
    (void)gateway::is_websocket_upgrade(headers);
    if (const auto protocol = gateway::accepted_subprotocol(forwarded)) {
        check(!protocol->empty() && protocol->find(',') == std::string::npos);
        check(forwarded.sec_websocket_protocol && forwarded.sec_websocket_protocol->find(*protocol) != std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto end = input.find('\n');
    check_target(input.substr(0, end));
    if (end != std::string_view::npos) check_headers(input.substr(end + 1));
    return 0;
}
