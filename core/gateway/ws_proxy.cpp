#include "core/gateway/ws_proxy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/net/ca_roots.hpp"
#include "core/net/header_list.hpp"
#include "core/net/name_lookup.hpp"
#include "core/net/url.hpp"
#include "core/gateway/ws_frame_limit.hpp"
#include "core/gateway/ws_upgrade_answer.hpp"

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

// Makes awaited operations return their error code in a tuple instead of throwing, so each caller
// tests it at once.
constexpr auto kNoThrow = asio::as_tuple(use_awaitable);

using BrowserSocket = websocket::stream<FrameLimitedStream>;
using PlainUpstream = websocket::stream<UpgradeAnswerStream<beast::tcp_stream>>;
using TlsUpstream = websocket::stream<UpgradeAnswerStream<beast::ssl_stream<beast::tcp_stream>>>;

// Pings and pongs arrive inside a read; they are sent on by a queue of the other side.
struct Control {
    websocket::frame_type kind;
    std::string payload;
};
using ControlQueue = asio::experimental::channel<void(beast::error_code, Control)>;
constexpr std::size_t kControlBacklog = 64;
// What the browser sends while the upstream is being opened is kept for the relay up to this
// much; the rest waits in the socket.
constexpr std::size_t kReadAheadLimit = 64 * 1024;

// How a relay ended: only a close from its source is passed on to the other side.
enum class RelayEnd { closed_by_peer, failed };
enum class Side { browser, upstream };

std::string error_text(const beast::error_code& ec) { return ec.message(); }

// Prepares either side for relaying. With handshake and idle timeouts off and no keep-alive pings,
// this layer never ends a quiet session by itself; pings come from the peers and are forwarded.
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

// Every operation still pending on a closed connection ends, which a cancellation does not
// achieve everywhere: a read that waits inside its stream for its turn to answer a close, or
// a teardown that waits for the peer's end, heeds none.
template <class Stream>
void close_connection(Stream& ws) {
    beast::get_lowest_layer(ws).close();
}

// The raw stream under a websocket, for the frames we write ourselves.
template <class Stream>
auto& lowest_write_layer(Stream& ws) {
    // For a TLS upstream this is the TLS stream, so a handmade frame is still encrypted. For the
    // browser it is the frame-limiting stream, which passes writes through.
    return ws.next_layer();
}

// A close frame written and flushed without the websocket's close handshake: the session
// ends right after it and waits for no reply.
template <class Stream>
awaitable<void> send_close_frame(Stream& ws, bool masked, std::optional<std::uint16_t> code,
                                 std::string_view reason) {
    std::string frame;
    std::string payload;
    // The code goes first, high byte before low: 1011 is 0x03F3, sent as 0x03 0xF3. Without a code
    // the reason is ignored, since a close payload may not start with text.
    if (code) {
        payload.push_back(static_cast<char>(*code >> 8));
        payload.push_back(static_cast<char>(*code & 0xFF));
        payload += reason;
    }
    frame.push_back(static_cast<char>(0x88));
    // The length must fit the 7-bit field, and control frames allow at most 125 bytes. Callers
    // keep to this by sending no payload or a reason already cut by close_reason_text. Clients
    // must set the mask bit, servers must not.
    frame.push_back(static_cast<char>((masked ? 0x80 : 0x00) | payload.size()));
    if (masked) {
        // An empty payload has nothing to hide; a close with a payload is only sent unmasked.
        frame.append(4, '\0');
    }
    frame += payload;
    co_await asio::async_write(lowest_write_layer(ws), asio::buffer(frame), kNoThrow);
}

// Runs `work` for at most `bound`; when the bound passes first, `stop` ends what it waits on.
template <class Stop>
awaitable<void> within(std::chrono::milliseconds bound, awaitable<void> work, Stop stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto expiry = [](asio::steady_timer& t, Stop& stop) -> awaitable<void> {
        auto [ec] = co_await t.async_wait(kNoThrow);
        if (!ec) stop();
    };
    co_await (std::move(work) || expiry(timer, stop));
}

// Runs `end` when the gateway stops, from its making until it goes out of scope.
class StopHook {
public:
    template <class End>
    StopHook(const StopNotice& notice, End end) : slot_(notice.slot), stopped_(notice.stopped()) {
        if (slot_.is_connected()) slot_.assign([end](asio::cancellation_type) { end(); });
    }
    ~StopHook() {
        if (slot_.is_connected()) slot_.clear();
    }
    StopHook(const StopHook&) = delete;
    StopHook& operator=(const StopHook&) = delete;

    // The stop came before the hook was there.
    bool stopped() const { return stopped_; }

private:
    asio::cancellation_slot slot_;
    bool stopped_;
};

// Moves one whole message at a time: the next read starts only after the write has finished, so a
// slow sink holds back its source. Reading also drives the control callback, which is how pings
// and pongs reach the queues.
template <class Source, class Sink>
awaitable<RelayEnd> relay(Source& from, Sink& to) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await from.async_read(buffer, kNoThrow);
        // Beast reports a received close frame as this error. Other read errors, such as an
        // oversized message, count as failures and pass no close on.
        if (ec == websocket::error::closed) co_return RelayEnd::closed_by_peer;
        if (ec) co_return RelayEnd::failed;
        // The message type must be copied before each write; otherwise text could arrive as binary
        // or the reverse.
        to.binary(from.got_binary());
        auto [wec, written] = co_await to.async_write(buffer.data(), kNoThrow);
        if (wec) co_return RelayEnd::failed;
        // Empties the buffer for the next message; without this, the next write would repeat the
        // old bytes.
        buffer.consume(n);
    }
}

// Runs until a receive or send fails, or until the pump cancels it. Beast allows a ping or pong to
// be sent while a message write is pending on the same stream, so this can run beside the relay.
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

// The relay stage of one session. Its end is decided once, by the first of: a close that one
// side sent (seen as it arrives), a relay or control forwarder that ended, or a stop (which
// closes both connections, so that the parts fail).
template <class Upstream>
struct Relay {
    BrowserSocket& browser;
    Upstream& upstream;
    std::chrono::milliseconds closing_bound;
    ControlQueue to_upstream;
    ControlQueue to_browser;
    asio::experimental::channel<void(beast::error_code)> ended;
    bool end_known = false;
    std::optional<Side> closed_by;  // the side that sent a close, when that was the end

    Relay(BrowserSocket& b, Upstream& u, std::chrono::milliseconds bound, const asio::any_io_executor& ex)
        : browser(b), upstream(u), closing_bound(bound), to_upstream(ex, kControlBacklog),
          to_browser(ex, kControlBacklog), ended(ex, 1) {}

    void note_end(std::optional<Side> closer) {
        if (end_known) return;
        end_known = true;
        closed_by = closer;
        ended.try_send(beast::error_code{});
    }
};

template <class Stream, class OnClose>
void watch_control_frames(Stream& ws, ControlQueue& queue, OnClose on_close) {
    ws.control_callback([&queue, on_close](websocket::frame_type kind, std::string_view payload) {
        // Seen inside the read that got it, before that read answers it: the other side hears
        // of it at once, however long this side takes to end its connection.
        if (kind == websocket::frame_type::close) return on_close();
        // A full queue drops the frame: pings carry no data and the peer pings again.
        queue.try_send(beast::error_code{}, Control{kind, std::string(payload)});
    });
}

template <class Upstream>
awaitable<void> noting_end(Relay<Upstream>& r, awaitable<RelayEnd> part, Side source) {
    const RelayEnd end = co_await std::move(part);
    r.note_end(end == RelayEnd::closed_by_peer ? std::optional(source) : std::nullopt);
}

// Both relays and both control forwarders, until the first ends; the others are cancelled then,
// and what heeds no cancellation ends when end_relay closes the connections.
template <class Upstream>
awaitable<void> relay_both_ways(Relay<Upstream>& r) {
    co_await (noting_end(r, relay(r.browser, r.upstream), Side::browser) ||
              noting_end(r, relay(r.upstream, r.browser), Side::upstream) ||
              noting_end(r, forward_control(r.to_upstream, r.upstream), Side::browser) ||
              noting_end(r, forward_control(r.to_browser, r.browser), Side::upstream));
}

// The other side of a close: a close without code and reason, then the end of its sending, and
// its connection read to the end, so that closing it does not reset it with its answer unread
// (a reset may take the close with it).
template <class Sink>
awaitable<void> pass_close(Sink& sink, bool masked) {
    co_await send_close_frame(sink, masked, std::nullopt, {});
    auto& socket = beast::get_lowest_layer(sink).socket();
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 512> discarded;
    while (!ec) std::tie(ec, std::ignore) = co_await socket.async_read_some(asio::buffer(discarded), kNoThrow);
}

template <class Closer, class Sink>
awaitable<void> end_after_close(Closer& closer, Sink& sink, bool sink_is_upstream, std::chrono::milliseconds bound) {
    // The read that got the close has answered it already; nothing more is owed to its sender.
    close_connection(closer);
    // What the websocket itself still writes on the other side (a pong, a frame of a relay
    // being cancelled) ends first, so nothing is written into the close.
    beast::get_lowest_layer(sink).cancel();
    co_await within(bound, pass_close(sink, sink_is_upstream), [&sink] { close_connection(sink); });
}

template <class Upstream>
awaitable<void> end_relay(Relay<Upstream>& r) {
    co_await r.ended.async_receive(kNoThrow);
    r.to_upstream.close();
    r.to_browser.close();
    if (r.closed_by == Side::browser) co_await end_after_close(r.browser, r.upstream, true, r.closing_bound);
    if (r.closed_by == Side::upstream) co_await end_after_close(r.upstream, r.browser, false, r.closing_bound);
    close_connection(r.browser);
    close_connection(r.upstream);
}

template <class Upstream>
awaitable<void> pump_websocket_frames(BrowserSocket& browser, Upstream& upstream,
                                      std::chrono::milliseconds closing_bound) {
    Relay<Upstream> r(browser, upstream, closing_bound, co_await asio::this_coro::executor);
    watch_control_frames(browser, r.to_upstream, [&r] { r.note_end(Side::browser); });
    watch_control_frames(upstream, r.to_browser, [&r] { r.note_end(Side::upstream); });
    co_await (relay_both_ways(r) && end_relay(r));
    browser.control_callback();
    upstream.control_callback();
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

// Splits the URL into owned strings, so the result does not depend on the caller's buffer. Any
// scheme passes here, with port 80 as the default for all but wss; proxy_websocket rejects the
// unsupported ones. A wss URL with only a host and the query "?x=1" yields port 443 and target
// "/?x=1".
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
        // Absent headers are left out altogether, while one that is present but empty is still
        // set.
        if (*value) request.set(name, **value);
    }
}

template <class Upstream>
awaitable<std::expected<void, std::string>> handshake(Upstream& upstream, const UpstreamTarget& t,
                                                      const ForwardedWsHeaders& headers) {
    // Holds the headers by reference; they belong to the hand-over in proxy_websocket, which stays
    // alive throughout the handshake.
    upstream.set_option(websocket::stream_base::decorator(
        [&headers](websocket::request_type& r) { set_forwarded_headers(r, headers); }));
    websocket::response_type answer;
    auto [ec] = co_await upstream.async_handshake(answer, t.host_header, t.target, kNoThrow);
    if (ec) co_return std::unexpected(error_text(ec));
    // A completed upgrade can still be refused here, since the subprotocol is checked only once
    // the answer is in.
    if (auto bad = subprotocol_mismatch(headers, answer)) co_return std::unexpected(*bad);
    co_return std::expected<void, std::string>{};
}

// Built on first use and shared by later TLS sessions; initialization of a local static is
// thread-safe. Certificates are checked against the embedded CA bundle, not the system's store.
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

// Name resolution, TCP connection, TLS for a "wss" URL, and the websocket handshake.
template <class Upstream>
awaitable<std::expected<void, std::string>> open_upstream(Upstream& upstream, common::BlockingPool& pool,
                                                          const UpstreamTarget& t, const ForwardedWsHeaders& headers) {
    const auto endpoints = co_await net::look_up(t.host, t.port, pool);
    if (!endpoints) co_return std::unexpected(endpoints.error());
    auto& connection = beast::get_lowest_layer(upstream);
    auto [cec, endpoint] = co_await connection.async_connect(*endpoints, kNoThrow);
    if (cec) co_return std::unexpected(error_text(cec));
    beast::error_code ignored;
    connection.socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (std::is_same_v<Upstream, TlsUpstream>) {
        auto& tls = upstream.next_layer().next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
            co_return std::unexpected(std::string("TLS server name refused"));
        }
        tls.set_verify_callback(ssl::host_name_verification(t.host));
        auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kNoThrow);
        if (tec) co_return std::unexpected(error_text(tec));
    }
    no_timeouts(upstream, beast::role_type::client);
    co_return co_await handshake(upstream, t, headers);
}

// Watches the browser while nothing reads its websocket: completes once it has gone (its end
// of stream, a reset, or its connection closed by a stop), and then runs `on_gone`; a
// cancellation ends the watch without. What the browser sends meanwhile is kept for its
// websocket up to kReadAheadLimit, and so is an end that came in the same moment as the
// cancellation; past the limit, only a failed connection is seen.
template <class OnGone>
awaitable<void> watch_browser(BrowserSocket& browser, OnGone on_gone) {
    auto& stream = browser.next_layer();
    auto& socket = stream.next_layer().socket();
    // Read through a small chunk of the watch's own, so that the kept bytes take only what
    // came: a browser that sends nothing, the usual case, costs the relay nothing, and a
    // thousand sessions opening at once do not hold a page each meanwhile.
    std::array<char, 512> chunk;
    beast::error_code ec;
    while (!ec) {
        auto& ahead = stream.read_ahead();
        if (ahead.size() >= kReadAheadLimit) {
            std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_error, kNoThrow);
            if (!ec) ec = asio::error::connection_reset;
            break;
        }
        std::size_t n = 0;
        const auto room = std::min(chunk.size(), kReadAheadLimit - ahead.size());
        std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(chunk.data(), room), kNoThrow);
        ahead.commit(asio::buffer_copy(ahead.prepare(n), asio::buffer(chunk.data(), n)));
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (cancelled && ec == asio::error::operation_aborted) co_return;
    stream.keep_read_ahead_end(ec);
    if (!cancelled) on_gone();
}

constexpr std::string_view kUnavailable = "upstream ws unavailable: ";

template <class Upstream>
awaitable<void> connect_and_relay(BrowserSocket& browser, Upstream& upstream, const UpstreamTarget& target,
                                  const WebsocketHandOver& hand_over) {
    const StopHook stop(hand_over.stop, [&] {
        close_connection(browser);
        close_connection(upstream);
    });
    if (stop.stopped()) co_return;
    // A browser that leaves while the upstream is being opened ends the attempt; the attempt
    // itself has no bound of its own.
    const auto opened = co_await (open_upstream(upstream, *hand_over.blocking, target, hand_over.headers) ||
                                  watch_browser(browser, [&] { close_connection(upstream); }));
    if (opened.index() == 1) co_return;
    if (const auto& result = std::get<0>(opened); !result) {
        co_return co_await report_failure(browser, kUnavailable, result.error());
    }
    co_await pump_websocket_frames(browser, upstream, hand_over.closing_bound);
}

awaitable<void> proxy_websocket(BrowserSocket& browser, const WebsocketHandOver& hand_over) {
    const auto url = to_websocket_url(net::join_url(hand_over.upstream_base, hand_over.path_and_query));
    const auto target = parse_upstream(url);
    if (!target) co_return co_await report_failure(browser, "invalid upstream ws url: ", target.error());
    const auto scheme = url.substr(0, url.find(':'));
    if (scheme != "ws" && scheme != "wss") {
        co_return co_await report_failure(browser, kUnavailable, "unsupported URL scheme " + scheme);
    }
    const auto ex = co_await asio::this_coro::executor;
    if (!target->tls) {
        PlainUpstream upstream(ex);
        co_return co_await connect_and_relay(browser, upstream, *target, hand_over);
    }
    TlsUpstream upstream(ex, tls_context());
    co_await connect_and_relay(browser, upstream, *target, hand_over);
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
    co_await proxy_websocket(browser, hand_over);
}

}  // namespace

std::string close_reason_text(std::string_view reason) {
    // A control frame carries at most 125 bytes, and the close code takes 2 of them.
    constexpr std::size_t kMax = 123;
    if (reason.size() <= kMax) return std::string(reason);
    // Steps back while the first dropped byte is a UTF-8 continuation byte. With 122 ASCII
    // characters followed by a two-byte one, byte 123 is a continuation, so the cut moves to 122
    // and the whole character is dropped.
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
