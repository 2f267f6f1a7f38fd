// Writing answers with the head as one piece of text: a head and its body leave in one gather
// write of a few buffers, rather than of one buffer per header line.
#pragma once
#include "core/gateway/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <string>

namespace ternivaldo::gateway {

// "HTTP/1.1 200 OK\r\n", the fields in their order, and the blank line.
std::string head_text(const http::response_header<>& head);

// Writes a whole answer. Without framing it gets the body's Content-Length; `head_only` sends
// the head it would have (an answer to HEAD).
boost::asio::awaitable<boost::beast::error_code> write_answer(boost::beast::tcp_stream& stream, Response& answer,
                                                              bool head_only);

}  // namespace ternivaldo::gateway
