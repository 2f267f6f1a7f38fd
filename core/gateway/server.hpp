// The HTTP/1.1 server under the gateway: accept loop, one coroutine per connection on its own
// strand or connection loop, the CORS layer, the Host and cross-site write checks, routing,
// body refusals and the graceful stop. Used by start_gateway; tests reach it through the real gateway.
#pragma once
#include "core/common/in_flight.hpp"
#include "core/gateway/bounded_parser.hpp"
#include "core/gateway/fallback_exchange.hpp"
#include "core/gateway/hand_over_pool.hpp"
#include "core/gateway/loop_fill.hpp"
#include "core/gateway/router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ternivaldo::gateway {

struct GatewayState;
struct Connection;
class MemoryReturn;

// Limits of the server, raised from Beast's defaults where real browsers need more.
inline constexpr std::size_t kHeaderLimit = 256 * 1024;
inline constexpr std::size_t kRouteBodyLimit = 2 * 1024 * 1024;
// Free memory goes back to the system once the gateway has been quiet this long, and after a
// request that held a large body, at most once in this period.
inline constexpr std::chrono::milliseconds kQuietBeforeMemoryReturn{500};
inline constexpr std::chrono::milliseconds kLargeBodyMemoryReturnPeriod{1000};

// Where connections run, how long one may stay idle, how long a request body may stall, how
// long a whole request may take to arrive from its first byte, how many may be open at once,
// and how long a websocket relay's closing handshake may take.
struct ConnectionSettings {
    // Empty: on the server's io_context, one strand per connection.
    std::vector<std::reference_wrapper<boost::asio::io_context>> loops;
    // Open connections a loop takes before the next loop gets one (LoopFill).
    unsigned connections_per_loop;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds body_stall_timeout;
    std::chrono::milliseconds request_deadline;
    std::size_t connection_cap;
    std::chrono::milliseconds ws_closing_bound;
};

// The count of the accept loop and open connections. It outlives the server: a connection on
// a loop thread may hold the last reference to the server, and must drop it before it reports,
// so no one stops waiting while the server is still being destroyed there.
using ServerLife = common::InFlight;

class Server : public std::enable_shared_from_this<Server> {
public:
    // `check_host`: the listener is on a loopback address, so foreign Host headers are refused.
    Server(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<GatewayState> state,
           std::span<const RouteRow> routes, FallbackHandler fallback, bool check_host, ConnectionSettings settings);
    ~Server();

    void start();
    // The stop signal: idempotent, from any thread.
    void stop();
    // True once the accept loop and every connection have ended, within `bound`.
    bool wait_stopped(std::chrono::milliseconds bound);

    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

private:
    friend struct Connection;
    enum class Outcome { keep_alive, close, taken };

    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn);
    boost::asio::awaitable<Outcome> serve(Connection& conn, BoundedRequestParser<http::empty_body>& parser);
    boost::asio::awaitable<Outcome> serve_route(Connection& conn, BoundedRequestParser<http::empty_body>& parser,
                                                const RouteRow& row, std::optional<std::string_view> origin);
    boost::asio::awaitable<Outcome> serve_fallback(Connection& conn, BoundedRequestParser<http::empty_body>& parser,
                                                   std::optional<std::string_view> origin);
    boost::asio::awaitable<Outcome> answer(Connection& conn, const http::request_header<>& head, Response res,
                                           std::optional<std::string_view> origin, bool keep_alive);

    // The loop for the next connection, counted on it until the connection ends; none when
    // connections run on strands of `io_`.
    std::optional<std::size_t> take_loop();
    void watch_idle(const std::shared_ptr<Connection>& conn);
    // When a connection waiting for a request head is closed: the idle time-out after the wait
    // began, or, once the head's first byte came, the head's own bound after that byte.
    std::chrono::steady_clock::time_point head_expiry(const Connection& conn) const;
    // When the current request's head and body must have arrived: counted from its first byte.
    std::chrono::steady_clock::time_point request_deadline(const Connection& conn) const;
    // At the cap: gives up the places of the connections that have waited longest on their
    // client, and closes them on their loops. False when no connection waits.
    bool shed_waiting_connections();
    // The connections still open, each held until the caller lets go (outside the lock).
    std::vector<std::shared_ptr<Connection>> open_connections();
    void add_connection(const std::shared_ptr<Connection>& conn);
    void forget_connection(std::list<std::weak_ptr<Connection>>::iterator slot);

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<GatewayState> state_;
    Router router_;
    FallbackHandler fallback_;
    bool check_host_;
    ConnectionSettings settings_;
    std::optional<LoopFill> loop_fill_;  // with loops only
    std::atomic<bool> stopping_{false};

    std::shared_ptr<ServerLife> life_ = std::make_shared<ServerLife>();
    // Connections accepted and not yet ended or shed, against settings_.connection_cap.
    std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<HandOverPool> hand_over_pool_ = std::make_shared<HandOverPool>();
    std::mutex mutex_;  // taken per connection (open, close) and at stop, never per request
    std::list<std::weak_ptr<Connection>> connections_;
    std::shared_ptr<MemoryReturn> memory_return_;
};

}  // namespace ternivaldo::gateway
