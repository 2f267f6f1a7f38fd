// What the stream layers under a relay session's websockets (the browser's and the upstream's)
// share: a read whose bytes a check may refuse, and a teardown that waits for nothing.
#pragma once
#include <cstddef>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace ternivaldo::gateway {

// Reads some from `next` into `buffers`; then `check(buffers, n)` may fail the read with an
// error of its own (none: the bytes pass).
template <class Next, class Buffers, class Token, class Check>
auto async_read_checked(Next& next, const Buffers& buffers, Token&& token, Check check) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        [&next, buffers, check, started = false](auto& self, boost::beast::error_code ec = {},
                                                 std::size_t n = 0) mutable {
            if (!started) {
                started = true;
                next.async_read_some(buffers, std::move(self));
                return;
            }
            if (!ec) ec = check(buffers, n);
            self.complete(ec, n);
        },
        token, next);
}

// The websocket's closing handshake ends only the sending, after the close frame, and waits
// for nothing. The session closes the connection itself, within its closing bound; the stock
// teardown waits for the peer's end of stream, which may never come and heeds no cancellation.
template <class Stream>
void end_sending(Stream& stream) {
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(stream).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

// The same for an asynchronous teardown: completes at once, never inside the call that started it.
template <class Stream, class Handler>
void async_end_sending(Stream& stream, Handler&& handler) {
    end_sending(stream);
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::beast::error_code{}));
}

}  // namespace ternivaldo::gateway
