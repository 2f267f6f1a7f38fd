#include "core/gateway/reverse_proxy.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/text.hpp"
#include "core/gateway/fallback_exchange.hpp"
#include "core/gateway/request_paths.hpp"
#include "core/gateway/streamed_answer.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"

namespace ternivaldo::gateway {
namespace {

namespace asio = boost::asio;

Response proxy_error(std::string_view code) {
    return json_response(http::status::bad_gateway, nlohmann::json{{"error", code}});
}

// Token characters of RFC 9110: what a header name may hold on the way back.
bool is_token(std::string_view name) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kExtra.find(c) != std::string_view::npos;
    });
}

// Tabs and every byte from 0x20 up except DEL: anything else cannot be written back safely.
bool is_answer_value(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7F);
    });
}

bool is_bodiless(http::verb method, unsigned status) {
    return method == http::verb::head || (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

bool is_hop_by_hop_header(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "te", "host", "upgrade", "trailers", "connection", "keep-alive", "transfer-encoding",
        "proxy-authenticate", "proxy-authorization"};
    return std::ranges::any_of(kNames, [&](std::string_view n) { return common::equals_ascii_ci(n, name); });
}

asio::awaitable<void> proxy_to_upstream(FallbackExchange& ex, const net::HttpClient& client,
                                        std::string_view upstream_base) {
    const auto& head = ex.request();
    const auto method = head.method();
    net::Request out;
    out.method = std::string(head.method_string());
    out.url = net::join_url(upstream_base, path_and_query(head.target()));
    for (const auto& field : head) {
        if (!is_hop_by_hop_header(field.name_string())) {
            out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
    }

    if (ex.body_unread()) {
        auto body = co_await ex.read_body(kProxyBodyLimit);
        if (!body && body.error() == http::error::body_limit) {
            co_return co_await ex.send(plain_response(http::status::payload_too_large, "Request body too large"));
        }
        if (!body) co_return co_await ex.send(proxy_error("REQUEST_BODY_UNREADABLE"));
        out.body = std::move(*body);
    }

    auto answer = co_await client.send(std::move(out));
    if (!answer) co_return co_await ex.send(proxy_error("UPSTREAM_UNAVAILABLE"));

    const unsigned upstream_status = answer->status();
    const unsigned status = upstream_status >= 100 && upstream_status <= 999 ? upstream_status : 502;
    http::fields headers;
    for (const auto& h : answer->headers()) {
        if (is_hop_by_hop_header(h.name) || !is_token(h.name) || !is_answer_value(h.value)) continue;
        headers.insert(h.name, h.value);
    }
    const auto length = answer->content_length();
    StreamedAnswer writer(ex, status, std::move(headers), is_bodiless(method, upstream_status));

    // Pieces go out as they arrive; the upstream is read again only once a piece is written,
    // so a slow client slows the upstream instead of filling memory.
    std::uint64_t sent = 0;
    bool complete = false;
    for (;;) {
        auto piece = co_await answer->next_chunk();
        if (!piece) {
            if (!complete) writer.abandon();
            co_return;
        }
        if (!*piece) break;
        // Read on to the end even when the length is reached, so the upstream connection
        // goes back to the pool.
        if (complete) continue;
        sent += (*piece)->size();
        complete = length && sent >= *length;
        if (!co_await writer.write(**piece, complete)) co_return;
    }
    co_await writer.finish();
}

}  // namespace ternivaldo::gateway
