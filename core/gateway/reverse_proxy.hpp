// The reverse proxy: one request that reached the fallback goes to an upstream with the same
// method, target, headers (less the hop-by-hop ones) and body; the answer streams back.
#pragma once
#include "core/net/direct_exchange.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ternivaldo::common {
class BlockingPool;
}
namespace ternivaldo::net {
class HttpClient;
}

namespace ternivaldo::gateway {

class FallbackExchange;

// The nine names that stay behind in both directions, in any letter case.
bool is_hop_by_hop_header(std::string_view name);

// The request body is held whole before the upstream is asked; beyond this it gets 413.
inline constexpr std::size_t kProxyBodyLimit = 256u << 20;

// Never fails: every outcome is an answer on the exchange (502 "UPSTREAM_UNAVAILABLE" or
// "REQUEST_BODY_UNREADABLE" before the upstream's head; a cut-short body closes the connection).
// With `direct` (the upstream's base, see upstream_road) the upstream is asked over connections
// of our own, kept between requests; without it through `client`. Name lookups run on `pool`.
boost::asio::awaitable<void> proxy_to_upstream(FallbackExchange& exchange, const net::HttpClient& client,
                                               common::BlockingPool& pool, std::string_view upstream_base,
                                               const net::DirectBase* direct);

// The base of an upstream the direct road takes: a plain-HTTP URL that no proxy setting of
// `client` names. Read once, at the start.
std::optional<net::DirectBase> upstream_road(const net::HttpClient& client, std::string_view upstream_base);

}  // namespace ternivaldo::gateway
