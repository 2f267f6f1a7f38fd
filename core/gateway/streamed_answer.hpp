// An answer written to the fallback's connection piece by piece: the head goes out with the
// first piece, so a small body costs one write, or alone when the body is slow to come; a
// large body never sits in memory whole.
#pragma once
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

namespace ternivaldo::gateway {

class FallbackExchange;

class StreamedAnswer {
public:
    // `headers` are sent as given (plus the CORS and connection headers). Without a
    // Content-Length the body is chunked, or ends with the connection for an HTTP/1.0 client.
    // `bodiless` answers (HEAD, 1xx, 204, 304) send the head only.
    StreamedAnswer(FallbackExchange& exchange, unsigned status, boost::beast::http::fields headers,
                   bool bodiless);
    ~StreamedAnswer();

    // Sends one piece (the head with the first); `last` ends the body in the same write.
    // False when the connection failed: the exchange then closes it.
    boost::asio::awaitable<bool> write(std::string_view piece, bool last = false);
    // Sends the head alone unless it went already. False when the connection failed.
    boost::asio::awaitable<bool> send_head();
    // Ends the body (the final chunk when chunked); sends the head if nothing was sent yet.
    boost::asio::awaitable<bool> finish();
    // The body was cut short: the connection closes without a final chunk, so the client
    // sees an incomplete answer rather than a complete wrong one.
    void abandon();

    bool head_sent() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ternivaldo::gateway
