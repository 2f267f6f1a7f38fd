/*
 * Runs a gateway inside the test process and talks to it over real sockets with blocking calls.
 * TestGateway starts the gateway, learns its port and runs its io_context on two threads. The
 * request helpers build the HTTP text by hand, open a fresh connection for each request and parse
 * the answer. A connection has an io_context of its own, so a client call never depends on the
 * gateway's threads to make progress.
 */
#include "tests/support/test_gateway.hpp"

#include "tests/support/fake_env.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <stdexcept>

namespace ternivaldo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> TestResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, name)) return value;
    return std::nullopt;
}

nlohmann::ordered_json TestResponse::json() const { return nlohmann::ordered_json::parse(body); }

// Blocking socket calls with a deadline: each call runs the private io_context until done.
struct TestConnection::Impl {
    asio::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
    std::chrono::milliseconds bound;

    // Starts one asynchronous operation and runs the context until it has completed or the
    // deadline has cancelled it. The deadline is set anew for each call, so a loop of reads may
    // take longer than bound in total. An end of stream is not thrown but left in last for the
    // caller to judge; other errors throw.
    template <class Op>
    void run(Op&& op, std::string_view what) {
        stream.expires_after(bound);
        beast::error_code result = asio::error::would_block;
        // The defaulted size lets one callback serve both connect, which reports only an error,
        // and reads and writes, which also report a count.
        op([&](beast::error_code ec, std::size_t = 0) { result = ec; });
        // A context that ran out of work counts as stopped, and without restart the next run would
        // return at once.
        io.restart();
        io.run();
        if (result && result != http::error::end_of_stream && result != asio::error::eof)
            throw std::runtime_error(std::string(what) + ": " + result.message());
        last = result;
    }
    beast::error_code last;
};

TestConnection::TestConnection(std::uint16_t port, std::chrono::milliseconds bound) : impl_(std::make_unique<Impl>()) {
    impl_->bound = bound;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->run([&](auto done) { impl_->stream.async_connect(endpoint, [done](beast::error_code ec) { done(ec); }); },
               "connect");
}

TestConnection::~TestConnection() = default;
TestConnection::TestConnection(TestConnection&&) noexcept = default;

void TestConnection::send(std::string_view bytes) {
    impl_->run([&](auto done) { asio::async_write(impl_->stream, asio::buffer(bytes), done); }, "write");
}

TestResponse TestConnection::read_response(bool head_request) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // An answer to HEAD may carry a Content-Length with no body after it; without skip the parser
    // would wait for those bytes.
    parser.skip(head_request);
    impl_->run([&](auto done) { http::async_read(impl_->stream, impl_->buffer, parser, done); }, "read answer");
    if (impl_->last) throw std::runtime_error("read answer: connection closed before an answer");
    TestResponse res;
    const auto& msg = parser.get();
    res.status = msg.result_int();
    for (const auto& field : msg) res.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    res.body = msg.body();
    return res;
}

std::string TestConnection::read_to_end() {
    // An earlier read_response may have read past its answer; those bytes come first.
    std::string all(static_cast<const char*>(impl_->buffer.data().data()), impl_->buffer.size());
    impl_->buffer.consume(impl_->buffer.size());
    for (;;) {
        char chunk[4096];
        std::size_t got = 0;
        impl_->run(
            [&](auto done) {
                impl_->stream.async_read_some(asio::buffer(chunk), [&, done](beast::error_code ec, std::size_t n) {
                    got = n;
                    done(ec);
                });
            },
            "read");
        all.append(chunk, got);
        if (impl_->last) return all;
    }
}

// A reset or a timeout makes read_to_end throw and so gives false; ended_by_peer is the one that
// accepts a reset.
bool TestConnection::closed_by_peer() {
    try {
        read_to_end();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TestConnection::ended_by_peer() {
    impl_->buffer.consume(impl_->buffer.size());
    for (;;) {
        char chunk[4096];
        // Goes around Impl::run, which would throw on the reset that counts as an end here.
        beast::error_code result = asio::error::would_block;
        impl_->stream.expires_after(impl_->bound);
        impl_->stream.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t) { result = ec; });
        impl_->io.restart();
        impl_->io.run();
        if (result == asio::error::eof || result == asio::error::connection_reset) return true;
        if (result) return false;
    }
}

bool TestConnection::quiet() {
    // A zero timeout only looks. A close by the peer also makes the socket readable, so poll then
    // gives 1 and the answer is false.
    pollfd readable{impl_->stream.socket().native_handle(), POLLIN, 0};
    return impl_->buffer.size() == 0 && ::poll(&readable, 1, 0) == 0;
}

EnvMap TestGateway::with_test_defaults(EnvMap env) {
    // try_emplace keeps a value the test has set itself.
    env.try_emplace("TERNIVALDO_CORE_PORT", "0");
    env.try_emplace("TERNIVALDO_KNOWLEDGE_DB", ":memory:");
    return env;
}

std::expected<void, std::string> TestGateway::try_start(EnvMap env) {
    env = with_test_defaults(std::move(env));
    asio::io_context io;
    gateway::StartOptions options;
    options.env = fake_env(env);
    auto handle = gateway::start_gateway(gateway::CoreConfig::from_env(options.env), io, options);
    if (!handle) return std::unexpected(handle.error());
    handle->shutdown(std::chrono::milliseconds(0));
    // Gives handlers left on the context up to 5 s to finish before it is destroyed; returns
    // sooner when no work is left.
    io.run_for(std::chrono::seconds(5));
    return {};
}

// The base starts with port 0 because the real port is known only once the gateway listens; port_
// is set then.
TestGateway::TestGateway(EnvMap env, gateway::StartOptions options, EnvSpy spy) : GatewayAt(0) {
    env = with_test_defaults(std::move(env));
    options.env = fake_env(env);
    if (spy)
        options.env = [lookup = std::move(options.env), spy = std::move(spy)](std::string_view name) {
            spy(name);
            return lookup(name);
        };
    // A test that brings loops, routes or a fallback keeps its own choice of where connections
    // run.
    if (options.connection_loops.empty() && !options.routes && !options.fallback) {
        options.connection_loops = loops_.emplace(2).contexts();
        options.accept_loop = &loops_->accept_context();
    }
    auto handle = gateway::start_gateway(gateway::CoreConfig::from_env(options.env), io_, options);
    if (!handle) throw std::runtime_error("gateway start failed: " + handle.error());
    handle_.emplace(std::move(*handle));
    port_ = handle_->local_addr().port();
    // The guard comes before the threads: without it, run could return at once on a context with
    // no work yet.
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestGateway::~TestGateway() {
    shutdown(bound);
    handle_.reset();
    // Work left behind (a client's timers, a hung upstream in a failing test) must not keep
    // the test alive: the server has ended or its bound has run out, so stop the threads.
    work_.reset();
    // Only after the join may the members be destroyed, as the threads use io_ until then.
    io_.stop();
    for (auto& t : threads_) t.join();
}

// After a true answer handle_ is empty, so later calls return true at once, and url(), port() and
// handle() must not be used any more. connect() still works from the stored port_, for example to
// see that it is refused.
bool TestGateway::shutdown(std::chrono::milliseconds limit) {
    if (!handle_) return true;
    // Kept after a false answer, so that a later call waits again for what is left.
    const bool ended = handle_->shutdown(limit);
    if (ended) handle_.reset();
    return ended;
}

TestConnection GatewayAt::connect() { return TestConnection(port_, bound); }

TestResponse GatewayAt::request(std::string_view method, std::string_view target, std::string_view body,
                                const HeaderList& headers) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool has_host = false;
    for (const auto& [name, value] : headers) {
        has_host = has_host || beast::iequals(name, "host");
        text.append(name).append(": ").append(value).append("\r\n");
    }
    if (!has_host) text.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
    // A POST with an empty body still sends "Content-Length: 0"; a GET without a body sends no
    // length.
    if (!body.empty() || method == "POST") text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n").append(body);
    TestConnection conn = connect();
    conn.send(text);
    return conn.read_response(method == "HEAD");
}

TestResponse GatewayAt::get(std::string_view target, const HeaderList& headers) {
    return request("GET", target, {}, headers);
}

TestResponse GatewayAt::post(std::string_view target, std::string_view body, std::string_view content_type,
                             const HeaderList& headers) {
    HeaderList all = headers;
    // An empty content_type sends no Content-Type header at all.
    if (!content_type.empty()) all.emplace_back("Content-Type", std::string(content_type));
    return request("POST", target, body, all);
}

std::string GatewayAt::raw(std::string_view bytes) {
    TestConnection conn = connect();
    conn.send(bytes);
    // An answer that keeps the connection open makes this run into the deadline and throw.
    return conn.read_to_end();
}

}  // namespace ternivaldo::testing
