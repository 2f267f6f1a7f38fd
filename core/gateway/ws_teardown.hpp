// The teardown of the websocket layers under a relay session (the browser's and the
// upstream's): the closing handshake ends only the sending, after the close frame, and waits
// for nothing. The session closes the connection itself, within its closing bound; the stock
// teardown waits for the peer's end of stream, which may never come and heeds no cancellation.
#pragma once
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace ternivaldo::gateway {

template <class Stream>
void end_sending(Stream& stream) {
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(stream).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

// Completes at once, never inside the call that started it.
template <class Stream, class Handler>
void async_end_sending(Stream& stream, Handler&& handler) {
    end_sending(stream);
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::beast::error_code{}));
}

}  // namespace ternivaldo::gateway
