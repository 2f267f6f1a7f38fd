// Outbound HTTP/1.1 (plain and TLS) for every subsystem: libcurl's multi interface behind a
// coroutine API. Send a request, get the response head, then pull the body chunk by chunk.
//
//   Request request{.url = base + "/api/tags", .timeout = std::chrono::seconds(6)};
//   auto res = co_await client.send(std::move(request));
//   if (!res) ...res.error().message...           // no response head (refused, time-out, bad URL)
//   auto body = co_await res->read_all(1 << 20);  // or: while (auto c = co_await res->next_chunk())
//
// Build the request in a statement of its own: g++ 12 corrupts a braced temporary written
// inside a co_await expression (`co_await client.send({.url = u})` frees a wild pointer).
//
// One client is shared by every request on every thread; it is a cheap copyable handle that
// holds settings only. A request runs on the awaiting coroutine's own execution context (an
// io_context or a thread_pool): each context has one curl multi, driven by the context's
// threads, whose kept-alive connections all clients on that context reuse. Dropping a
// `Response` (or cancelling the awaiting coroutine) stops its transfer; a context that shuts
// down ends its transfers and destroys the coroutines still waiting for them.
#pragma once
#include "core/net/proxy_environment.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::net {

struct Header {
    std::string name{};
    std::string value{};
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Case-insensitive header lookups over a list kept in the order received.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name);

// How an answer framed its body, as RFC 9112 §6.3 reads it: a transfer coding wins over any
// length (curl has decoded it); lengths that disagree or are no number leave the answer
// unusable, as curl would take the last of them.
struct AnswerFraming {
    bool usable = true;
    std::optional<std::uint64_t> length{};  // none: chunked, or ended by the close
};
AnswerFraming answer_framing(const Headers& headers);

enum class HttpErrorKind {
    no_response,  // nothing usable arrived: refused request, connect failure, time-out before the head
    body,         // the head arrived, then the body failed (cut short, time-out, size limit)
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::no_response;
    std::string message{};  // curl's own description, or ours for refusals made before sending
    bool timed_out = false;
};

// The message of an answer whose head runs beyond what a request of ours takes (256 KiB).
inline constexpr std::string_view kAnswerHeadTooLarge = "answer head too large";

struct Request {
    std::string method = "GET";
    std::string url{};
    Headers headers{};            // sent in this order; repeated names stay repeated
    std::string body{};           // sent only when not empty
    std::optional<std::string> bearer{};  // adds "Authorization: Bearer <token>"
    // Covers the whole exchange, from connecting to the last body byte. None: no limit.
    std::optional<std::chrono::milliseconds> timeout{};
    // Ends the transfer as timed out once less than one byte a second arrived over this long
    // (whole seconds). Unlike `timeout` it never cuts a transfer that keeps moving.
    std::optional<std::chrono::seconds> stall_window{};

    // Sets the body and the JSON content type.
    Request& json(std::string text);
};

class Response;
struct Transfer;
struct ClientState;

struct ClientSettings {
    std::optional<std::chrono::milliseconds> connect_timeout{};  // none: curl's default
    long max_redirects = 0;                                    // 0: a 3xx comes back unchanged
    std::optional<std::string> user_agent{};                     // none: no User-Agent header
    // Where the proxy variables come from, read once when the client is built; empty: the
    // process environment.
    EnvLookup environment{};
    // PEM roots to trust instead of the built-in bundle (tests with their own authority).
    std::optional<std::string> ca_bundle_pem{};
};

class HttpClient {
public:
    // curl's defaults: no time-outs, no user agent, redirects not followed.
    HttpClient();
    explicit HttpClient(ClientSettings settings);

    // The gateway's client for upstreams: connect time-out 5 s, no redirects, no user agent.
    static HttpClient proxy_client(EnvLookup environment = {});
    // The gateway's client for the update host: connect time-out 15 s, at most 10 redirects,
    // user agent "Ternivaldo/" + version.
    static HttpClient service_client(std::string_view version, EnvLookup environment = {});

    // Completes once the response head has arrived (after any followed redirects).
    boost::asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

    const ClientSettings& settings() const;
    // Whether a request to `url` may go through a proxy: one is set for its scheme (curl reads
    // the no-proxy list).
    bool may_proxy(std::string_view url) const;

private:
    static boost::asio::awaitable<std::expected<Response, HttpError>> await_head(
        std::expected<std::shared_ptr<Transfer>, HttpError> prepared);
    std::shared_ptr<const ClientState> state_;
};

class Response {
public:
    Response() = default;  // empty, like a moved-from response: no status, no body
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();  // stops the transfer when the body was not read to its end

    unsigned status() const;
    const Headers& headers() const;  // in the order received, repeated names kept
    std::optional<std::string_view> header(std::string_view name) const;  // the first value
    // The body's length as the head frames it (see answer_framing); none when not usable.
    std::optional<std::uint64_t> content_length() const;
    // Body bytes received and not read yet; bounded while the reader lags behind.
    std::size_t buffered_bytes() const;
    // True when next_chunk() would not wait: a piece is here, or the transfer has ended.
    bool next_chunk_ready() const;

    // The next piece of the body as it arrived; an empty optional at its end. While the
    // reader is slow, curl is paused, so no more than a few hundred KiB wait in memory.
    boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();
    // The whole body; a body longer than `limit` bytes fails with kind body, at once when its
    // head says so, as does one whose framing is unusable.
    boost::asio::awaitable<std::expected<std::string, HttpError>> read_all(std::size_t limit);

private:
    friend class HttpClient;
    explicit Response(std::shared_ptr<Transfer> transfer);
    std::shared_ptr<Transfer> transfer_;
    unsigned status_ = 0;
    Headers headers_;
};

}  // namespace ternivaldo::net
