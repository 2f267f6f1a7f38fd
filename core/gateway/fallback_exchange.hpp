// What the fallback receives for a request that no route serves: the request head with its
// body still unread, and the connection itself, so that it can stream a body to an upstream,
// stream an answer back, or take the socket over for a websocket relay.
//
//   asio::awaitable<void> handle_fallback(GatewayState& state, FallbackExchange& ex) {
//       if (...) co_return co_await ex.send(json_response(...));     // a whole answer
//       auto body = co_await ex.read_body(limit);                      // the whole body, if needed
//       // or stream: write a head prepared by ex.prepare() and the body through ex.stream(),
//       // and call ex.close_after() when the connection cannot be reused.
//   }
#pragma once
#include "core/gateway/body_rule.hpp"
#include "core/gateway/bounded_parser.hpp"
#include "core/gateway/connection_cap.hpp"
#include "core/gateway/http_types.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

namespace ternivaldo::gateway {

struct GatewayState;

class FallbackExchange {
public:
    FallbackExchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                     BoundedRequestParser<http::empty_body>& parser, std::optional<std::string_view> origin,
                     const std::atomic<bool>& stopping, std::chrono::milliseconds body_stall_timeout,
                     std::chrono::steady_clock::time_point request_deadline, ClientWait& client_wait)
        : stream_(stream), buffer_(buffer), parser_(parser), origin_(origin), stopping_(stopping),
          body_stall_timeout_(body_stall_timeout), request_deadline_(request_deadline), client_wait_(client_wait),
          has_body_(!parser.is_done()), request_keep_alive_(keeps_alive(parser.get())) {}

    // The request head; valid for the whole exchange.
    const http::request_header<>& request() const { return body_parser_ ? body_parser_->get().base() : parser_.get().base(); }
    // Reads the whole body, sending "100 Continue" first when the client waits for it. A body
    // longer than `limit` fails with http::error::body_limit, a trailer field too long for a
    // header with http::error::header_limit, a body that stalls or is not whole by the
    // request's deadline with beast::error::timeout (the connection then closes).
    boost::asio::awaitable<std::expected<std::string, boost::beast::error_code>> read_body(std::size_t limit);
    boost::beast::tcp_stream& stream() { return stream_; }
    // Bytes already read from the connection beyond the head belong to the body.
    boost::beast::flat_buffer& buffer() { return buffer_; }

    // Adds the CORS answer headers that the gateway puts on every answer.
    void decorate(http::fields& answer) const;
    // decorate() plus the version and keep-alive that match the request.
    template <class Body>
    void prepare(http::response<Body>& answer) {
        status_ = answer.result_int();
        decorate(answer.base());
        answer.version(request().version());
        answer.keep_alive(keep_alive());
    }
    // Sends "100 Continue" when the client waits for it before sending its body.
    boost::asio::awaitable<void> continue_if_expected();
    // Writes a whole answer, decorated; a failed write closes the connection.
    boost::asio::awaitable<void> send(Response answer);

    // The connection closes after this exchange (an answer cut short).
    void close_after() { keep_alive_ = false; }
    // The fallback owns the socket from now on (websocket relay); the server lets it go.
    boost::beast::tcp_stream take_stream();

    // Whether the connection can serve another request after this one; decorate() and send()
    // put the matching Connection header on the answer.
    bool keep_alive() const;
    bool taken() const { return taken_; }
    bool body_unread() const { return has_body_; }
    // The status of the answer prepared or sent, 101 once the socket was taken over.
    std::optional<unsigned> status() const { return status_; }

private:
    boost::beast::tcp_stream& stream_;
    boost::beast::flat_buffer& buffer_;
    BoundedRequestParser<http::empty_body>& parser_;
    std::optional<BoundedRequestParser<http::string_body>> body_parser_;  // once read_body began
    std::optional<std::string_view> origin_;
    const std::atomic<bool>& stopping_;
    std::chrono::milliseconds body_stall_timeout_;
    std::chrono::steady_clock::time_point request_deadline_;
    ClientWait& client_wait_;
    bool has_body_;
    bool request_keep_alive_;
    bool keep_alive_ = true;
    bool taken_ = false;
    bool continued_ = false;
    std::optional<unsigned> status_;
};

using FallbackHandler = boost::asio::awaitable<void> (*)(GatewayState&, FallbackExchange&);

// The fallback named in route_table.cpp, or nullptr before it exists: then every request
// that no route serves gets the 503 "WEB_UPSTREAM_NOT_CONFIGURED" answer.
FallbackHandler fallback_handler();

// The 503 answer given when there is neither a static folder nor a web upstream.
Response web_upstream_not_configured();

}  // namespace ternivaldo::gateway
