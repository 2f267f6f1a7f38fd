// The websocket road: the browser's upgrade is answered first, then one session connects to
// the upstream's websocket and relays messages both ways until either side ends.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "core/common/blocking_pool.hpp"
#include "core/gateway/request_paths.hpp"

namespace ternivaldo::gateway {

// What the fallback hands over to one websocket session.
struct WebsocketHandOver {
    std::string upstream_base;   // copied from the chosen upstream setting
    std::string path_and_query;  // as the browser sent it
    ForwardedWsHeaders headers;
    std::shared_ptr<common::BlockingPool> blocking;  // where the upstream's name is looked up
};

// Server-side limits, as the HTTP framework's websocket upgrade has them.
inline constexpr std::size_t kWebsocketMessageLimit = 64u << 20;
inline constexpr std::size_t kWebsocketFrameLimit = 16u << 20;

// Runs the upgrade checks on `request` (answering the standard refusal when one fails),
// answers 101 naming the accepted subprotocol, then runs the session to its end. The socket
// is closed when this returns. Bytes the browser sent after its request head are dropped:
// a websocket client waits for the 101 before it sends a frame. Runs on the caller's executor,
// which must run one handler at a time (a connection loop or a strand), as the connection's does.
boost::asio::awaitable<void> serve_websocket(
    boost::asio::ip::tcp::socket socket,
    const boost::beast::http::request<boost::beast::http::empty_body>& request,
    WebsocketHandOver hand_over);

// The close reason sent with code 1011: cut to 123 bytes at a UTF-8 character boundary.
std::string close_reason_text(std::string_view reason);

}  // namespace ternivaldo::gateway
