/*
 * Turns a base URL into connection details, writes one HTTP/1.1 request on a kept or newly opened
 * socket, and parses the answer as it arrives. send() builds a State of socket, reader and receive
 * buffer and returns it once the head is whole; the body calls then work on that same State, one
 * at a time. Bytes go from read_more() into the buffer, through the reader, and out as views that
 * end when the buffer moves on. Once the body has ended, the socket may go back to
 * KeptConnections.
 */
#include "core/net/direct_exchange.hpp"

#include "core/net/answer_reader.hpp"
#include "core/net/kept_connections.hpp"
#include "core/net/name_lookup.hpp"
#include "core/net/send_now.hpp"
#include "core/net/transfer.hpp"
#include "core/net/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/parse.hpp>

#include <array>

namespace ternivaldo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What one read asks for: an answer of a few KiB comes in one piece.
constexpr std::size_t kReadChunk = 16 * 1024;
// Pieces smaller than this are joined with the ones that follow them in the bytes received.
constexpr std::size_t kJoinBelow = 4 * 1024;

std::string_view view(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

HttpError no_response(std::string message) {
    return HttpError{.kind = HttpErrorKind::no_response, .message = std::move(message)};
}

std::string request_head(const DirectBase& base, std::string_view path_and_query, const Request& request) {
    // The 64 covers the fixed words and a generated Content-Length line, the 4 per header its ": "
    // and line end. The bearer line is not counted: this is only a reservation, and the string
    // grows when it must.
    std::size_t size = request.method.size() + base.path.size() + path_and_query.size() + base.host_header.size() + 64;
    for (const auto& h : request.headers) size += h.name.size() + h.value.size() + 4;
    std::string head;
    head.reserve(size);
    head.append(request.method).append(" ").append(base.path);
    // A request target has to begin with a slash: an empty base path with "?a=1" gives "/?a=1",
    // while "/v1" with "/models" needs no help.
    if (base.path.empty() && !path_and_query.starts_with('/')) head.append("/");
    head.append(path_and_query).append(" HTTP/1.1\r\nHost: ").append(base.host_header).append("\r\n");
    for (const auto& h : request.headers) {
        head.append(h.name).append(h.value.empty() ? ":" : ": ").append(h.value).append("\r\n");
    }
    if (request.bearer) head.append("Authorization: Bearer ").append(*request.bearer).append("\r\n");
    if (!request.body.empty() && !find_header(request.headers, "content-length")) {
        head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

asio::awaitable<std::expected<tcp::socket, HttpError>> open_connection(const DirectBase& t, common::BlockingPool& pool,
                                                                       std::chrono::milliseconds connect_timeout) {
    auto endpoints = co_await look_up(t.host, t.port, pool);
    if (!endpoints) co_return std::unexpected(no_response("could not resolve host " + t.host + ": " + endpoints.error()));
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set after the name lookup, so the limit covers connecting alone, over all endpoints tried,
    // and not the time spent resolving.
    stream.expires_after(connect_timeout);
    auto [ec, endpoint] = co_await stream.async_connect(*endpoints, use_tuple);
    if (ec == beast::error::timeout) co_return std::unexpected(HttpError{
        .kind = HttpErrorKind::no_response, .message = "connection to " + t.address + " timed out", .timed_out = true});
    if (ec) co_return std::unexpected(no_response("could not connect to " + t.address + ": " + ec.message()));
    stream.expires_never();
    auto socket = stream.release_socket();
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::move(socket);
}

}  // namespace

std::optional<DirectBase> direct_base(std::string_view base_url) {
    if (!base_url.starts_with("http://")) return std::nullopt;
    const auto parsed = boost::urls::parse_absolute_uri(trim_trailing_slashes(base_url));
    // A host with a percent escape is turned down because the encoded text is used undecoded for
    // the lookup and the Host header.
    if (!parsed || !parsed->has_authority() || parsed->has_userinfo() || parsed->has_query() ||
        parsed->has_fragment() || parsed->encoded_host().empty() || parsed->encoded_host().contains('%'))
        return std::nullopt;
    DirectBase t;
    t.host = parsed->encoded_host_address();
    t.port = parsed->has_port() ? std::string(parsed->port()) : "80";
    if (t.port.empty() || parsed->port_number() == 0) return std::nullopt;
    t.address = std::string(parsed->encoded_host()) + ":" + t.port;
    t.host_header = t.port == "80" ? std::string(parsed->encoded_host()) : t.address;
    t.path = parsed->encoded_path();
    return t;
}

struct DirectExchange::State {
    State(tcp::socket s, KeptConnections& k, std::string a, bool head_request)
        : socket(std::move(s)), kept(k), address(std::move(a)), reader(head_request) {}

    // Reads until the head is whole; `got_bytes` tells a kept connection's quiet end, which a
    // new one may retry, from an answer that began.
    asio::awaitable<std::expected<void, std::pair<HttpError, bool>>> read_head();
    asio::awaitable<boost::system::error_code> read_more();
    AnswerReader::BodyStep step();
    std::string_view join_small_pieces(const AnswerReader::BodyStep& first);

    tcp::socket socket;
    KeptConnections& kept;  // where the connection goes back
    std::string address;
    AnswerReader reader;
    beast::flat_buffer buffer;
    // Set by read_more() when the peer stops sending. It tells the reader that no more bytes will
    // come, and bars the socket from being kept.
    bool at_eof = false;
    std::size_t piece_used = 0;  // bytes of the piece handed out, dropped at the next call
    // A step parsed ahead but not yet delivered. Its `used` bytes are still in the buffer, so
    // step() must not run while this is set, or the reader would see them again.
    std::optional<AnswerReader::BodyStep> ready;
    // After the end the socket may have been given away, so later calls answer from this flag
    // without touching it.
    bool ended = false;
    std::string joined;  // small pieces already here, handed out as one
};

// A body of many small chunks would otherwise cost a write to the browser for each: the pieces
// already received go out together, up to a read's worth.
std::string_view DirectExchange::State::join_small_pieces(const AnswerReader::BodyStep& first) {
    // The piece is copied out first, because consuming its bytes ends the view of them.
    joined.assign(first.data);
    buffer.consume(first.used);
    // Works only on bytes already in the buffer and never waits. The size is tested before each
    // append, so the last piece can pass the limit: 16,000 bytes joined with 3,000 more give
    // 19,000.
    while (joined.size() < kReadChunk) {
        const auto next = reader.read_body(view(buffer), at_eof);
        if (next.kind != AnswerReader::BodyStep::piece) {
            if (next.kind == AnswerReader::BodyStep::more) {
                buffer.consume(next.used);
            } else {
                ready = next;  // the end or a failure, for the next call
            }
            break;
        }
        joined.append(next.data);
        buffer.consume(next.used);
    }
    return joined;
}

asio::awaitable<boost::system::error_code> DirectExchange::State::read_more() {
    // Making room may move the buffer's memory, so no view into it may be in use across this call.
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadChunk), use_tuple);
    buffer.commit(n);
    // The end of the stream is reported as success, because only the reader can tell whether the
    // answer is complete without more bytes.
    if (ec == asio::error::eof) {
        at_eof = true;
        co_return boost::system::error_code{};
    }
    co_return ec;
}

asio::awaitable<std::expected<void, std::pair<HttpError, bool>>> DirectExchange::State::read_head() {
    for (;;) {
        // Nothing is consumed until the head is whole, so each pass shows the reader all bytes
        // received so far, from the first one.
        const auto head = reader.read_head(view(buffer));
        if (head.status == AnswerReader::Status::done) {
            buffer.consume(head.used);
            co_return std::expected<void, std::pair<HttpError, bool>>{};
        }
        const bool got_bytes = buffer.size() > 0;
        if (head.status == AnswerReader::Status::failed) {
            co_return std::unexpected(std::pair{no_response(std::string(head.error)), true});
        }
        if (at_eof) co_return std::unexpected(std::pair{no_response("upstream closed the connection before its answer"), got_bytes});
        if (const auto ec = co_await read_more()) co_return std::unexpected(std::pair{no_response(ec.message()), got_bytes});
    }
}

AnswerReader::BodyStep DirectExchange::State::step() {
    // Drops the piece handed out last before parsing on; the exchange zeroes the count so that the
    // same bytes are not dropped twice.
    buffer.consume(std::exchange(piece_used, 0));
    auto next = reader.read_body(view(buffer), at_eof);
    if (next.kind == AnswerReader::BodyStep::more) buffer.consume(next.used);
    return next;
}

DirectExchange::DirectExchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type, since the unique_ptr must be able to delete it.
DirectExchange::DirectExchange(DirectExchange&&) noexcept = default;
DirectExchange& DirectExchange::operator=(DirectExchange&&) noexcept = default;
DirectExchange::~DirectExchange() = default;

// A moved-from exchange has a null state_, so the accessors and the body calls need one that still
// owns its state.
unsigned DirectExchange::status() const { return state_->reader.status(); }
const Headers& DirectExchange::headers() const { return state_->reader.headers(); }

asio::awaitable<std::expected<DirectExchange, HttpError>> DirectExchange::send(const DirectBase& base,
                                                                             std::string_view path_and_query,
                                                                             const Request& request,
                                                                             common::BlockingPool& pool,
                                                                             std::chrono::milliseconds connect_timeout) {
    if (auto refused = refused_request(request)) co_return std::unexpected(std::move(*refused));
    const auto head = request_head(base, path_and_query, request);
    auto& kept = KeptConnections::of(co_await asio::this_coro::executor);
    const bool head_request = request.method == "HEAD";
    // If take() yields two dead connections and then none, the tries run kept, kept, new.
    // may_retry is true only while a kept socket is in use, so a failure on the new one is final.
    for (bool may_retry = true;;) {
        auto socket = may_retry ? kept.take(base.address) : std::nullopt;
        may_retry = socket.has_value();
        if (!socket) {
            auto opened = co_await open_connection(base, pool, connect_timeout);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            socket.emplace(std::move(*opened));
        }
        auto state = std::make_unique<State>(std::move(*socket), kept, base.address, head_request);
        // Head and body go out as two buffers without being joined; the body is not copied, so the
        // caller must keep `request` alive until send() completes.
        std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(request.body)};
        if (const auto ec = co_await send_whole(state->socket, out)) {
            if (may_retry) continue;
            co_return std::unexpected(no_response("could not send the request: " + ec.message()));
        }
        auto headed = co_await state->read_head();
        if (!headed) {
            if (may_retry && !headed.error().second) continue;
            co_return std::unexpected(std::move(headed.error().first));
        }
        co_return DirectExchange(std::move(state));
    }
}

bool DirectExchange::next_chunk_ready() {
    auto& s = *state_;
    if (s.ended || s.ready) return true;
    auto next = s.step();
    // Even with nothing ready, step() has dropped the piece handed out last, so a view from
    // next_chunk() ends with this call too. A failure counts as ready, and next_chunk() then
    // reports it.
    if (next.kind == AnswerReader::BodyStep::more) return false;
    s.ready = next;
    return true;
}

asio::awaitable<std::expected<std::optional<std::string_view>, HttpError>> DirectExchange::next_chunk() {
    auto& s = *state_;
    if (s.ended) co_return std::nullopt;
    for (;;) {
        auto next = s.ready ? *std::exchange(s.ready, std::nullopt) : s.step();
        switch (next.kind) {
        case AnswerReader::BodyStep::piece:
            // A large piece goes out uncopied, its bytes left in the buffer until the next step:
            // 5,000 bytes take this path, while 300 are copied and joined with what follows.
            if (next.data.size() >= kJoinBelow) {
                s.piece_used = next.used;
                co_return next.data;
            }
            co_return s.join_small_pieces(next);
        case AnswerReader::BodyStep::end: {
            // Consumed before the check below, so that what is left in the buffer can only be
            // surplus beyond this answer.
            s.buffer.consume(next.used);
            s.ended = true;
            // Bytes beyond the answer would be read as the next one's: such a connection is not kept.
            if (s.reader.keeps_alive() && !s.at_eof && s.buffer.size() == 0) {
                s.kept.give(s.address, std::move(s.socket));
            }
            co_return std::nullopt;
        }
        case AnswerReader::BodyStep::failed:
            co_return std::unexpected(HttpError{.kind = HttpErrorKind::body, .message = std::string(next.error)});
        case AnswerReader::BodyStep::more:
            if (const auto ec = co_await s.read_more()) {
                co_return std::unexpected(HttpError{.kind = HttpErrorKind::body, .message = ec.message()});
            }
            break;
        }
    }
}

}  // namespace ternivaldo::net
