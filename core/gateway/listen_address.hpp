// The order in which the listener tries the addresses a bind host name resolves to.
#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <vector>

namespace ternivaldo::gateway {

// IPv4 addresses first, each family in the resolver's order: the gateway URL names
// 127.0.0.1, so a name such as "localhost" must end up bound there.
std::vector<boost::asio::ip::tcp::endpoint> ipv4_first(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

}  // namespace ternivaldo::gateway
