// A write that a loop finishes in one call when the socket's send buffer takes it, the usual
// case for an answer or a request of a few KiB: an asynchronous write that completes at once
// still costs the loop a round through its queue and a poll of the reactor. What is left goes
// through an asynchronous write as before.
//
//   auto sent = send_now(socket.native_handle(), buffers, ec);
//   if (!ec && sent < total) co_await asio::async_write(stream, drop_front(buffers, sent), ...);
#pragma once
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>

namespace ternivaldo::net {

// Sends what `fd` takes of `buffers` without waiting, and without a SIGPIPE: the bytes sent;
// `ec` is set for a failure other than a full send buffer.
std::size_t send_now(int fd, std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec);

// `buffers` less their first `n` bytes, moved up in place.
std::span<boost::asio::const_buffer> drop_front(std::span<boost::asio::const_buffer> buffers, std::size_t n);

// The bytes of all of `buffers`.
std::size_t total_size(std::span<const boost::asio::const_buffer> buffers);

}  // namespace ternivaldo::net
