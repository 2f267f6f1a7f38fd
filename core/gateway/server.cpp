#include "core/gateway/server.hpp"

#include "core/common/io_loop.hpp"
#include "core/common/large_bodies.hpp"

#include "core/gateway/answer_writer.hpp"
#include "core/gateway/body_read.hpp"
#include "core/gateway/body_rule.hpp"
#include "core/gateway/connection_cap.hpp"
#include "core/gateway/cors.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/head_read.hpp"
#include "core/gateway/memory_return.hpp"
#include "core/gateway/request_paths.hpp"
#include "core/platform/free_memory.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace ternivaldo::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Closing with an unread body in the receive queue resets the connection, and the client may
// lose the answer; so read and drop what it still sends, within these bounds.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// Small reads: many connections drain at once after refusals, and buffers as large as a socket
// read can take would stay with the allocator once they are freed.
constexpr std::size_t kLingerRead = 8 * 1024;

using Clock = std::chrono::steady_clock;

struct Connection {
    Connection(std::shared_ptr<Server> owner, tcp::socket socket, OpenSlot open)
        : server(std::move(owner)), open_slot(std::move(open)), stream(std::move(socket)),
          idle_timer(stream.get_executor()) {}
    ~Connection() {
        auto life = server->life_;
        if (loop) server->loop_fill_->release(*loop);
        server->forget_connection(slot);
        server.reset();  // may end the server here, on this connection's thread
        life->finished_one();
    }

    std::shared_ptr<Server> server;
    OpenSlot open_slot;
    ClientWait wait;  // read by the accept loop, which sheds the longest waits first
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    asio::steady_timer idle_timer;
    // Waiting for a request head, since when, and when its first byte came (the request's
    // deadline counts from there); touched only on the connection's executor.
    bool idle = false;
    Clock::time_point idle_since;
    Clock::time_point request_started;
    bool body_unread = false;  // the current request's body was not read
    // Emitted at the stop, for what took the connection over (a websocket relay).
    asio::cancellation_signal stop_signal;
    std::list<std::weak_ptr<Connection>>::iterator slot;
    std::optional<std::size_t> loop;  // the connection loop it counts on
};

namespace {

// The first value of a header, when it is present.
std::optional<std::string_view> first_value(const http::fields& fields, http::field name) {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->value();
}

bool is_safe_method(http::verb method) {
    return method == http::verb::get || method == http::verb::head || method == http::verb::options;
}

Response forbidden(std::string_view code) {
    return json_response(http::status::forbidden, nlohmann::json{{"error", code}});
}

// A malformed head deserves an answer; a peer that went away (cleanly or mid-head) does not.
bool is_malformed_head(const beast::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Counts an accepted connection on its way to its loop, so that a stop waits for it; released
// when the hand-over has run, or dropped unrun with a stopped loop.
using PendingConnection = common::InFlight::Hold;

void report(std::string_view what, const std::exception& e) {
    std::fprintf(stderr, "ternivaldo gateway: %.*s: %s\n", static_cast<int>(what.size()), what.data(), e.what());
}

}  // namespace

Server::Server(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<GatewayState> state,
               std::span<const RouteRow> routes, FallbackHandler fallback, bool check_host,
               ConnectionSettings settings)
    : io_(io), acceptor_(std::move(acceptor)), state_(std::move(state)), router_(routes), fallback_(fallback),
      check_host_(check_host), settings_(std::move(settings)) {
    if (!settings_.loops.empty()) loop_fill_.emplace(settings_.loops.size(), settings_.connections_per_loop);
    memory_return_ = std::make_shared<MemoryReturn>(io_.get_executor(),
                                                    release_on_background(state_->blocking, platform::release_free_memory),
                                                    kQuietBeforeMemoryReturn, kLargeBodyMemoryReturnPeriod);
}

Server::~Server() = default;

void Server::start() {
    life_->started_one();
    // The loop counts itself down at its end; one that ended by an exception is counted down here.
    asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                   [life = life_](std::exception_ptr escaped) {
                       if (!escaped) return;
                       common::report_escaped("gateway accept loop", escaped);
                       life->finished_one();
                   });
}

void Server::stop() {
    if (stopping_.exchange(true)) return;
    memory_return_->stop();
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
    });
    for (auto& conn : open_connections()) {
        // On the connection's executor, so `idle` cannot change under us.
        asio::post(conn->stream.get_executor(), [conn] {
            if (conn->idle) conn->stream.cancel();
            conn->stop_signal.emit(asio::cancellation_type::terminal);
        });
    }
}

bool Server::wait_stopped(std::chrono::milliseconds bound) {
    return life_->wait_ended(bound);
}

// Taken out under the lock and dropped by the caller after it: dropping a last reference ends
// its connection, which takes the lock.
std::vector<std::shared_ptr<Connection>> Server::open_connections() {
    std::vector<std::shared_ptr<Connection>> open;
    std::lock_guard lock(mutex_);
    open.reserve(connections_.size());
    for (auto& weak : connections_)
        if (auto conn = weak.lock()) open.push_back(std::move(conn));
    return open;
}

void Server::add_connection(const std::shared_ptr<Connection>& conn) {
    life_->started_one();
    std::lock_guard lock(mutex_);
    conn->slot = connections_.insert(connections_.end(), conn);
    memory_return_->connection_opened(connections_.size());
}

void Server::forget_connection(std::list<std::weak_ptr<Connection>>::iterator slot) {
    std::lock_guard lock(mutex_);
    connections_.erase(slot);
    memory_return_->connection_closed(connections_.size());
}

std::optional<std::size_t> Server::take_loop() {
    if (!loop_fill_) return std::nullopt;
    return loop_fill_->take();
}

Clock::time_point Server::request_deadline(const Connection& conn) const {
    return conn.request_started + settings_.request_deadline;
}

// A head is part of its request, so the request's deadline bounds it too once it has begun.
Clock::time_point Server::head_expiry(const Connection& conn) const {
    if (conn.request_started == Clock::time_point()) return conn.idle_since + settings_.idle_timeout;
    return conn.request_started + std::min(settings_.idle_timeout, settings_.request_deadline);
}

// One timer per connection, re-armed only when it fires: a busy keep-alive connection makes no
// timer calls per request, and one that waits for a head past its expiry is closed.
void Server::watch_idle(const std::shared_ptr<Connection>& conn) {
    const auto next_look = conn->idle ? head_expiry(*conn)
                                      : Clock::now() + std::min(settings_.idle_timeout, settings_.request_deadline);
    conn->idle_timer.expires_at(next_look);
    conn->idle_timer.async_wait([weak = std::weak_ptr(conn)](beast::error_code ec) {
        auto conn = weak.lock();
        if (ec || !conn) return;
        if (conn->idle && Clock::now() >= conn->server->head_expiry(*conn)) {
            conn->stream.cancel();
            return;
        }
        conn->server->watch_idle(conn);
    });
}

bool Server::shed_waiting_connections() {
    const auto open = open_connections();
    std::vector<std::shared_ptr<Connection>> waiting;
    std::vector<Clock::time_point> since;
    for (const auto& conn : open) {
        if (!conn->open_slot.held()) continue;  // shed already, its close on the way
        if (const auto started = conn->wait.since()) {
            waiting.push_back(conn);
            since.push_back(*started);
        }
    }
    bool shed = false;
    for (const std::size_t i : oldest_waits(since, shed_batch(settings_.connection_cap))) {
        auto& conn = waiting[i];
        if (!conn->open_slot.give_back()) continue;
        shed = true;
        // On its own thread, where it may have taken up a request since: then it stays.
        asio::post(conn->stream.get_executor(), [conn] {
            if (conn->wait.since()) conn->stream.close();
            else conn->open_slot.take_back();
        });
    }
    return shed;
}

asio::awaitable<void> Server::accept_loop() {
    auto self = shared_from_this();
    while (!stopping()) {
        const std::optional<std::size_t> loop_index = take_loop();
        asio::io_context* loop = loop_index ? &settings_.loops[*loop_index].get() : nullptr;
        // A named executor: g++ 12 mishandles a conditional of temporaries inside co_await.
        const asio::any_io_executor connection_executor =
            loop ? asio::any_io_executor(loop->get_executor()) : asio::any_io_executor(asio::make_strand(io_));
        auto [ec, socket] = co_await acceptor_.async_accept(connection_executor, use_tuple);
        if (ec) {
            if (loop_index) loop_fill_->release(*loop_index);
            if (stopping() || ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
            // Out of descriptors or a connection reset before accept: pause briefly, go on.
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(20));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        beast::error_code ignored;
        // At the cap a new connection takes the place of one that waits on its client; with none
        // to shed it is refused, so that the descriptors left serve the work of those open.
        if (open_->load(std::memory_order_relaxed) >= settings_.connection_cap && !shed_waiting_connections()) {
            if (loop_index) loop_fill_->release(*loop_index);
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        // Everything a connection allocates is made on its own loop. Made here, it would sit
        // among the socket registrations Asio keeps for reuse, and after a load those few
        // long-lived blocks would pin the freed memory around them; the hand-over itself comes
        // from a pool for the same reason.
        const auto socket_executor = socket.get_executor();
        auto hand_over = [self, socket = std::move(socket), hold = PendingConnection(life_), open = OpenSlot(open_),
                          loop_index]() mutable {
            auto conn = std::make_shared<Connection>(self, std::move(socket), std::move(open));
            conn->loop = loop_index;
            self->add_connection(conn);
            asio::co_spawn(conn->stream.get_executor(), self->run_connection(conn), common::ReportEscaped{"gateway connection"});
        };
        // The loop's own executor type, not the socket's type-erased one, which would ignore
        // the allocator.
        if (loop) {
            asio::post(loop->get_executor(), asio::bind_allocator(HandOverAllocator<void>(hand_over_pool_), std::move(hand_over)));
        } else {
            asio::post(socket_executor, std::move(hand_over));
        }
    }
    beast::error_code ignored;
    acceptor_.close(ignored);
    life_->finished_one();
}

asio::awaitable<void> Server::run_connection(std::shared_ptr<Connection> conn) {
    watch_idle(conn);
    try {
        for (;;) {
            if (stopping()) break;
            BoundedRequestParser<http::empty_body> parser;
            parser.header_limit(kHeaderLimit);
            // Body limits are the route's or the fallback's business, decided after the head.
            parser.body_limit(boost::none);
            conn->idle = true;
            conn->idle_since = Clock::now();
            conn->request_started = {};
            beast::error_code ec;
            {
                ClientWaitScope waiting(conn->wait, conn->idle_since);
                ec = co_await read_head(conn->stream, conn->buffer, parser, conn->request_started);
            }
            conn->idle = false;
            if (ec) {
                if (is_malformed_head(ec)) {
                    // The bytes after a head we could not frame are drained, never parsed.
                    conn->body_unread = true;
                    auto refusal = ec == http::error::header_limit ? fields_too_large()
                                                                   : plain_response(http::status::bad_request, "bad request");
                    co_await answer(*conn, parser.get(), std::move(refusal), std::nullopt, false);
                }
                break;
            }
            const Outcome outcome = co_await serve(*conn, parser);
            memory_return_->request_served();
            if (outcome == Outcome::taken) co_return;
            if (outcome == Outcome::close) break;
        }
    } catch (const std::exception& e) {
        report("connection failed", e);
    }
    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (conn->body_unread) {
        ClientWaitScope lingering(conn->wait, Clock::now());
        conn->stream.expires_after(kLingerTime);
        std::size_t drained = conn->buffer.size();
        conn->buffer.clear();
        while (drained < kLingerBytes) {
            auto [ec, n] = co_await conn->stream.async_read_some(conn->buffer.prepare(kLingerRead), use_tuple);
            if (ec) break;
            drained += n;
        }
    }
    conn->stream.close();
}

asio::awaitable<Server::Outcome> Server::serve(Connection& conn, BoundedRequestParser<http::empty_body>& parser) {
    const auto& head = parser.get();
    conn.body_unread = !parser.is_done();
    const auto origin = first_value(head, http::field::origin);
    // A body we do not read would be taken for the next request: such a connection closes.
    const bool reusable = keeps_alive(head) && parser.is_done();

    if (auto refusal = check_transfer_coding(head, parser.chunked())) {
        // What follows the head may be a body of unknown length: drain it, never parse it.
        conn.body_unread = true;
        co_return co_await answer(conn, head, std::move(*refusal), origin, false);
    }
    if (auto refusal = check_host_fields(head)) co_return co_await answer(conn, head, std::move(*refusal), origin, false);

    if (check_host_) {
        const auto host = first_value(head, http::field::host);
        if (!host || !is_loopback_host(*host))
            co_return co_await answer(conn, head, forbidden("HOST_NOT_ALLOWED"), origin, reusable);
    }

    if (head.method() == http::verb::options) {
        Response res{http::status::ok, head.version()};
        add_preflight_headers(res.base());
        res.content_length(0);
        co_return co_await answer(conn, head, std::move(res), origin, reusable);
    }

    const PathRoutes* routes = router_.find(request_path(head.target()));
    if (!routes) co_return co_await serve_fallback(conn, parser, origin);

    if (origin && !is_allowed_origin(*origin) && !is_safe_method(head.method()))
        co_return co_await answer(conn, head, forbidden("ORIGIN_NOT_ALLOWED"), origin, reusable);

    const RouteRow* row = nullptr;
    if (head.method() == http::verb::get || head.method() == http::verb::head) row = routes->get;
    else if (head.method() == http::verb::post) row = routes->post;
    if (!row) {
        Response res{http::status::method_not_allowed, head.version()};
        res.set(http::field::allow, routes->allow);
        res.content_length(0);
        co_return co_await answer(conn, head, std::move(res), origin, reusable);
    }
    co_return co_await serve_route(conn, parser, *row, origin);
}

asio::awaitable<Server::Outcome> Server::serve_route(Connection& conn, BoundedRequestParser<http::empty_body>& parser,
                                                     const RouteRow& row, std::optional<std::string_view> origin) {
    const auto& head = parser.get();
    const bool reusable = keeps_alive(head) && parser.is_done();
    // The origin view points into the head's fields, which move on with the body parser.
    std::optional<std::string> origin_copy;
    if (origin) origin_copy.emplace(*origin);
    if (auto refusal = check_content_type(row.body, head))
        co_return co_await answer(conn, head, std::move(*refusal), origin, reusable);
    if (const auto declared = parser.content_length(); declared && *declared > kRouteBodyLimit)
        co_return co_await answer(conn, head, body_too_large(), origin, false);

    if (!parser.is_done() && beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        auto [ec, n] = co_await http::async_write(conn.stream, cont, use_tuple);
        if (ec) co_return Outcome::close;
    }

    BoundedRequestParser<http::string_body> body_parser(std::move(parser));
    body_parser.body_limit(kRouteBodyLimit);
    if (!body_parser.is_done()) {
        const auto ec = co_await read_body_bounded(conn.stream, conn.buffer, body_parser, settings_.body_stall_timeout,
                                                   request_deadline(conn), conn.wait);
        if (ec) co_return co_await answer(conn, body_parser.get(), body_read_refusal(ec), origin_copy, false);
    }
    conn.body_unread = false;

    Request req = body_parser.release();
    const bool keep_alive = keeps_alive(req);
    const auto version = req.version();
    const auto method = req.method();
    const std::string target(req.target());

    std::optional<Response> res;
    try {
        res.emplace(co_await row.handler(*state_, std::move(req)));
    } catch (const std::exception& e) {
        // A broken invariant ends this request without an answer, never the process.
        report("handler failed", e);
        co_return Outcome::close;
    }
    http::request_header<> answered_head;
    answered_head.version(version);
    answered_head.method(method);
    answered_head.target(target);
    co_return co_await answer(conn, answered_head, std::move(*res), origin_copy, keep_alive);
}

asio::awaitable<Server::Outcome> Server::serve_fallback(Connection& conn,
                                                        BoundedRequestParser<http::empty_body>& parser,
                                                        std::optional<std::string_view> origin) {
    const auto& head = parser.get();
    if (!fallback_) {
        co_return co_await answer(conn, head, web_upstream_not_configured(), origin,
                                  keeps_alive(head) && parser.is_done());
    }
    std::optional<std::string> origin_copy;
    if (origin) origin_copy.emplace(*origin);
    FallbackExchange exchange(conn.stream, conn.buffer, parser, origin_copy, stopping_, conn.stop_signal.slot(),
                              settings_.body_stall_timeout, request_deadline(conn), conn.wait,
                              settings_.ws_closing_bound);
    try {
        co_await fallback_(*state_, exchange);
    } catch (const std::exception& e) {
        report("fallback failed", e);
        co_return exchange.taken() ? Outcome::taken : Outcome::close;
    }
    if (state_->request_log && exchange.status())
        state_->request_log->record(exchange.request().method_string(), exchange.request().target(),
                                    *exchange.status(), origin_copy);
    if (exchange.taken()) co_return Outcome::taken;
    conn.body_unread = exchange.body_unread();
    co_return exchange.keep_alive() ? Outcome::keep_alive : Outcome::close;
}

asio::awaitable<Server::Outcome> Server::answer(Connection& conn, const http::request_header<>& head, Response res,
                                                std::optional<std::string_view> origin, bool keep_alive) {
    const common::LargeBodyMark large_answer(res.body().size());
    keep_alive = keep_alive && !stopping();
    if (state_->request_log) state_->request_log->record(head.method_string(), head.target(), res.result_int(), origin);
    add_cors_headers(res.base(), origin);
    res.version(head.version());
    res.keep_alive(keep_alive);
    const auto ec = co_await write_answer(conn.stream, res, head.method() == http::verb::head);
    co_return !ec && keep_alive ? Outcome::keep_alive : Outcome::close;
}

// FallbackExchange ----------------------------------------------------------------------------

void FallbackExchange::decorate(http::fields& answer) const { add_cors_headers(answer, origin_); }

bool FallbackExchange::keep_alive() const {
    return keep_alive_ && !taken_ && !has_body_ && request_keep_alive_ && !stopping_.load(std::memory_order_relaxed);
}

asio::awaitable<std::expected<std::string, beast::error_code>> FallbackExchange::read_body(std::size_t limit) {
    if (!has_body_) co_return std::string();
    // The parser checks a declared length only while reading the head, so check it here.
    if (const auto declared = parser_.content_length(); declared && *declared > limit) {
        keep_alive_ = false;
        co_return std::unexpected(beast::error_code(http::error::body_limit));
    }
    co_await continue_if_expected();
    body_parser_.emplace(std::move(parser_));
    body_parser_->body_limit(limit);
    const auto ec =
        co_await read_body_bounded(stream_, buffer_, *body_parser_, body_stall_timeout_, request_deadline_, client_wait_);
    if (ec) {
        keep_alive_ = false;
        co_return std::unexpected(ec);
    }
    has_body_ = false;
    co_return std::move(body_parser_->get().body());
}

asio::awaitable<void> FallbackExchange::continue_if_expected() {
    if (continued_ || !beast::iequals(request()[http::field::expect], "100-continue")) co_return;
    continued_ = true;
    http::response<http::empty_body> cont{http::status::continue_, request().version()};
    auto [ec, n] = co_await http::async_write(stream_, cont, use_tuple);
    if (ec) keep_alive_ = false;
}

asio::awaitable<void> FallbackExchange::send(Response answer) {
    prepare(answer);
    const bool head_only = request().method() == http::verb::head;
    const auto ec = co_await write_answer(stream_, answer, head_only);
    if (ec) keep_alive_ = false;
}

beast::tcp_stream FallbackExchange::take_stream() {
    taken_ = true;
    status_ = 101;
    return std::move(stream_);
}

Response web_upstream_not_configured() {
    nlohmann::ordered_json body;
    body["error"] = "WEB_UPSTREAM_NOT_CONFIGURED";
    body["hint"] = "Configure TERNIVALDO_STATIC_WEB_DIR or TERNIVALDO_WEB_UPSTREAM";
    return json_response(http::status::service_unavailable, body);
}

}  // namespace ternivaldo::gateway
