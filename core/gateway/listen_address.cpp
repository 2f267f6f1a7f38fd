#include "core/gateway/listen_address.hpp"

#include <algorithm>

namespace ternivaldo::gateway {

std::vector<boost::asio::ip::tcp::endpoint> ipv4_first(std::vector<boost::asio::ip::tcp::endpoint> endpoints) {
    std::stable_partition(endpoints.begin(), endpoints.end(),
                          [](const boost::asio::ip::tcp::endpoint& e) { return e.address().is_v4(); });
    return endpoints;
}

}  // namespace ternivaldo::gateway
