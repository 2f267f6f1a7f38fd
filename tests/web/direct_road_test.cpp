// The relay's own road to a plain-HTTP upstream: connections kept between requests, and what
// happens to one the upstream closed or wrote to while it was idle. The relay's answers
// themselves are the reverse-proxy and peer-answer tests' (they take this road too).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "core/gateway/connection_loops.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/latch.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo::testing {
namespace {

using namespace std::chrono_literals;

// An upstream that runs a script of its own on each connection it accepts, in turn: the n-th
// connection gets script n (the last one from then on). Every wait is bounded.
class ScriptedUpstream {
public:
    using Script = std::function<void(int fd, ScriptedUpstream& self)>;

    explicit ScriptedUpstream(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~ScriptedUpstream() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return accepted_.load(); }

    // Reads one request head (these requests have no body); false when the connection ended.
    static bool read_request(int fd) {
        std::string got;
        char chunk[1024];
        while (got.find("\r\n\r\n") == std::string::npos) {
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 10'000) <= 0) return false;
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    Latch may_write_idle_bytes{1};
    Latch idle_bytes_written{1};

private:
    void serve(std::stop_token stop) {
        std::vector<std::jthread> connections;
        while (!stop.stop_requested()) {
            pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const auto n = static_cast<std::size_t>(accepted_.fetch_add(1));
            const auto& script = scripts_[std::min(n, scripts_.size() - 1)];
            connections.emplace_back([this, fd, &script] {
                script(fd, *this);
                ::close(fd);
            });
        }
    }

    std::vector<Script> scripts_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::jthread thread_;
};

std::string answer(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A connection's script that answers each of its requests with `body`.
ScriptedUpstream::Script answering(std::string body) {
    return [body = std::move(body)](int fd, ScriptedUpstream&) {
        while (ScriptedUpstream::read_request(fd)) ScriptedUpstream::write_all(fd, answer(body));
    };
}

// Every connection of one loop, so that the upstream connections are the same loop's to keep.
gateway::StartOptions on_one_loop(gateway::ConnectionLoops& loops) {
    gateway::StartOptions options;
    options.connection_loops = loops.contexts();
    return options;
}

TEST(DirectRoad, RequestsOneAfterAnotherTakeOneUpstreamConnection) {
    FakePeer api(Reply::text(200, "kept"));
    gateway::ConnectionLoops loops(1);
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}}, on_one_loop(loops));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gw.get("/api/x").body, "kept");  // a browser connection each
    auto conn = gw.connect();
    for (int i = 0; i < 3; ++i) {
        conn.send("GET /api/y HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(conn.read_response().body, "kept");
    }
    EXPECT_EQ(api.connections(), 1u);
}

TEST(DirectRoad, AKeptConnectionThatFailsBeforeItsAnswerIsReplacedUnseen) {
    // The first connection answers one request, then ends at the next without a word, as a
    // server whose idle time ran out just as the request came.
    ScriptedUpstream upstream({
        [](int fd, ScriptedUpstream&) {
            if (ScriptedUpstream::read_request(fd)) ScriptedUpstream::write_all(fd, answer("first"));
            ScriptedUpstream::read_request(fd);
        },
        answering("again"),
    });
    gateway::ConnectionLoops loops(1);
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", upstream.url()}}, on_one_loop(loops));
    EXPECT_EQ(gw.get("/page").body, "first");
    const auto second = gw.get("/page");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, "again");
    EXPECT_EQ(upstream.connections(), 2);
}

TEST(DirectRoad, WhatAKeptConnectionSaysWhileIdleIsNotTakenForTheNextAnswer) {
    // Once its answer has reached the browser (so that the relay read it whole before), the
    // upstream sends an answer nobody asked for (a 408, as servers do at their idle time-out)
    // and keeps the connection; the next request must not get it.
    ScriptedUpstream upstream({
        [](int fd, ScriptedUpstream& self) {
            if (!ScriptedUpstream::read_request(fd)) return;
            ScriptedUpstream::write_all(fd, answer("first"));
            if (!self.may_write_idle_bytes.wait()) return;
            ScriptedUpstream::write_all(fd, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
            self.idle_bytes_written.arrive();
            ScriptedUpstream::read_request(fd);
        },
        answering("fresh"),
    });
    gateway::ConnectionLoops loops(1);
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", upstream.url()}}, on_one_loop(loops));
    EXPECT_EQ(gw.get("/page").body, "first");
    upstream.may_write_idle_bytes.arrive();
    ASSERT_TRUE(upstream.idle_bytes_written.wait());
    const auto second = gw.get("/page");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, "fresh");
}

TEST(DirectRoad, AHostNameIsLookedUpAndTheBasePathLeads) {
    FakePeer web(Reply::text(200, "named"));
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", "http://localhost:" + std::to_string(web.port()) + "/base//"}});
    const auto res = gw.get("/page?q=1");
    EXPECT_EQ(res.body, "named");
    ASSERT_TRUE(web.wait_for_requests(1));
    EXPECT_EQ(web.requests().at(0).target, "/base/page?q=1");
    EXPECT_EQ(web.requests().at(0).header("host"), "localhost:" + std::to_string(web.port()));
}

TEST(DirectRoad, AProxySettingSendsTheRequestThroughTheProxy) {
    FakePeer proxy(Reply::text(200, "through the proxy"));
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", "http://upstream.invalid:81"}, {"HTTP_PROXY", proxy.url()}});
    EXPECT_EQ(gw.get("/api/x").body, "through the proxy");
    ASSERT_TRUE(proxy.wait_for_requests(1));
    EXPECT_EQ(proxy.requests().at(0).target, "http://upstream.invalid:81/api/x");
}

TEST(DirectRoad, ManySmallChunksReachTheBrowserInFewPieces) {
    constexpr std::size_t kChunks = 100'000;
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < kChunks; ++i) raw += "1\r\nx\r\n";
    raw += "0\r\n\r\n";
    FakePeer web(Reply::raw_bytes(raw));
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", web.url()}});
    const auto got = gw.raw("GET /many HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << got.substr(0, 200);
    const std::string_view body = std::string_view(got).substr(body_at + 4);
    EXPECT_EQ(static_cast<std::size_t>(std::count(body.begin(), body.end(), 'x')), kChunks);
    EXPECT_TRUE(body.ends_with("0\r\n\r\n"));
    // Each chunk relayed as it came would be a chunk of its own, and a write: 100,000 of them.
    std::size_t line_ends = 0;
    for (auto at = body.find("\r\n"); at != std::string_view::npos; at = body.find("\r\n", at + 2)) ++line_ends;
    EXPECT_LT(line_ends, 2'000u);
}

TEST(DirectRoad, AnUpstreamThatNeverTakesTheConnectionIs502AfterTheConnectTimeOut) {
    BlackHole hole;
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", hole.url()}});
    const auto res = gw.get("/api/x");
    EXPECT_EQ(res.status, 502u);
    EXPECT_EQ(res.body, R"({"error":"UPSTREAM_UNAVAILABLE"})");
}

}  // namespace
}  // namespace ternivaldo::testing
