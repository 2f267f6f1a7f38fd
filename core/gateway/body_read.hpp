// Reads the rest of a request body within two bounds: a client that sends nothing for
// `stall_limit`, or has not finished by `deadline` however steadily it sends, ends the read with
// boost::beast::error::timeout, the connection still open so that a 408 can be written. The
// connection counts as waiting on its client meanwhile (`wait`), so the server may shed it.
//
//   auto ec = co_await read_body_bounded(stream, buffer, body_parser, std::chrono::seconds(60), deadline, conn.wait);
//   if (ec == beast::error::timeout) ...answer 408 and close...
#pragma once
#include "core/gateway/bounded_parser.hpp"
#include "core/gateway/connection_cap.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

namespace ternivaldo::gateway {

boost::asio::awaitable<boost::beast::error_code> read_body_bounded(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    BoundedRequestParser<boost::beast::http::string_body>& parser, std::chrono::milliseconds stall_limit,
    std::chrono::steady_clock::time_point deadline, ClientWait& wait);

}  // namespace ternivaldo::gateway
