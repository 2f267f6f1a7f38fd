/*
 * Writes a list of buffers to a socket, first with one non-blocking sendmsg and then, if bytes are
 * left, with an asynchronous write of the rest. Both send_whole overloads feed the same template,
 * which compares the count from send_now with the total and lets drop_front cut off what went out.
 * The caller's buffer array is edited on the way, so it and its bytes must live until the await
 * ends.
 */
#include "core/net/send_now.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

namespace ternivaldo::net {
namespace {

template <class Stream>
boost::asio::awaitable<boost::system::error_code> send_whole_on(Stream& stream, int fd,
                                                                std::span<boost::asio::const_buffer> buffers) {
    boost::system::error_code ec;
    const auto sent = send_now(fd, buffers, ec);
    if (!ec && sent < total_size(buffers)) {
        std::tie(ec, std::ignore) = co_await boost::asio::async_write(stream, drop_front(buffers, sent),
                                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return ec;
}

}  // namespace

boost::asio::awaitable<boost::system::error_code> send_whole(boost::beast::tcp_stream& stream,
                                                             std::span<boost::asio::const_buffer> buffers) {
    return send_whole_on(stream, stream.socket().native_handle(), buffers);
}

boost::asio::awaitable<boost::system::error_code> send_whole(boost::asio::ip::tcp::socket& socket,
                                                             std::span<boost::asio::const_buffer> buffers) {
    return send_whole_on(socket, socket.native_handle(), buffers);
}

std::size_t send_now(int fd, std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec) {
    ec = {};
    std::array<iovec, 16> parts;
    // At most 16 buffers go into one call. Of 20, the last four count as unsent, and send_whole_on
    // passes them to the asynchronous write.
    const auto count = std::min(buffers.size(), parts.size());
    for (std::size_t i = 0; i < count; ++i) {
        parts[i] = {.iov_base = const_cast<void*>(buffers[i].data()), .iov_len = buffers[i].size()};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    for (;;) {
        const auto n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // A full send buffer returns 0 with `ec` clear, which tells the caller to wait and not to
        // give up.
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
        return 0;
    }
}

// For sizes 5, 3 and 4 with n = 6, the first buffer goes, n falls to 1, and the second starts one
// byte in, leaving 2 and 4.
std::span<boost::asio::const_buffer> drop_front(std::span<boost::asio::const_buffer> buffers, std::size_t n) {
    std::size_t first = 0;
    while (first < buffers.size() && n >= buffers[first].size()) n -= buffers[first++].size();
    const auto rest = buffers.subspan(first);
    if (!rest.empty()) rest[0] += n;
    return rest;
}

std::size_t total_size(std::span<const boost::asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    return total;
}

}  // namespace ternivaldo::net
