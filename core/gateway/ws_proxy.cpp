#include "core/gateway/ws_proxy.hpp"

#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/common/thread_role.hpp"
#include "core/net/ca_roots.hpp"
#include "core/net/header_list.hpp"
#include "core/net/url.hpp"
#include "core/gateway/ws_frame_limit.hpp"

namespace ternivaldo::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::as_tuple(use_awaitable);

using BrowserSocket = websocket::stream<FrameLimitedStream>;
using PlainUpstream = websocket::stream<beast::tcp_stream>;
using TlsUpstream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Pings and pongs arrive inside a read; they are sent on by a queue of the other side.
struct Control {
    websocket::frame_type kind;
    std::string payload;
};
using ControlQueue = asio::experimental::channel<void(beast::error_code, Control)>;
constexpr std::size_t kControlBacklog = 64;

// How a relay ended: only a close from its source is passed on to the other side.
enum class RelayEnd { closed_by_peer, failed };

std::string error_text(const beast::error_code& ec) { return ec.message(); }

template <class Stream>
void no_timeouts(Stream& ws, beast::role_type role) {
    auto t = websocket::stream_base::timeout::suggested(role);
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.read_message_max(kWebsocketMessageLimit);
    // One frame per message: the default would cut every message into 4 KiB frames.
    ws.auto_fragment(false);
}

// The raw stream under a websocket, for the frames we write ourselves.
template <class Stream>
auto& lowest_write_layer(Stream& ws) {
    return ws.next_layer();
}

// A close frame written and flushed without the websocket's close handshake: the session
// ends right after it and waits for no reply.
template <class Stream>
awaitable<void> send_close_frame(Stream& ws, bool masked, std::optional<std::uint16_t> code,
                                 std::string_view reason) {
    std::string frame;
    std::string payload;
    if (code) {
        payload.push_back(static_cast<char>(*code >> 8));
        payload.push_back(static_cast<char>(*code & 0xFF));
        payload += reason;
    }
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>((masked ? 0x80 : 0x00) | payload.size()));
    if (masked) {
        // An empty payload has nothing to hide; a close with a payload is only sent unmasked.
        frame.append(4, '\0');
    }
    frame += payload;
    co_await asio::async_write(lowest_write_layer(ws), asio::buffer(frame), kNoThrow);
}

template <class Source, class Sink>
awaitable<RelayEnd> relay(Source& from, Sink& to) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await from.async_read(buffer, kNoThrow);
        if (ec == websocket::error::closed) co_return RelayEnd::closed_by_peer;
        if (ec) co_return RelayEnd::failed;
        to.binary(from.got_binary());
        auto [wec, written] = co_await to.async_write(buffer.data(), kNoThrow);
        if (wec) co_return RelayEnd::failed;
        buffer.consume(n);
    }
}

template <class Sink>
awaitable<RelayEnd> forward_control(ControlQueue& queue, Sink& to) {
    for (;;) {
        auto [ec, control] = co_await queue.async_receive(kNoThrow);
        if (ec) co_return RelayEnd::failed;
        const websocket::ping_data payload(control.payload);
        beast::error_code wec;
        if (control.kind == websocket::frame_type::ping) {
            std::tie(wec) = co_await to.async_ping(payload, kNoThrow);
        } else {
            std::tie(wec) = co_await to.async_pong(payload, kNoThrow);
        }
        if (wec) co_return RelayEnd::failed;
    }
}

template <class Stream>
void queue_control_frames(Stream& ws, ControlQueue& queue) {
    ws.control_callback([&queue](websocket::frame_type kind, std::string_view payload) {
        // A full queue drops the frame: pings carry no data and the peer pings again.
        if (kind != websocket::frame_type::close) queue.try_send(beast::error_code{}, Control{kind, std::string(payload)});
    });
}

// Once one relay has ended, every operation still pending on either connection ends too. The
// `||` below cancels the other relays, but a websocket read that waits inside its stream (for
// the stream's turn to write a reply frame) does not heed a cancellation, and would keep the
// session and its upstream connection open after the browser had gone.
template <class Upstream>
awaitable<RelayEnd> ending_both(awaitable<RelayEnd> side, BrowserSocket& browser, Upstream& upstream) {
    const RelayEnd end = co_await std::move(side);
    beast::get_lowest_layer(browser).cancel();
    beast::get_lowest_layer(upstream).cancel();
    co_return end;
}

template <class Upstream>
awaitable<void> pump_websocket_frames(BrowserSocket& browser, Upstream& upstream) {
    auto ex = co_await asio::this_coro::executor;
    ControlQueue to_upstream(ex, kControlBacklog), to_browser(ex, kControlBacklog);
    queue_control_frames(browser, to_upstream);
    queue_control_frames(upstream, to_browser);
    const auto ended = co_await (ending_both(relay(browser, upstream), browser, upstream) ||
                                 ending_both(relay(upstream, browser), browser, upstream) ||
                                 ending_both(forward_control(to_upstream, upstream), browser, upstream) ||
                                 ending_both(forward_control(to_browser, browser), browser, upstream));
    browser.control_callback();
    upstream.control_callback();
    // A close from one side reaches the other as a close without code and reason.
    if (ended.index() == 0 && std::get<0>(ended) == RelayEnd::closed_by_peer) {
        co_await send_close_frame(upstream, true, std::nullopt, {});
    } else if (ended.index() == 1 && std::get<1>(ended) == RelayEnd::closed_by_peer) {
        co_await send_close_frame(browser, false, std::nullopt, {});
    }
}

awaitable<void> report_failure(BrowserSocket& browser, std::string_view prefix, std::string_view detail) {
    std::string reason(prefix);
    reason += detail;
    co_await send_close_frame(browser, false, std::uint16_t{1011}, close_reason_text(reason));
}

// The subprotocol answer must name one of the offered protocols, and be there when one was offered.
std::optional<std::string> subprotocol_mismatch(const ForwardedWsHeaders& sent,
                                                const websocket::response_type& answer) {
    const auto it = answer.find(http::field::sec_websocket_protocol);
    const bool offered = sent.sec_websocket_protocol.has_value();
    if (it == answer.end()) {
        if (offered) return "the server named no subprotocol";
        return std::nullopt;
    }
    if (!offered) return "the server named a subprotocol that was not offered";
    const std::string_view chosen = it->value();
    const auto offer = net::list_elements(*sent.sec_websocket_protocol);
    if (!chosen.empty() && std::ranges::find(offer, chosen) != offer.end()) return std::nullopt;
    return "the server chose a subprotocol that was not offered";
}

struct UpstreamTarget {
    bool tls = false;
    std::string host;       // for name resolution and TLS, without brackets
    std::string port;
    std::string host_header;
    std::string target;     // path and query
};

std::expected<UpstreamTarget, std::string> parse_upstream(std::string_view url) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::unexpected(parsed.error().message());
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        return std::unexpected(std::string("URL has no host"));
    }
    UpstreamTarget t;
    t.tls = parsed->scheme() == "wss";
    t.host = parsed->encoded_host_address();
    t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    t.host_header = parsed->encoded_host_and_port();
    t.target = parsed->encoded_resource();
    if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
    return t;
}

void set_forwarded_headers(websocket::request_type& request, const ForwardedWsHeaders& h) {
    const std::pair<std::string_view, const std::optional<std::string>*> kHeaders[] = {
        {"sec-websocket-protocol", &h.sec_websocket_protocol},
        {"cookie", &h.cookie},
        {"authorization", &h.authorization},
        {"origin", &h.origin},
    };
    for (const auto& [name, value] : kHeaders) {
        if (*value) request.set(name, **value);
    }
}

template <class Upstream>
awaitable<std::expected<void, std::string>> handshake(Upstream& upstream, const UpstreamTarget& t,
                                                      const ForwardedWsHeaders& headers) {
    upstream.set_option(websocket::stream_base::decorator(
        [&headers](websocket::request_type& r) { set_forwarded_headers(r, headers); }));
    websocket::response_type answer;
    auto [ec] = co_await upstream.async_handshake(answer, t.host_header, t.target, kNoThrow);
    if (ec) co_return std::unexpected(error_text(ec));
    if (auto bad = subprotocol_mismatch(headers, answer)) co_return std::unexpected(*bad);
    co_return std::expected<void, std::string>{};
}

// The name lookup reads the system's files and may ask a name server, so it runs on the blocking
// pool: Asio's own asynchronous lookup would start a thread of its own from the loop, with the
// loop's name.
awaitable<std::expected<tcp::socket, std::string>> connect_tcp(const UpstreamTarget& t, common::BlockingPool& pool) {
    auto ex = co_await asio::this_coro::executor;
    auto lookup = [host = t.host, port = t.port, on_pool = pool.executor()] {
        common::check_may_block("websocket upstream name lookup");
        tcp::resolver resolver(on_pool);
        beast::error_code ec;
        auto endpoints = resolver.resolve(host, port, ec);
        return std::pair{ec, std::move(endpoints)};
    };
    auto [rec, endpoints] = co_await common::run_blocking(pool, std::move(lookup));
    if (rec) co_return std::unexpected(error_text(rec));
    tcp::socket socket(ex);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kNoThrow);
    if (cec) co_return std::unexpected(error_text(cec));
    socket.set_option(tcp::no_delay(true));
    co_return socket;
}

ssl::context& tls_context() {
    static ssl::context context = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        c.add_certificate_authority(asio::buffer(embedded::kCaBundlePem.data(), embedded::kCaBundlePem.size()));
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return context;
}

awaitable<void> proxy_websocket(BrowserSocket& browser, WebsocketHandOver hand_over) {
    const auto url = to_websocket_url(net::join_url(hand_over.upstream_base, hand_over.path_and_query));
    const auto target = parse_upstream(url);
    if (!target) co_return co_await report_failure(browser, "invalid upstream ws url: ", target.error());
    constexpr std::string_view kUnavailable = "upstream ws unavailable: ";
    const auto scheme = url.substr(0, url.find(':'));
    if (scheme != "ws" && scheme != "wss") {
        co_return co_await report_failure(browser, kUnavailable, "unsupported URL scheme " + scheme);
    }
    auto socket = co_await connect_tcp(*target, *hand_over.blocking);
    if (!socket) co_return co_await report_failure(browser, kUnavailable, socket.error());

    if (!target->tls) {
        PlainUpstream upstream(std::move(*socket));
        no_timeouts(upstream, beast::role_type::client);
        if (auto ok = co_await handshake(upstream, *target, hand_over.headers); !ok) {
            co_return co_await report_failure(browser, kUnavailable, ok.error());
        }
        co_return co_await pump_websocket_frames(browser, upstream);
    }
    TlsUpstream upstream(std::move(*socket), tls_context());
    auto& tls = upstream.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str())) {
        co_return co_await report_failure(browser, kUnavailable, "TLS server name refused");
    }
    tls.set_verify_callback(ssl::host_name_verification(target->host));
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kNoThrow);
    if (tec) co_return co_await report_failure(browser, kUnavailable, error_text(tec));
    no_timeouts(upstream, beast::role_type::client);
    if (auto ok = co_await handshake(upstream, *target, hand_over.headers); !ok) {
        co_return co_await report_failure(browser, kUnavailable, ok.error());
    }
    co_await pump_websocket_frames(browser, upstream);
}

awaitable<void> run_session(tcp::socket socket, const http::request<http::empty_body>& request,
                            WebsocketHandOver hand_over) {
    BrowserSocket browser(std::move(socket), kWebsocketFrameLimit);
    no_timeouts(browser, beast::role_type::server);
    const auto subprotocol = accepted_subprotocol(hand_over.headers);
    browser.set_option(websocket::stream_base::decorator([&subprotocol](websocket::response_type& r) {
        if (subprotocol) r.set(http::field::sec_websocket_protocol, *subprotocol);
    }));
    // Refusals of the upgrade checks are written by the accept itself.
    auto [ec] = co_await browser.async_accept(request, kNoThrow);
    if (ec) co_return;
    co_await proxy_websocket(browser, std::move(hand_over));
}

}  // namespace

std::string close_reason_text(std::string_view reason) {
    constexpr std::size_t kMax = 123;
    if (reason.size() <= kMax) return std::string(reason);
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    return std::string(reason.substr(0, cut));
}

awaitable<void> serve_websocket(tcp::socket socket, const http::request<http::empty_body>& request,
                                WebsocketHandOver hand_over) {
    // Both relays and the control queues share the session's streams. They stay on the
    // connection's executor, which runs one handler at a time already (a loop of one thread, or
    // a strand): a strand of its own per session would cost a lock and, once per hash slot, a
    // mutex kept for good among the connections' memory.
    co_await run_session(std::move(socket), request, std::move(hand_over));
}

}  // namespace ternivaldo::gateway
