/*
 * Turns a host and port into endpoints. A literal address with a numeric port is answered on the
 * spot, while anything else becomes a resolver call on the blocking pool, whose result or error
 * text returns to the awaiting coroutine.
 */
#include "core/net/name_lookup.hpp"

#include "core/common/thread_role.hpp"

#include <charconv>

namespace ternivaldo::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> look_up(std::string host, std::string port,
                                                                                 common::BlockingPool& pool) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    unsigned short number = 0;
    const auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The port must parse whole and fit 16 bits: "443" does, "https" and "70000" do not, and then
    // even a literal address goes to the resolver.
    if (!ec && pec == std::errc{} && end == port.data() + port.size()) {
        co_return tcp::resolver::results_type::create(tcp::endpoint(address, number), host, port);
    }
    auto lookup = [host, port, on_pool = pool.executor()] {
        common::check_may_block("upstream name lookup");
        tcp::resolver resolver(on_pool);
        boost::system::error_code lookup_ec;
        auto endpoints = resolver.resolve(host, port, lookup_ec);
        return std::pair{lookup_ec, std::move(endpoints)};
    };
    auto [lookup_ec, endpoints] = co_await common::run_blocking(pool, std::move(lookup));
    if (lookup_ec) co_return std::unexpected(lookup_ec.message());
    co_return std::move(endpoints);
}

}  // namespace ternivaldo::net
