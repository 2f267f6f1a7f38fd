// How a websocket relay ends when a peer does not cooperate: a close whose sender keeps its
// connection open, a browser that leaves while the upstream's handshake is pending, an answer
// that declines the upgrade and never sends its body, and a stop with relays still open. Each
// case runs several sessions at once and checks what the other side got, that every upstream
// connection ended, that the sockets open came back to where they began, and that the
// stop after it is clean.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "tests/support/descriptors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/latch.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/web/ws_browser.hpp"

namespace ternivaldo::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

constexpr std::size_t kSessions = 8;
// Short, so that a connection held after a close ends soon; the default is a few seconds.
constexpr auto kClosingBound = 300ms;

TestGateway front_for(const FakePeer& upstream, std::chrono::milliseconds closing_bound = kClosingBound) {
    gateway::StartOptions options;
    options.ws_closing_bound = closing_bound;
    return TestGateway({{"TERNIVALDO_API_UPSTREAM", upstream.url()}, {"TERNIVALDO_WEB_UPSTREAM", ""}}, options);
}

using Browsers = std::vector<std::unique_ptr<Browser>>;

awaitable<Browsers> open_sessions(std::uint16_t port) {
    Browsers browsers;
    for (std::size_t i = 0; i < kSessions; ++i) {
        browsers.push_back(std::make_unique<Browser>(co_await asio::this_coro::executor));
        co_await open(*browsers.back(), port, "/ws/room");
    }
    co_return browsers;
}

void expect_sockets_back(std::size_t before) {
    EXPECT_TRUE(eventually([&] { return open_sockets() == before; }, 5s))
        << open_sockets() << " sockets open, " << before << " at the start";
}

// What the upstream got, when each browser's close was to reach it: a close without code.
void expect_closes(const FakePeer& upstream, std::size_t sessions = kSessions) {
    ASSERT_TRUE(upstream.wait_for_ws_frames(sessions));
    for (const auto& frame : upstream.ws_frames()) EXPECT_EQ(frame, (WsFrame{WsFrame::Kind::close, "", std::nullopt}));
}

awaitable<void> expect_close_without_code(Browser& ws) {
    const auto reason = co_await read_until_closed(ws);
    EXPECT_TRUE(reason);
    if (!reason) co_return;
    EXPECT_EQ(reason->code, websocket::close_code::none);
    EXPECT_EQ(reason->reason, "");
}

awaitable<void> close_and_hold(Browser& ws) {
    co_await write_raw(ws, kBrowserClose);
    co_await until_ended(ws);
}

awaitable<void> close_politely(Browser& ws) {
    co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
}

awaitable<void> break_protocol_and_hold(Browser& ws) {
    co_await write_raw(ws, kIllegalFrame);
    co_await until_ended(ws);
}

TEST(WebsocketRelayEnd, ACloseReachesTheOtherSideAndBothConnectionsEndWhateverItsSenderDoes) {
    struct Case {
        std::string_view name;
        WsScript upstream;
        std::function<awaitable<void>(Browser&)> browser;
        bool browser_closes;
    };
    const Case kCases[] = {
        {"the upstream closes and holds its connection",
         {.on_open = {WsFrame::close(1000, "bye")}, .hold_after_close = true}, expect_close_without_code, false},
        {"the browser closes and holds its connection", {}, close_and_hold, true},
        {"the upstream holds its connection after the browser's close", {.hold_after_close = true}, close_politely,
         true},
        {"the browser breaks the protocol and holds its connection", {}, break_protocol_and_hold, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        FakePeer upstream(c.upstream);
        auto front = front_for(upstream);
        const auto before = open_sockets();
        run_browser([&]() -> awaitable<void> {
            auto browsers = co_await open_sessions(front.port());
            for (auto& ws : browsers) co_await c.browser(*ws);
            // While the browsers still hold their connections.
            if (c.browser_closes) expect_closes(upstream);
            EXPECT_TRUE(upstream.wait_for_closed_connections(kSessions));
        });
        expect_sockets_back(before);
        EXPECT_TRUE(front.shutdown(3s));
    }
}

// A browser that sends a close and then reads no more, while a large message to it is under
// way: the read that got the close cannot answer it until that message is out, which is never;
// the upstream hears of the close all the same, and both connections end.
TEST(WebsocketRelayEnd, ACloseReachesTheOtherSideWhileAMessageToItsSenderIsStuck) {
    FakePeer upstream(WsScript{.on_open = {WsFrame::binary(std::string(8u << 20, 'm'))}});
    auto front = front_for(upstream);
    const auto before = open_sockets();
    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        // A small receive window, so that the message cannot vanish into the sockets' buffers.
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.open(asio::ip::tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
        co_await open(ws, front.port(), "/ws/big");
        // Once the message has begun to arrive, its write waits for a reader that is not there.
        char start[1024];
        co_await socket.async_read_some(asio::buffer(start), use_awaitable);
        co_await write_raw(ws, kBrowserClose);
        expect_closes(upstream, 1);
        EXPECT_TRUE(upstream.wait_for_closed_connections(1));
        co_await until_ended(ws);
    });
    expect_sockets_back(before);
    EXPECT_TRUE(front.shutdown(3s));
}

// The gateway passes the upstream's close on, ends its sending and reads the browser's
// connection to its end; a browser that keeps it open past that has it closed by the gateway
// once the closing bound runs out.
TEST(WebsocketRelayEnd, AConnectionKeptOpenAfterThePassedCloseIsClosedWhenTheClosingBoundRunsOut) {
    FakePeer upstream(WsScript{.on_open = {WsFrame::close(1000)}});
    auto front = front_for(upstream);
    const auto before = open_sockets();
    run_browser([&]() -> awaitable<void> {
        auto browsers = co_await open_sessions(front.port());
        for (auto& ws : browsers) co_await until_ended(*ws);
        // Only the browsers' own sockets are left.
        EXPECT_TRUE(eventually([&] { return open_sockets() == before + kSessions; }, 5s))
            << open_sockets() << " sockets open, " << before << " at the start";
    });
    EXPECT_TRUE(upstream.wait_for_closed_connections(kSessions));
    expect_sockets_back(before);
    EXPECT_TRUE(front.shutdown(3s));
}

TEST(WebsocketRelayEnd, ABrowserThatLeavesWhileTheUpstreamHandshakeIsPendingEndsTheAttempt) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "end of connection");
        FakePeer upstream(Reply{.never_answer = true});
        auto front = front_for(upstream);
        const auto before = open_sockets();
        run_browser([&]() -> awaitable<void> {
            auto browsers = co_await open_sessions(front.port());
            EXPECT_TRUE(upstream.wait_for_requests(kSessions));
            for (auto& ws : browsers) leave(*ws, reset);
        });
        EXPECT_TRUE(upstream.wait_for_closed_connections(kSessions));
        expect_sockets_back(before);
        EXPECT_TRUE(front.shutdown(3s));
    }
}

TEST(WebsocketRelayEnd, AnAnswerOtherThanA101GivesClose1011WithoutWaitingForItsBody) {
    const Reply kAnswers[] = {
        {.status = 200, .body = std::string(100, 'x'), .stall_after = 0},
        Reply::raw_bytes("HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbu"),
    };
    for (const auto& answer : kAnswers) {
        SCOPED_TRACE(answer.raw.empty() ? "200 with a length" : answer.raw.front().substr(0, 12));
        FakePeer upstream(answer);
        auto front = front_for(upstream);
        const auto before = open_sockets();
        run_browser([&]() -> awaitable<void> {
            auto browsers = co_await open_sessions(front.port());
            for (auto& ws : browsers) {
                const auto reason = co_await read_until_closed(*ws);
                EXPECT_TRUE(reason);
                if (!reason) continue;
                EXPECT_EQ(reason->code, 1011);
                const std::string_view text(reason->reason);
                EXPECT_TRUE(text.starts_with("upstream ws unavailable: ")) << text;
            }
        });
        EXPECT_TRUE(upstream.wait_for_closed_connections(kSessions));
        expect_sockets_back(before);
        EXPECT_TRUE(front.shutdown(3s));
    }
}

// Frames sent before the upstream has answered are read while the browser is watched; they
// reach the upstream once it has, in order, beyond the part kept ahead too.
TEST(WebsocketRelayEnd, WhatTheBrowserSendsWhileTheUpstreamHandshakeIsPendingIsRelayed) {
    Latch answer(1);
    FakePeer upstream(WsScript{.answer_after = &answer});
    auto front = front_for(upstream);
    run_browser([&]() -> awaitable<void> {
        Browser ws(co_await asio::this_coro::executor);
        co_await open(ws, front.port(), "/ws/early");
        EXPECT_TRUE(upstream.wait_for_requests(1));
        std::string bytes(80 * 1024, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string_view("first")), use_awaitable);
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bytes), use_awaitable);
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string_view("last")), use_awaitable);
        answer.arrive();
        EXPECT_EQ(co_await read_text(ws), "first");
        EXPECT_EQ(co_await read_text(ws), bytes);
        EXPECT_EQ(co_await read_text(ws), "last");
    });
}

// The gateway's stop ends relays in every stage, with their browsers still there: one quietly
// relaying, one waiting for an upstream that never answers, one whose upstream closed and holds
// its connection while the browser neither answers nor leaves (its closing bound not yet run out).
TEST(WebsocketRelayEnd, AStopEndsEveryOpenRelay) {
    struct Case {
        std::string_view name;
        std::function<FakePeer()> upstream;
    };
    const Case kCases[] = {
        {"relaying", [] { return FakePeer(WsScript{}); }},
        {"upstream handshake pending", [] { return FakePeer(Reply{.never_answer = true}); }},
        {"closing", [] { return FakePeer(WsScript{.on_open = {WsFrame::close(1000)}, .hold_after_close = true}); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        FakePeer upstream = c.upstream();
        auto front = front_for(upstream, 30s);
        run_browser([&]() -> awaitable<void> {
            auto browsers = co_await open_sessions(front.port());
            EXPECT_TRUE(upstream.wait_for_requests(kSessions));
            auto stopped = std::async(std::launch::async, [&] { return front.shutdown(3s); });
            for (auto& ws : browsers) co_await until_ended(*ws);
            EXPECT_TRUE(stopped.get());
        });
        EXPECT_TRUE(upstream.wait_for_closed_connections(kSessions));
    }
}

}  // namespace
}  // namespace ternivaldo::testing
