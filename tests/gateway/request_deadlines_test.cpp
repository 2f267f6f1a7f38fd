// The time a connection and a request may take: idle connections closed while busy ones stay,
// a body that stalls and a request that trickles past its deadline ending with 408, and that
// deadline counted from the request's first byte, not from the idle wait before it.
#include "tests/gateway/server_test_routes.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace ternivaldo::gateway {
namespace {

using namespace server_tests;
using testing::TestGateway;

// Without loops the connections share the gateway's io_context; the time-out holds for both.
TEST(Server, IdleConnectionsCloseWhileBusyOnesStay) {
    for (const bool with_loops : {false, true}) {
        SCOPED_TRACE(with_loops ? "on loops" : "on the shared io_context");
        ConnectionLoops loops(2);
        TestGateway gw({}, on_loops(with_loops ? &loops : nullptr, std::chrono::milliseconds(300)));
        // The held request blocks its thread; the idle connection is on the other one.
        auto busy = gw.connect();
        busy.send(kSlowRequest);
        ASSERT_TRUE(g_slow_entered.try_acquire_for(std::chrono::seconds(10)));
        auto idle = gw.connect();
        idle.send(kThreadRequest);
        EXPECT_EQ(idle.read_response().status, 200);

        EXPECT_TRUE(idle.closed_by_peer());
        // Busy for longer than the time-out, and still open afterwards.
        g_slow_release.release();
        auto res = busy.read_response();
        EXPECT_EQ(res.body, "finished");
        EXPECT_NE(res.header("Connection"), "close");
        busy.send(kThreadRequest);
        EXPECT_EQ(busy.read_response().status, 200);
        EXPECT_TRUE(busy.closed_by_peer()) << "idle after its last answer";
    }
}

// A client that announces a body and stops sending it gives up its connection, on every road
// that reads a body; one that keeps sending, however slowly, is served.
TEST(Server, ABodyThatStallsEndsWith408AndTheConnection) {
    testing::FakePeer api;
    StartOptions options;
    options.body_stall_timeout = std::chrono::milliseconds(300);
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}}, options);
    struct Case {
        std::string_view road;
        std::string request;
    };
    const std::string json = "Host: localhost\r\nContent-Type: application/json\r\n";
    const Case kCases[] = {
        {"route", "POST /v1/knowledge/search HTTP/1.1\r\n" + json + "Content-Length: 40\r\n\r\n{\"query\""},
        {"route chunked", "POST /v1/knowledge/search HTTP/1.1\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"},
        {"proxy", "POST /api/search HTTP/1.1\r\n" + json + "Content-Length: 40\r\n\r\n{\"query\""},
        {"proxy chunked", "POST /api/search HTTP/1.1\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& c : kCases) {
        auto conn = gw.connect();
        conn.send(c.request);
        const auto res = conn.read_response();
        EXPECT_EQ(res.status, 408) << c.road;
        EXPECT_EQ(res.header("Connection"), "close") << c.road;
        EXPECT_TRUE(conn.closed_by_peer()) << c.road;
    }
    EXPECT_TRUE(api.requests().empty());

    // Pieces a tenth of a second apart against a bound eight times that, so a loaded runner's
    // pause does not look like a stall: three times the bound in all, never silent for it.
    StartOptions slow = test_routes();
    slow.body_stall_timeout = std::chrono::milliseconds(800);
    TestGateway echo_gw({}, slow);
    auto conn = echo_gw.connect();
    std::string expected;
    for (int i = 0; i < 25; ++i) expected += static_cast<char>('a' + i);
    conn.send("POST /t/both HTTP/1.1\r\nHost: localhost\r\nContent-Length: 25\r\n\r\n");
    for (const char piece : expected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        conn.send(std::string_view(&piece, 1));
    }
    const auto res = conn.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "POST " + expected);
}

// Sends `head`, then `body` one byte every `gap` until the gateway answers; returns everything
// the gateway sent until it closed, and how many body bytes had gone out by then.
struct Trickled {
    std::string answer;
    std::size_t sent = 0;
};

Trickled trickle(std::uint16_t port, std::string_view head, std::string_view body, std::chrono::milliseconds gap) {
    Trickled out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect";
        if (fd >= 0) ::close(fd);
        return out;
    }
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    pollfd answered{fd, POLLIN, 0};
    while (out.sent < body.size() && ::poll(&answered, 1, static_cast<int>(gap.count())) == 0) {
        if (::send(fd, body.data() + out.sent, 1, MSG_NOSIGNAL) != 1) break;
        ++out.sent;
    }
    for (;;) {
        if (::poll(&answered, 1, 10'000) != 1) {
            ADD_FAILURE() << "no end of the answer within 10 s";
            break;
        }
        char chunk[4096];
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// However steadily a body trickles in, the whole request must have arrived by its deadline,
// on every road that reads a body; nothing of it reaches the upstream.
TEST(Server, ARequestThatTricklesPastItsDeadlineEndsWith408) {
    testing::FakePeer api;
    StartOptions options;
    options.request_deadline = std::chrono::seconds(1);  // the stall bound stays at 60 s
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}}, options);
    const std::string json = "Host: localhost\r\nContent-Type: application/json\r\n";
    const std::string value(200, ' ');  // 200 bytes at 20 a second: ten times the deadline
    const std::string length = "Content-Length: " + std::to_string(value.size()) + "\r\n\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "c8\r\n" + value + "\r\n0\r\n\r\n";
    struct Case {
        std::string_view road;
        std::string head;
        std::string body;
    };
    const Case kCases[] = {
        {"route", "POST /v1/knowledge/search HTTP/1.1\r\n" + json + length, value},
        {"route chunked", "POST /v1/knowledge/search HTTP/1.1\r\n" + json + chunked, chunks},
        {"proxy", "POST /api/search HTTP/1.1\r\n" + json + length, value},
        {"proxy chunked", "POST /api/search HTTP/1.1\r\n" + json + chunked, chunks},
    };
    for (const auto& c : kCases) {
        const auto result = trickle(gw.port(), c.head, c.body, std::chrono::milliseconds(50));
        EXPECT_TRUE(result.answer.starts_with("HTTP/1.1 408")) << c.road << ": " << result.answer.substr(0, 200);
        EXPECT_NE(result.answer.find("Connection: close"), std::string::npos) << c.road;
        EXPECT_LT(result.sent, c.body.size()) << c.road << ": the answer came only after the whole body";
        EXPECT_EQ(gw.get("/_core/health").status, 200) << "after " << c.road;
    }
    EXPECT_TRUE(api.requests().empty());
}

// A kept connection idle for most of the deadline, then a request that takes half of it: the
// request has the whole deadline from its first byte, on the route and the fallback alike.
TEST(Server, TheDeadlineCountsFromTheRequestsFirstByte) {
    StartOptions options = test_routes();
    options.request_deadline = std::chrono::seconds(3);
    TestGateway gw({}, options);
    const std::string body = "abcdefghijkl";  // one byte every 100 ms: 1.2 s
    struct Road {
        std::string_view head;
        std::string answer;
    };
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const Road kRoads[] = {
        {"POST /t/both HTTP/1.1\r\nHost: localhost\r\n", "POST " + body},
        {"POST /upload HTTP/1.1\r\nHost: localhost\r\n", "fallback POST /upload " + body},
    };
    std::vector<testing::TestConnection> conns;
    for (std::size_t i = 0; i < std::size(kRoads); ++i) {
        conns.push_back(gw.connect());
        conns.back().send("GET /t/get HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(conns.back().read_response().status, 200);
    }
    // The idle wait itself is what is tested: 2.4 s of the 3 s go by before the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(2400));
    for (std::size_t i = 0; i < conns.size(); ++i) conns[i].send(std::string(kRoads[i].head) + length);
    for (const char byte : body) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& conn : conns) conn.send(std::string_view(&byte, 1));
    }
    for (std::size_t i = 0; i < conns.size(); ++i) {
        const auto res = conns[i].read_response();
        EXPECT_EQ(res.status, i == 0 ? 200u : 404u) << kRoads[i].head;
        EXPECT_EQ(res.body, kRoads[i].answer) << kRoads[i].head;
    }
}

}  // namespace
}  // namespace ternivaldo::gateway
