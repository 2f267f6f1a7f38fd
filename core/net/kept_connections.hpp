// Idle connections to plain-HTTP upstreams kept for the next request: one set per execution
// context (each connection loop has its own, so a connection serves the loop that opened it)
// and per address ("host:port"). A connection goes back only once its answer was read whole;
// one the upstream closed or wrote to while idle is dropped when it would be taken.
//
//   auto& kept = KeptConnections::of(executor);
//   if (auto socket = kept.take(address)) ...   // else open a new one
//   kept.give(address, std::move(socket));      // after an answer read to its end
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ternivaldo::net {

class KeptConnections : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    // As many as nginx keeps to one upstream by our bench's measure; more stay open to no use.
    static constexpr std::size_t kPerAddress = 128;
    // Below the idle time-outs of common servers (nginx 75 s): one they closed is seldom met.
    static constexpr std::chrono::seconds kIdleFor{60};

    explicit KeptConnections(boost::asio::execution_context& context) : service(context) {}
    static KeptConnections& of(const boost::asio::any_io_executor& executor);

    std::optional<boost::asio::ip::tcp::socket> take(std::string_view address);
    void give(std::string_view address, boost::asio::ip::tcp::socket socket);

private:
    using Clock = std::chrono::steady_clock;
    struct Idle {
        boost::asio::ip::tcp::socket socket;
        Clock::time_point since;
    };

    void shutdown() override;

    // Found by a view of the address, without a key made for the search.
    struct AddressHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view address) const { return std::hash<std::string_view>{}(address); }
    };

    std::mutex mu_;
    std::unordered_map<std::string, std::deque<Idle>, AddressHash, std::equal_to<>> idle_;
};

}  // namespace ternivaldo::net
