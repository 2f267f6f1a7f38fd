#include "core/gateway/ws_proxy.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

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

// Accepts connections the way the fallback does for an upgrade request.
class WsFront {
public:
    explicit WsFront(std::string upstream_base)
        : base_(std::move(upstream_base)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~WsFront() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        co_await http::async_read(stream, buffer, request, use_awaitable);
        WebsocketHandOver hand_over{base_, path_and_query(request.target()), forwarded_ws_headers(request)};
        co_await serve_websocket(stream.release_socket(), request, std::move(hand_over));
    }

    std::string base_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::array<std::thread, 2> threads_;
};

// Runs one browser-side coroutine on its own loop, bounded so a hang fails the test.
template <class F>
void run_browser(F&& body) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::forward<F>(body)(), asio::use_future);
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "browser side hung";
    done.get();
}

using Browser = websocket::stream<beast::tcp_stream>;

awaitable<void> open(Browser& ws, unsigned short port, std::string_view target,
                     std::function<void(websocket::request_type&)> decorate = {},
                     websocket::response_type* answer = nullptr) {
    co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    if (decorate) ws.set_option(websocket::stream_base::decorator(decorate));
    ws.read_message_max(0);
    websocket::response_type local;
    co_await ws.async_handshake(answer ? *answer : local, "127.0.0.1", target, use_awaitable);
}

awaitable<std::string> read_text(Browser& ws) {
    beast::flat_buffer b;
    co_await ws.async_read(b, use_awaitable);
    co_return beast::buffers_to_string(b.data());
}

// Reads until the websocket ends; the close frame it got, if one came.
awaitable<std::optional<websocket::close_reason>> read_until_closed(Browser& ws) {
    bool got_close = false;
    ws.control_callback([&](websocket::frame_type kind, std::string_view) {
        if (kind == websocket::frame_type::close) got_close = true;
    });
    beast::flat_buffer b;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(use_awaitable));
        if (ec) break;
        b.consume(n);
    }
    co_return got_close ? std::optional(ws.reason()) : std::nullopt;
}

TEST(WebsocketProxy, RelaysMessagesAndForwardsHandshakeHeaders) {
    NodeWsUpstream upstream;
    WsFront front(upstream.base_url() + "///");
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
        EXPECT_EQ(answer[http::field::sec_websocket_protocol], "a");

        co_await ws.async_write(asio::buffer(std::string_view("headers?")), use_awaitable);
        const auto seen = nlohmann::json::parse(co_await read_text(ws));
        EXPECT_EQ(seen["url"], "/ws/room?x=1&y=%20");
        EXPECT_EQ(seen["headers"]["sec-websocket-protocol"], "a, b");
        EXPECT_EQ(seen["headers"]["cookie"], "sid=7");
        EXPECT_EQ(seen["headers"]["authorization"], "Bearer t");
        EXPECT_EQ(seen["headers"]["origin"], "http://127.0.0.1:5173");
        EXPECT_FALSE(seen["headers"].contains("user-agent"));

        std::string text;
        while (text.size() < 8000) text += "héllo wörld ☃ ";
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), use_awaitable);
        EXPECT_EQ(co_await read_text(ws), text);
        EXPECT_TRUE(ws.got_text());

        std::string bytes(70000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bytes), use_awaitable);
        EXPECT_EQ(co_await read_text(ws), bytes);
        EXPECT_TRUE(ws.got_binary());
    });
}

TEST(WebsocketProxy, PingsAndPongsCrossInBothDirections) {
    NodeWsUpstream upstream;
    WsFront front(upstream.base_url());
    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        co_await open(ws, front.port(), "/ws/p");
        std::vector<std::string> pings;
        ws.control_callback([&](websocket::frame_type kind, std::string_view payload) {
            if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
        });
        co_await ws.async_ping("from-browser", use_awaitable);
        co_await ws.async_write(asio::buffer(std::string_view("ping-me")), use_awaitable);
        // Control frames travel beside the messages, so echoes may overtake the ping: keep
        // the reads going until it is there.
        for (int i = 0; i < 200 && pings.empty(); ++i) {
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
    WsFront front(upstream.base_url());
    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        co_await open(ws, front.port(), "/ws/a");
        co_await ws.async_write(asio::buffer(std::string_view("close-me")), use_awaitable);
        const auto reason = co_await read_until_closed(ws);
        EXPECT_TRUE(reason);
        if (!reason) co_return;
        EXPECT_EQ(reason->code, websocket::close_code::none);
        EXPECT_EQ(reason->reason, "");
    });
    EXPECT_NE(upstream.wait_line("close "), "");

    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        co_await open(ws, front.port(), "/ws/b");
        co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, "done"),
                                asio::as_tuple(use_awaitable));
    });
    // 1005: the upstream got a close frame without a code.
    EXPECT_EQ(upstream.wait_line("close "), "close 1005 ");
}

TEST(WebsocketProxy, UnreachableOrRefusingUpstreamGivesClose1011) {
    NodeWsUpstream upstream;
    std::uint16_t free_port = 0;
    {
        asio::io_context io;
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
        {"not a url", "/ws/x", "invalid upstream ws url: "},
        {"http://", "/ws/x", "invalid upstream ws url: "},
    };
    for (const auto& c : kCases) {
        WsFront front(c.base);
        run_browser([&]() -> awaitable<void> {
            Browser ws(co_await asio::this_coro::executor);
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
}

TEST(WebsocketProxy, FrameLimitOfTheBrowserSide) {
    NodeWsUpstream upstream;
    WsFront front(upstream.base_url());
    struct Case {
        std::size_t frame, frames;
        bool relayed;
    };
    constexpr Case kCases[] = {
        {kWebsocketFrameLimit, 1, true},
        {kWebsocketFrameLimit + 1, 1, false},
    };
    for (const auto& c : kCases) {
        run_browser([&]() -> awaitable<void> {
            Browser ws(co_await asio::this_coro::executor);
            co_await open(ws, front.port(), "/ws/big");
            ws.binary(true);
            ws.auto_fragment(false);
            const std::string frame(c.frame, 'z');
            for (std::size_t i = 0; i + 1 < c.frames; ++i) {
                co_await ws.async_write_some(false, asio::buffer(frame), use_awaitable);
            }
            auto [wec, n] = co_await ws.async_write_some(true, asio::buffer(frame), asio::as_tuple(use_awaitable));
            beast::flat_buffer echo;
            auto [rec, m] = co_await ws.async_read(echo, asio::as_tuple(use_awaitable));
            EXPECT_EQ(!wec && !rec && m == c.frame * c.frames, c.relayed) << c.frame << " x " << c.frames;
        });
    }
}

TEST(WebsocketProxy, CloseReasonIsCutAtACharacterBoundary) {
    EXPECT_EQ(close_reason_text("short"), "short");
    const std::string ascii(200, 'x');
    EXPECT_EQ(close_reason_text(ascii), std::string(123, 'x'));
    std::string wide(121, 'x');
    wide += "€€";  // the first euro sign ends at byte 124
    const auto cut = close_reason_text(wide);
    EXPECT_EQ(cut, std::string(121, 'x'));
}

}  // namespace
}  // namespace ternivaldo::gateway
