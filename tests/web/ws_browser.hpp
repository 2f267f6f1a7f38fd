// The browser's side of the websocket tests: a Beast websocket client on a loop of the test's
// own, and the raw writes and reads that a misbehaving browser makes below its websocket.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace ternivaldo::testing {

namespace ws_browser {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
}  // namespace ws_browser

// Runs one browser-side coroutine on its own loop, bounded so a hang fails the test.
template <class F>
void run_browser(F&& body) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::forward<F>(body)(), boost::asio::use_future);
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "browser side hung";
    done.get();
}

using Browser = boost::beast::websocket::stream<boost::beast::tcp_stream>;

inline boost::asio::awaitable<void> open(Browser& ws, unsigned short port, std::string_view target,
                                         std::function<void(boost::beast::websocket::request_type&)> decorate = {},
                                         boost::beast::websocket::response_type* answer = nullptr) {
    using namespace ws_browser;
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                       use_awaitable);
    if (decorate) ws.set_option(websocket::stream_base::decorator(decorate));
    ws.read_message_max(0);
    websocket::response_type local;
    co_await ws.async_handshake(answer ? *answer : local, "127.0.0.1", target, use_awaitable);
}

inline boost::asio::awaitable<std::string> read_text(Browser& ws) {
    using namespace ws_browser;
    beast::flat_buffer b;
    co_await ws.async_read(b, use_awaitable);
    co_return beast::buffers_to_string(b.data());
}

// Reads until the websocket ends; the close frame it got, if one came.
inline boost::asio::awaitable<std::optional<boost::beast::websocket::close_reason>> read_until_closed(Browser& ws) {
    using namespace ws_browser;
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

// A masked close with code 1000, and a frame of the reserved opcode 3 (a protocol error), for
// a browser that writes them by hand and keeps its connection open afterwards.
inline constexpr std::string_view kBrowserClose("\x88\x82\0\0\0\0\x03\xe8", 8);
inline constexpr std::string_view kIllegalFrame("\x83\x80\0\0\0\0", 6);

// Writes bytes on the browser's connection as they are, below its websocket.
inline boost::asio::awaitable<void> write_raw(Browser& ws, std::string_view bytes) {
    using namespace ws_browser;
    co_await asio::async_write(beast::get_lowest_layer(ws).socket(), asio::buffer(bytes.data(), bytes.size()),
                               use_awaitable);
}

// Reads the browser's connection below its websocket until the gateway ends it.
inline boost::asio::awaitable<void> until_ended(Browser& ws) {
    using namespace ws_browser;
    char sink[4096];
    boost::system::error_code ec;
    while (!ec) std::tie(ec, std::ignore) = co_await beast::get_lowest_layer(ws).socket().async_read_some(
        asio::buffer(sink), asio::as_tuple(use_awaitable));
}

// The browser leaves: its connection closes, with a reset when `reset`.
inline void leave(Browser& ws, bool reset) {
    auto& socket = boost::beast::get_lowest_layer(ws).socket();
    boost::system::error_code ignored;
    if (reset) socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace ternivaldo::testing
