/*
 * Drives a running gateway over loopback with a Beast websocket client and checks what reaches the
 * browser and what reaches the upstream. Most tests start an upstream, point a gateway at its
 * address, then run a coroutine through run_browser that connects with open and exchanges
 * messages. The upstream is either a NodeWsUpstream, which reacts to command texts and reports
 * lines that a test waits for, or a scripted FakePeer, which records requests. Upstream-side
 * checks mostly follow run_browser, once the browser's part is over. One test skips the network
 * and calls close_reason_text directly.
 */
#include "core/gateway/ws_proxy.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "core/gateway/connection_loops.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/web/ws_upstream.hpp"

namespace ternivaldo::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using testing::NodeWsUpstream;
using testing::TestGateway;
using testing::FakePeer;
using testing::TempDir;
using testing::WsFrame;
using testing::WsScript;

// The real gateway with `upstream` as its API upstream: every /ws/ path goes there.
TestGateway front_for(std::string upstream) {
    // The empty web upstream leaves the API as the one target: in the fallback test below, even
    // /live goes to the API when no web upstream is set.
    return TestGateway({{"TERNIVALDO_API_UPSTREAM", std::move(upstream)}, {"TERNIVALDO_WEB_UPSTREAM", ""}});
}

// Runs one browser-side coroutine on its own loop, bounded so a hang fails the test.
template <class F>
void run_browser(F&& body) {
    asio::io_context io;
    // The coroutine reads its captures through the closure it was called on. That closure belongs
    // to the caller's expression, so it outlives the loop run here.
    auto done = asio::co_spawn(io, std::forward<F>(body)(), asio::use_future);
    // Returns as soon as the loop has no work left, so the 20 seconds are spent only on a hang.
    io.run_for(std::chrono::seconds(20));
    // The zero wait just asks whether the coroutine finished. On a hang the assertion leaves this
    // function before done.get(), which would block for good, but the calling test goes on with
    // its next statement.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "browser side hung";
    // Rethrows whatever escaped the coroutine, so a failed connect, handshake or read fails the
    // test too.
    done.get();
}

using Browser = websocket::stream<beast::tcp_stream>;

// Connects and completes the handshake, or throws. The stream must be fresh, and answer, when
// given, must live until the handshake is done.
awaitable<void> open(Browser& ws, unsigned short port, std::string_view target,
                     std::function<void(websocket::request_type&)> decorate = {},
                     websocket::response_type* answer = nullptr) {
    co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    // Beast applies the decorator while it builds the upgrade request, so it has to be set before
    // the handshake.
    if (decorate) ws.set_option(websocket::stream_base::decorator(decorate));
    // Zero lifts Beast's own limit on incoming messages, so a large echo cannot fail on the
    // browser's side and be taken for a limit of the gateway.
    ws.read_message_max(0);
    websocket::response_type local;
    co_await ws.async_handshake(answer ? *answer : local, "127.0.0.1", target, use_awaitable);
}

// Returns one whole message, text or binary alike, however many frames it came in; the caller asks
// got_text or got_binary afterwards. A close or a lost connection throws.
awaitable<std::string> read_text(Browser& ws) {
    beast::flat_buffer b;
    co_await ws.async_read(b, use_awaitable);
    co_return beast::buffers_to_string(b.data());
}

// Reads until the websocket ends; the close frame it got, if one came.
awaitable<std::optional<websocket::close_reason>> read_until_closed(Browser& ws) {
    bool got_close = false;
    // Replaces any control callback set earlier and refers to a local of this coroutine, so the
    // stream must not be read again after this returns.
    ws.control_callback([&](websocket::frame_type kind, std::string_view) {
        if (kind == websocket::frame_type::close) got_close = true;
    });
    beast::flat_buffer b;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(use_awaitable));
        // A received close and a lost connection both end the loop as errors; got_close is what
        // tells them apart.
        if (ec) break;
        b.consume(n);
    }
    // A close frame without a code still gives a value, with code none. Only an end without a
    // close frame gives nullopt.
    co_return got_close ? std::optional(ws.reason()) : std::nullopt;
}

TEST(WebsocketProxy, RelaysMessagesAndForwardsHandshakeHeaders) {
    NodeWsUpstream upstream;
    // The slashes after the base must not show up in the relayed path: the upstream is expected to
    // see /ws/room right at the start of its url.
    TestGateway front({{"TERNIVALDO_API_UPSTREAM", upstream.base_url() + "///"}});
    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        websocket::response_type answer;
        co_await open(ws, front.port(), "/ws/room?x=1&y=%20", [](websocket::request_type& r) {
            r.set(http::field::sec_websocket_protocol, "a, b");
            r.set(http::field::cookie, "sid=7");
            r.set(http::field::authorization, "Bearer t");
            r.set(http::field::origin, "http://127.0.0.1:5173");
            r.set(http::field::user_agent, "browser/1");
        }, &answer);
        // The browser is told the first protocol it offered, while the upstream sees the whole
        // offer, as checked below.
        EXPECT_EQ(answer[http::field::sec_websocket_protocol], "a");

        // This text is a command to the upstream, which answers with the url and headers of the
        // handshake it got, as JSON.
        co_await ws.async_write(asio::buffer(std::string_view("headers?")), use_awaitable);
        const auto seen = nlohmann::json::parse(co_await read_text(ws));
        EXPECT_EQ(seen["url"], "/ws/room?x=1&y=%20");
        EXPECT_EQ(seen["headers"]["sec-websocket-protocol"], "a, b");
        EXPECT_EQ(seen["headers"]["cookie"], "sid=7");
        EXPECT_EQ(seen["headers"]["authorization"], "Bearer t");
        EXPECT_EQ(seen["headers"]["origin"], "http://127.0.0.1:5173");
        // The browser did send a user-agent, so its absence here shows that the gateway leaves
        // that header out.
        EXPECT_FALSE(seen["headers"].contains("user-agent"));

        // One round is 18 bytes in UTF-8, so the text ends at 445 rounds, 8010 bytes. That is more
        // than Beast's default write buffer, so it leaves as several frames and must come back as
        // one message.
        std::string text;
        while (text.size() < 8000) text += "héllo wörld ☃ ";
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), use_awaitable);
        EXPECT_EQ(co_await read_text(ws), text);
        EXPECT_TRUE(ws.got_text());

        std::string bytes(70000, '\0');
        // 7 and 256 share no factor, so the pattern runs through all 256 byte values before it
        // repeats: i = 37 gives 259, stored as 3. Zero bytes and invalid UTF-8 must therefore
        // survive the relay.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bytes), use_awaitable);
        EXPECT_EQ(co_await read_text(ws), bytes);
        EXPECT_TRUE(ws.got_binary());
    });
}

TEST(WebsocketProxy, PingsAndPongsCrossInBothDirections) {
    NodeWsUpstream upstream;
    auto front = front_for(upstream.base_url());
    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        co_await open(ws, front.port(), "/ws/p");
        std::vector<std::string> pings;
        // Beast calls this from within reads, so no ping is seen unless a read is pending. Pongs
        // arrive here as well and are skipped, and the payload is copied because the view ends
        // with the call.
        ws.control_callback([&](websocket::frame_type kind, std::string_view payload) {
            if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
        });
        co_await ws.async_ping("from-browser", use_awaitable);
        // Asks the upstream for a ping. It brings no echo, as the first read in the loop already
        // expects "again".
        co_await ws.async_write(asio::buffer(std::string_view("ping-me")), use_awaitable);
        // Control frames travel beside the messages, so echoes may overtake the ping: keep
        // the reads going until it is there.
        for (int i = 0; i < 200 && pings.empty(); ++i) {
            // One write is paired with one read, so no echo is left over; 200 rounds bound the
            // wait if the ping never comes.
            co_await ws.async_write(asio::buffer(std::string_view("again")), use_awaitable);
            EXPECT_EQ(co_await read_text(ws), "again");
        }
        EXPECT_EQ(pings, std::vector<std::string>{"up-ping"});
    });
    EXPECT_EQ(upstream.wait_line("ping "), "ping from-browser");
    // The browser's own pong answer to the relayed ping reaches the upstream too.
    EXPECT_EQ(upstream.wait_line("pong "), "pong up-ping");
}

TEST(WebsocketProxy, ClosesTravelWithoutCodeOrReason) {
    NodeWsUpstream upstream;
    auto front = front_for(upstream.base_url());
    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        co_await open(ws, front.port(), "/ws/a");
        co_await ws.async_write(asio::buffer(std::string_view("close-me")), use_awaitable);
        const auto reason = co_await read_until_closed(ws);
        EXPECT_TRUE(reason);
        // The ASSERT macros contain a plain return, which a coroutine does not allow; hence an
        // EXPECT followed by co_return before reason is used.
        if (!reason) co_return;
        EXPECT_EQ(reason->code, websocket::close_code::none);
        EXPECT_EQ(reason->reason, "");
    });
    // Waiting here puts the first session's close in the upstream's output before the second
    // session starts.
    EXPECT_NE(upstream.wait_line("close "), "");

    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        co_await open(ws, front.port(), "/ws/b");
        // Code 1000 and "done" go as far as the gateway; the check below expects neither at the
        // upstream. How the close handshake itself ends is not checked, so its error is taken as a
        // value.
        co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, "done"),
                                asio::as_tuple(use_awaitable));
    });
    // 1005: the upstream got a close frame without a code.
    EXPECT_EQ(upstream.wait_line("close "), "close 1005 ");
}

TEST(WebsocketProxy, UnreachableOrRefusingUpstreamGivesClose1011) {
    NodeWsUpstream upstream;
    // A TLS upstream whose certificate no embedded root vouches for.
    auto untrusted = FakePeer::https();
    std::uint16_t free_port = 0;
    {
        asio::io_context io;
        // Port 0 lets the system pick an unused port. The acceptor closes at the end of the block,
        // so a connect to that port finds no listener.
        tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        free_port = probe.local_endpoint().port();
    }
    struct Case {
        std::string base, target, reason_prefix;
    };
    const Case kCases[] = {
        {"http://127.0.0.1:" + std::to_string(free_port), "/ws/x", "upstream ws unavailable: "},
        {upstream.base_url(), "/ws/x?pick=zzz", "upstream ws unavailable: "},
        {"ftp://127.0.0.1:1", "/ws/x", "upstream ws unavailable: "},
        {untrusted.url(), "/ws/x", "upstream ws unavailable: "},
        {"not a url", "/ws/x", "invalid upstream ws url: "},
        {"http://", "/ws/x", "invalid upstream ws url: "},
    };
    for (const auto& c : kCases) {
        auto front = front_for(c.base);
        run_browser([&]() -> awaitable<void> {
            Browser ws(co_await asio::this_coro::executor);
            // The handshake has to succeed even with a bad upstream, since a refusal would throw
            // out of open. The browser learns of the failure from the close frame that follows.
            co_await open(ws, front.port(), c.target, [](websocket::request_type& r) {
                r.set(http::field::sec_websocket_protocol, "chat");
            });
            const auto reason = co_await read_until_closed(ws);
            EXPECT_TRUE(reason) << c.base << c.target;
            if (!reason) co_return;
            EXPECT_EQ(reason->code, 1011) << c.base << c.target;
            EXPECT_TRUE(std::string_view(reason->reason).starts_with(c.reason_prefix))
                << c.base << c.target << ": " << reason->reason;
        });
    }
    EXPECT_TRUE(untrusted.requests().empty()) << "the upgrade went to an unverified peer";
}

// The upstream's handshake answer is parsed with Beast's head limit, far below a field that
// Beast could not keep: a 70 KB field is an unusable upstream, not the end of the process.
TEST(WebsocketProxy, AnUpstreamHandshakeWithAHugeFieldGivesClose1011) {
    FakePeer upstream(testing::Reply{.status = 101, .headers = {{"Upgrade", "websocket"}, {"X-Long", std::string(70'000, 'h')}}});
    auto front = front_for(upstream.url());
    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        co_await open(ws, front.port(), "/ws/x");
        const auto reason = co_await read_until_closed(ws);
        EXPECT_TRUE(reason);
        if (!reason) co_return;
        EXPECT_EQ(reason->code, 1011);
    });
    // A fresh request shows that the gateway still serves after the oversized field.
    EXPECT_EQ(front.get("/_core/health").status, 200u);
}

TEST(WebsocketProxy, FrameLimitOfTheBrowserSide) {
    NodeWsUpstream upstream;
    auto front = front_for(upstream.base_url());
    struct Case {
        std::size_t frame, frames;
        bool relayed;
    };
    // The pair sits on both sides of the boundary: a frame of exactly the limit comes back, one
    // byte more does not.
    constexpr Case kCases[] = {
        {kWebsocketFrameLimit, 1, true},
        {kWebsocketFrameLimit + 1, 1, false},
    };
    for (const auto& c : kCases) {
        run_browser([&]() -> awaitable<void> {
            Browser ws(co_await asio::this_coro::executor);
            co_await open(ws, front.port(), "/ws/big");
            ws.binary(true);
            // Without this Beast would split the write into small frames, and none would reach the
            // limit.
            ws.auto_fragment(false);
            const std::string frame(c.frame, 'z');
            // Sends all frames but the last as non-final ones; with frames = 1 it does not run,
            // and the write below sends the whole message.
            for (std::size_t i = 0; i + 1 < c.frames; ++i) {
                co_await ws.async_write_some(false, asio::buffer(frame), use_awaitable);
            }
            // A refusal may show in the write or only in the read after it, so both errors are
            // kept as values and judged together.
            auto [wec, n] = co_await ws.async_write_some(true, asio::buffer(frame), asio::as_tuple(use_awaitable));
            beast::flat_buffer echo;
            auto [rec, m] = co_await ws.async_read(echo, asio::as_tuple(use_awaitable));
            EXPECT_EQ(!wec && !rec && m == c.frame * c.frames, c.relayed) << c.frame << " x " << c.frames;
        });
    }
}

TEST(WebsocketProxy, FallbackChoosesTheUpstreamByPath) {
    // Each upstream sends its name as soon as a session opens, so the browser's first message
    // tells where the path went.
    FakePeer api(WsScript{.on_open = {WsFrame::text("api")}});
    FakePeer web(WsScript{.on_open = {WsFrame::text("web")}});
    struct Case {
        std::string_view target;
        bool with_web;
        std::string_view who;
    };
    // The middle part of /agent-runs/42/events must be exactly one non-empty segment, and a
    // trailing slash breaks a match. Paths that do not match go to the web upstream, or to the API
    // when there is none.
    constexpr Case kCases[] = {
        {"/ws/room", true, "api"},
        {"/agent-runs/42/events", true, "api"},
        {"/whiteboards/b1/sync", true, "api"},
        {"/chat/realtime-digital-human", true, "api"},
        {"/agent-runs//events", true, "web"},
        {"/agent-runs/a/b/events", true, "web"},
        {"/whiteboards/b1/sync/", true, "web"},
        {"/api/copilotkit/ws", true, "web"},
        {"/live", true, "web"},
        {"/api/copilotkit/ws", false, "api"},
        {"/live", false, "api"},
    };
    TempDir site;
    site.write("index.html", "static folders never serve websockets");
    for (const auto& c : kCases) {
        TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()},
                        {"TERNIVALDO_WEB_UPSTREAM", c.with_web ? web.url() : ""},
                        {"TERNIVALDO_STATIC_WEB_DIR", site.path().string()}});
        run_browser([&]() -> awaitable<void> {
            Browser ws(co_await asio::this_coro::executor);
            co_await open(ws, gw.port(), c.target);
            EXPECT_EQ(co_await read_text(ws), c.who) << c.target << (c.with_web ? " with web" : "");
        });
    }
}

TEST(WebsocketProxy, SubprotocolAcceptedIsTheFirstOfferedOneOnly) {
    // The upstream picks "b" whatever was offered, so an "a" at the browser shows that the
    // gateway's answer does not depend on that choice.
    FakePeer api(WsScript{.on_open = {WsFrame::text("hi")}, .subprotocol = "b"});
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    struct Case {
        std::string_view offer, accepted;
    };
    // The offer ", b" begins with an empty element, so no protocol is accepted and the field reads
    // as empty.
    constexpr Case kCases[] = {{"a, b", "a"}, {", b", ""}, {"b", "b"}};
    for (const auto& c : kCases) {
        run_browser([&]() -> awaitable<void> {
            Browser ws(co_await asio::this_coro::executor);
            websocket::response_type answer;
            co_await open(ws, gw.port(), "/ws/x", [&](websocket::request_type& r) {
                r.set(http::field::sec_websocket_protocol, c.offer);
            }, &answer);
            EXPECT_EQ(answer[http::field::sec_websocket_protocol], c.accepted) << c.offer;
            EXPECT_EQ(co_await read_text(ws), "hi") << c.offer;
        });
    }
    const auto seen = api.requests();
    // Must stop the test on a mismatch, because the loop below indexes kCases by request. The
    // sessions ran one after another, so the two orders agree.
    ASSERT_EQ(seen.size(), std::size(kCases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].header("sec-websocket-protocol"), kCases[i].offer);
    }
}

TEST(WebsocketProxy, FailedUpgradeChecksAreRefusedAndGoNowhere) {
    FakePeer api(WsScript{});
    TempDir site;
    site.write("index.html", "index");
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}, {"TERNIVALDO_STATIC_WEB_DIR", site.path().string()}});
    const std::string kCommon = "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    // Each request breaks one upgrade rule: the method is POST, the key is missing, or the version
    // is 8. They are written by hand because Beast's client would send a correct handshake.
    const std::string kRequests[] = {
        "POST /ws/x HTTP/1.1\r\n" + kCommon + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 0\r\n\r\n",
        "GET /ws/x HTTP/1.1\r\n" + kCommon + "Sec-WebSocket-Version: 13\r\n\r\n",
        "GET /page HTTP/1.1\r\n" + kCommon + "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
    };
    for (const auto& r : kRequests) {
        const auto answer = gw.raw(r);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;
        // A failed upgrade must not fall back to an ordinary page either; /page would otherwise be
        // a candidate for the static folder.
        EXPECT_EQ(answer.find("index"), std::string::npos) << answer;
    }
    EXPECT_EQ(api.requests().size(), 0u);
}

TEST(WebsocketProxy, CloseReasonIsCutAtACharacterBoundary) {
    EXPECT_EQ(close_reason_text("short"), "short");
    const std::string ascii(200, 'x');
    // A control frame carries at most 125 bytes and the close code takes two, which leaves 123 for
    // the reason.
    EXPECT_EQ(close_reason_text(ascii), std::string(123, 'x'));
    std::string wide(121, 'x');
    wide += "€€";  // the first euro sign ends at byte 124
    const auto cut = close_reason_text(wide);
    // Cutting at 123 would keep two of the euro sign's three bytes, so the cut moves back to 121.
    EXPECT_EQ(cut, std::string(121, 'x'));
}

TEST(WebsocketProxy, SessionsRunOnConnectionLoops) {
    FakePeer upstream(WsScript{.on_open = {WsFrame::text("hello")}});
    // Declared before the gateway, so the loops outlive the sessions that run on them.
    ConnectionLoops loops(2);
    StartOptions options;
    options.connection_loops = loops.contexts();
    options.connections_per_loop = 1;
    TestGateway front({{"TERNIVALDO_API_UPSTREAM", upstream.url()}, {"TERNIVALDO_WEB_UPSTREAM", ""}}, options);
    run_browser([&]() -> awaitable<void> {
        // Two sessions at once, one on each loop.
        Browser first(co_await asio::this_coro::executor), second(co_await asio::this_coro::executor);
        co_await open(first, front.port(), "/ws/one");
        co_await open(second, front.port(), "/ws/two");
        for (Browser* ws : {&first, &second}) EXPECT_EQ(co_await read_text(*ws), "hello");
        // Goes in the opposite order to the opening, so the second session has to relay while the
        // first is idle.
        for (Browser* ws : {&second, &first}) {
            const std::string text = ws == &first ? "to one" : "to two";
            co_await ws->async_write(asio::buffer(text), use_awaitable);
            EXPECT_EQ(co_await read_text(*ws), text);
        }
        std::string bytes(40000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 5);
        first.binary(true);
        co_await first.async_write(asio::buffer(bytes), use_awaitable);
        EXPECT_EQ(co_await read_text(first), bytes);
        for (Browser* ws : {&first, &second})
            co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
    });
    // Both upstream connections have to end through the browsers' closes, before the shutdown
    // below could end them.
    EXPECT_TRUE(upstream.wait_for_closed_connections(2));
    EXPECT_TRUE(front.shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ternivaldo::gateway
