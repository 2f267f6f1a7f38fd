// A write that a loop finishes in one call when the socket's send buffer takes it, the usual
// case for an answer or a request of a few KiB: an asynchronous write that completes at once
// still costs the loop a round through its queue and a poll of the reactor. What is left goes
// through an asynchronous write as before.
//
//   if (auto ec = co_await send_whole(stream, buffers)) ...   // the connection failed
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>

namespace ternivaldo::net {

// Writes all of `buffers`, at once where the socket takes them; the buffers are moved up in
// place as they go.
boost::asio::awaitable<boost::system::error_code> send_whole(boost::beast::tcp_stream& stream,
                                                             std::span<boost::asio::const_buffer> buffers);
boost::asio::awaitable<boost::system::error_code> send_whole(boost::asio::ip::tcp::socket& socket,
                                                             std::span<boost::asio::const_buffer> buffers);

// Sends what `fd` takes of `buffers` without waiting, and without a SIGPIPE: the bytes sent;
// `ec` is set for a failure other than a full send buffer.
std::size_t send_now(int fd, std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec);

// `buffers` less their first `n` bytes, moved up in place.
std::span<boost::asio::const_buffer> drop_front(std::span<boost::asio::const_buffer> buffers, std::size_t n);

// The bytes of all of `buffers`.
std::size_t total_size(std::span<const boost::asio::const_buffer> buffers);

}  // namespace ternivaldo::net
