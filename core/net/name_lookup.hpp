// The addresses of an upstream's host and port, for a connection of our own. An address needs
// no lookup; a name's lookup reads the system's files and may ask a name server, so it runs on
// the blocking pool (Asio's own asynchronous lookup would start a thread of its own from the
// loop, with the loop's name). It heeds no cancellation; a lookup ends within the system's own
// bound.
#pragma once
#include "core/common/blocking_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>

namespace ternivaldo::net {

// The error is the resolver's message.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::resolver::results_type, std::string>> look_up(
    std::string host, std::string port, common::BlockingPool& pool);

}  // namespace ternivaldo::net
