#include "core/gateway/reverse_proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/text.hpp"
#include "core/gateway/body_rule.hpp"
#include "core/gateway/bounded_parser.hpp"
#include "core/gateway/fallback_exchange.hpp"
#include "core/gateway/request_paths.hpp"
#include "core/gateway/streamed_answer.hpp"
#include "core/net/direct_exchange.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"

namespace ternivaldo::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// For a client without a connect time-out of its own.
constexpr std::chrono::seconds kDirectConnectTimeout{5};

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

// Completes when the browser has closed its side or the connection failed. What it sends
// meanwhile (a pipelined request) goes to the connection's buffer, where the server reads its
// next request from; after that it waits to be cancelled. A receive rather than a readiness
// wait: Asio arms each wait with a call into epoll, while a receive rides the socket's standing
// registration, and the proxy watches once a request.
asio::awaitable<void> browser_gone(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    constexpr std::size_t kWatchChunk = 512;
    auto [ec, n] = co_await socket.async_receive(buffer.prepare(kWatchChunk), use_tuple);
    buffer.commit(n);
    if (ec || n == 0) co_return;
    asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(use_tuple);
}

// The upstream's answer headers that go back to the browser, with one Content-Length when the
// body has a length; nothing when one is too long to keep (curl takes fields that the answer's
// own fields cannot hold) or there are more of them than a request may carry.
std::optional<http::fields> answer_headers(const net::Headers& upstream, std::optional<std::uint64_t> length) {
    if (upstream.size() > kFieldCountLimit) return std::nullopt;
    http::fields headers;
    for (const auto& h : upstream) {
        if (is_hop_by_hop_header(h.name) || common::equals_ascii_ci(h.name, "content-length") || !is_token(h.name) ||
            !is_answer_value(h.value))
            continue;
        if (!fits_in_field(h.name.size()) || !fits_in_field(h.value.size())) return std::nullopt;
        headers.insert(h.name, h.value);
    }
    if (length) headers.set(http::field::content_length, std::to_string(*length));
    return headers;
}

// Streams the upstream's answer back, from its head on; the exchange holds the outcome. `writer`
// is the caller's, so that a failure can tell whether the browser has seen a head yet. Either
// road's answer: curl's `net::Response` or the direct road's `net::DirectExchange`.
template <class Answer>
asio::awaitable<void> relay_answer(FallbackExchange& ex, Answer& answer, std::optional<StreamedAnswer>& writer) {
    const auto method = ex.request().method();
    const unsigned upstream_status = answer.status();
    // No upgrade reaches an upstream (Upgrade stays behind), so a 1xx as the final answer is
    // one that was never asked for: the connection cannot be relayed as HTTP after it.
    if (upstream_status >= 100 && upstream_status < 200) co_return co_await ex.send(proxy_error("UPSTREAM_UNAVAILABLE"));
    const unsigned status = upstream_status >= 100 && upstream_status <= 999 ? upstream_status : 502;
    const auto framing = net::answer_framing(answer.headers());
    if (!framing.usable) co_return co_await ex.send(proxy_error("UPSTREAM_UNAVAILABLE"));
    // An answer without content carries no length either (RFC 9110 §8.6), whatever the upstream
    // sent: a browser could wait for that many bytes.
    const bool no_content = upstream_status == 204 || upstream_status == 304;
    auto headers = answer_headers(answer.headers(), no_content ? std::nullopt : framing.length);
    if (!headers) co_return co_await ex.send(proxy_error("UPSTREAM_UNAVAILABLE"));
    const auto length = framing.length;
    writer.emplace(ex, status, std::move(*headers), is_bodiless(method, upstream_status));
    // The head goes as soon as it came (an event stream opens at once), unless the body or
    // its end came with it: then both go in one write, and a body that failed before any byte
    // was written is still a 502.
    if (!answer.next_chunk_ready() && !co_await writer->send_head()) co_return;

    // Pieces go out as they arrive; the upstream is read again only once a piece is written,
    // so a slow client slows the upstream instead of filling memory.
    std::uint64_t sent = 0;
    bool complete = false;
    for (;;) {
        auto piece = co_await answer.next_chunk();
        if (!piece) {
            if (!writer->head_sent()) co_return co_await ex.send(proxy_error("UPSTREAM_UNAVAILABLE"));
            if (!complete) writer->abandon();
            co_return;
        }
        if (!*piece) break;
        // Read on to the end even when the length is reached, so the upstream connection
        // goes back to be kept.
        if (complete) continue;
        sent += (*piece)->size();
        complete = length && sent >= *length;
        if (!co_await writer->write(**piece, complete)) co_return;
    }
    co_await writer->finish();
}

// Where a request goes: the direct road to a plain-HTTP upstream, or curl for every other.
struct Road {
    const net::HttpClient& client;
    common::BlockingPool& pool;
    const net::DirectBase* direct;  // the upstream's base on the direct road; null: curl
    std::string target;             // the request's path and query
};

// Asks the upstream and streams its answer back.
asio::awaitable<void> stream_upstream_answer(FallbackExchange& ex, const Road& road, net::Request out,
                                             std::optional<StreamedAnswer>& writer) {
    if (road.direct) {
        const auto connect_timeout = road.client.settings().connect_timeout.value_or(kDirectConnectTimeout);
        auto answer = co_await net::DirectExchange::send(*road.direct, road.target, out, road.pool, connect_timeout);
        if (!answer) co_return co_await ex.send(proxy_error("UPSTREAM_UNAVAILABLE"));
        co_return co_await relay_answer(ex, *answer, writer);
    }
    auto answer = co_await road.client.send(std::move(out));
    if (!answer) co_return co_await ex.send(proxy_error("UPSTREAM_UNAVAILABLE"));
    co_await relay_answer(ex, *answer, writer);
}

// Every failure ends in an answer: an exception left inside the `||` below would have it wait
// for the browser to leave, with nothing sent.
asio::awaitable<void> relay(FallbackExchange& ex, const Road& road, net::Request out) {
    std::optional<StreamedAnswer> writer;
    std::string failure;
    try {
        co_await stream_upstream_answer(ex, road, std::move(out), writer);
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Cancelled because the browser left: there is no one to answer.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
    std::fprintf(stderr, "ternivaldo gateway: proxy relay failed: %s\n", failure.c_str());
    ex.close_after();
    if (writer && writer->head_sent()) {
        writer->abandon();
        co_return;
    }
    co_await ex.send(proxy_error("UPSTREAM_UNAVAILABLE"));
}

}  // namespace

bool is_hop_by_hop_header(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "te", "host", "upgrade", "trailers", "connection", "keep-alive", "transfer-encoding",
        "proxy-authenticate", "proxy-authorization"};
    return std::ranges::any_of(kNames, [&](std::string_view n) { return common::equals_ascii_ci(n, name); });
}

asio::awaitable<void> proxy_to_upstream(FallbackExchange& ex, const net::HttpClient& client,
                                        common::BlockingPool& pool, std::string_view upstream_base,
                                        const net::DirectBase* direct) {
    const auto& head = ex.request();
    Road road{.client = client, .pool = pool, .direct = direct, .target = path_and_query(head.target())};
    net::Request out;
    out.method = std::string(head.method_string());
    if (!direct) out.url = net::join_url(upstream_base, road.target);
    // The head holds at most kFieldCountLimit fields, so this copy and curl's list stay small.
    // A length given as a list or on several lines (the parser took it only if all its values
    // agree) goes on as one value in the place of the first: the length of the body read.
    std::optional<std::size_t> length_slot;
    for (const auto& field : head) {
        if (is_hop_by_hop_header(field.name_string())) continue;
        if (field.name() == http::field::content_length) {
            if (length_slot) continue;
            length_slot = out.headers.size();
        }
        out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }

    if (ex.body_unread()) {
        auto body = co_await ex.read_body(kProxyBodyLimit);
        if (!body && body.error() == http::error::body_limit) {
            co_return co_await ex.send(plain_response(http::status::payload_too_large, "Request body too large"));
        }
        if (!body && body.error() == http::error::header_limit) co_return co_await ex.send(fields_too_large());
        if (!body && body.error() == boost::beast::error::timeout) co_return co_await ex.send(body_timed_out());
        if (!body) co_return co_await ex.send(proxy_error("REQUEST_BODY_UNREADABLE"));
        out.body = std::move(*body);
    }
    if (length_slot) out.headers[*length_slot].value = std::to_string(out.body.size());

    // A browser that leaves ends the upstream transfer at once, even while the upstream is quiet.
    using namespace asio::experimental::awaitable_operators;
    const auto outcome = co_await (relay(ex, road, std::move(out)) || browser_gone(ex.stream().socket(), ex.buffer()));
    if (outcome.index() == 1) ex.close_after();
}

std::optional<net::DirectBase> upstream_road(const net::HttpClient& client, std::string_view upstream_base) {
    if (client.may_proxy(upstream_base)) return std::nullopt;
    return net::direct_base(upstream_base);
}

}  // namespace ternivaldo::gateway
