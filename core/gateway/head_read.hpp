// Reads a request head as http::async_read_header does, counting its line ends as they come: a
// head with more lines than kFieldCountLimit fields need ends with http::error::header_limit as
// soon as they have arrived, before the rest of it is read and kept. (The parser sees a head's
// fields only once the whole head is in the buffer, up to the head's byte bound.) `first_byte`
// is set when the head's first byte is there (at once for one already in `buffer`): the
// request's deadline counts from it, not from the wait before it.
//
//   auto ec = co_await read_head(stream, buffer, parser, started);   // bytes past the head stay in `buffer`
#pragma once
#include "core/gateway/bounded_parser.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

namespace ternivaldo::gateway {

boost::asio::awaitable<boost::beast::error_code> read_head(boost::beast::tcp_stream& stream,
                                                           boost::beast::flat_buffer& buffer,
                                                           BoundedRequestParser<boost::beast::http::empty_body>& parser,
                                                           std::chrono::steady_clock::time_point& first_byte);

}  // namespace ternivaldo::gateway
