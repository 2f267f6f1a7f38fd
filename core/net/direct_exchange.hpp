// One request to a plain-HTTP upstream reached without a proxy, over a connection kept from an
// earlier request on the same loop or a new one: the relay's road for the common upstream, a
// server on this machine or its network. It does over Asio's sockets what curl does for every
// other upstream, at a fraction of curl's cost per request (no handle, no header list, no
// readiness polls), with the same answers: the head once it came, then the body piece by piece,
// read from the upstream only as the caller asks, so a slow reader slows the upstream.
//
//   auto base = direct_base(base_url);                                // once; none: take curl
//   auto answer = co_await DirectExchange::send(*base, path_and_query, request, pool, 5s);
//   while (auto piece = co_await answer->next_chunk()) ...          // empty optional: the end
#pragma once
#include "core/common/blocking_pool.hpp"
#include "core/net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::net {

// An upstream's base URL as this road reads it, parsed once.
struct DirectBase {
    std::string host;         // for the name lookup, without brackets
    std::string port;
    std::string address;      // "host:port", what kept connections are found by
    std::string host_header;  // as curl sends it: the port only when not 80
    std::string path;         // before every request's path and query
};

// `base_url` when it is a plain "http://" URL this road takes: none for another scheme, user
// information (curl sends it as a login), a query or fragment, or a base that does not parse.
std::optional<DirectBase> direct_base(std::string_view base_url);

class DirectExchange {
public:
    DirectExchange(DirectExchange&&) noexcept;
    DirectExchange& operator=(DirectExchange&&) noexcept;
    ~DirectExchange();  // closes the connection unless the answer was read to its end

    // Sends `request` to `path_and_query` below `base` (its URL is not read) and reads the
    // answer's head.
    // A kept connection that fails before any byte of the answer came is dropped and the request
    // sent again, on another kept connection or a new one, as curl does, a POST too: an upstream
    // that ends a kept connection without a word has as a rule closed it idle, before the request
    // came. Errors are of kind no_response.
    static boost::asio::awaitable<std::expected<DirectExchange, HttpError>> send(
        const DirectBase& base, std::string_view path_and_query, const Request& request, common::BlockingPool& pool,
        std::chrono::milliseconds connect_timeout);

    unsigned status() const;
    const Headers& headers() const;
    // True when next_chunk() would not wait: a piece or the end is already here.
    bool next_chunk_ready();
    // The next piece of the body, valid until the next call; an empty optional at its end,
    // when the connection goes back to be kept if the answer allows. Errors are of kind body.
    boost::asio::awaitable<std::expected<std::optional<std::string_view>, HttpError>> next_chunk();

private:
    struct State;
    explicit DirectExchange(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ternivaldo::net
