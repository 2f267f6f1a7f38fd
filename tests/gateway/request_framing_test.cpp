// How the server frames requests: keep-alive and pipelining, a body left unread closing the
// connection, transfer codings it cannot frame refused and closed, HTTP/1.0 with a coding served
// and closed, and the one length an upstream gets.
#include "core/common/text.hpp"
#include "tests/gateway/server_test_routes.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ternivaldo::gateway {
namespace {

using namespace server_tests;
using testing::TestGateway;

TEST(Server, KeepAliveAndUnreadBodies) {
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", ""}}, test_routes());  // the fallback's 503
    auto conn = gw.connect();
    // Pipelined requests on one connection, each answered in order.
    conn.send("GET /t/get HTTP/1.1\r\nHost: localhost\r\n\r\n"
              "POST /t/both HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
              "GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(conn.read_response().body, "GET ");
    EXPECT_EQ(conn.read_response().body, "POST abc");
    EXPECT_EQ(conn.read_response().status, 404);
    // A refusal that leaves the body unread closes the connection instead of parsing the body
    // as the next request.
    conn.send("PUT /t/get HTTP/1.1\r\nHost: localhost\r\nContent-Length: 40\r\n\r\n"
              "GET /t/get HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto refused = conn.read_response();
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("Connection"), "close");
    EXPECT_TRUE(conn.closed_by_peer());
}

// Transfer codings as HTTP/1.1 frames them. Each request carries a second request where its
// body would be: it must never be answered, nor anything reach the upstream.
TEST(Server, TransferCodingsThatCannotBeFramedAreRefusedAndClose) {
    testing::FakePeer api;
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    const std::string smuggled = "GET /_core/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::string_view codings;  // the Transfer-Encoding lines
        unsigned status;
    };
    const Case kCases[] = {
        {"Transfer-Encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked, gzip\r\n", 400},
        {"Transfer-Encoding: chunked, identity\r\n", 400},
        {"Transfer-Encoding: identity\r\n", 400},
        {"Transfer-Encoding: chunked, chunked\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: chunked;ext=1\r\n", 400},
        {"Transfer-Encoding: \r\n", 400},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
        {"Transfer-Encoding: deflate, chunked\r\n", 501},
        {"Transfer-Encoding: x-unknown, chunked\r\n", 501},
    };
    for (const std::string_view target : {"/v1/knowledge/search", "/api/x"}) {
        for (const auto& c : kCases) {
            const std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Content-Type: application/json\r\n" + std::string(c.codings) + "\r\n" + smuggled;
            const std::string out = gw.raw(request);
            const std::string what = std::string(target) + " " + std::string(c.codings);
            EXPECT_TRUE(out.starts_with("HTTP/1.1 " + std::to_string(c.status))) << what << out.substr(0, 200);
            EXPECT_NE(out.find("Connection: close"), std::string::npos) << what;
            EXPECT_EQ(out.find("HTTP/1.1 ", 1), std::string::npos) << what << ": a second answer";
            EXPECT_EQ(gw.get("/_core/health").status, 200) << "after " << what;
        }
    }
    EXPECT_TRUE(api.requests().empty()) << "a refused request reached the upstream";

    // The one framing we read, in any letter case, reaches the upstream decoded.
    auto conn = gw.connect();
    conn.send("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(conn.read_response().status, 200);
    EXPECT_EQ(conn.read_response().status, 200) << "the next request on the connection";
    ASSERT_TRUE(api.wait_for_requests(1));
    EXPECT_EQ(api.requests()[0].body, "ok");
    EXPECT_FALSE(api.requests()[0].header("transfer-encoding"));
}

// An HTTP/1.0 request with a transfer coding is served, and its connection ends after the
// answer however it asked to stay open: a request piped behind it is never read.
TEST(Server, HttpOnePointZeroWithACodingIsServedAndCloses) {
    testing::FakePeer api;
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    gw.bound = std::chrono::seconds(3);
    const std::string next = "GET /api/next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::string_view road;
        std::string_view request_line;
        std::string_view framing;
        unsigned status;
    };
    constexpr Case kCases[] = {
        {"route", "POST /v1/knowledge/search HTTP/1.0", "Transfer-Encoding: chunked\r\n", 200},
        {"proxy", "POST /api/x HTTP/1.0", "Transfer-Encoding: chunked\r\n", 200},
        // A length beside a coding is refused in any version; the connection closes the same.
        {"route with a length too", "POST /v1/knowledge/search HTTP/1.0",
         "Transfer-Encoding: chunked\r\nContent-Length: 9\r\n", 400},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.road));
        auto conn = gw.connect();
        conn.send(std::string(c.request_line) + "\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n" +
                  "Content-Type: application/json\r\n" + std::string(c.framing) + "\r\n2\r\n{}\r\n0\r\n\r\n" + next);
        const auto answer = conn.read_response();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.header("Connection"), "keep-alive");
        EXPECT_TRUE(conn.closed_by_peer()) << "the connection stays open for the request piped behind";
    }
    ASSERT_TRUE(api.wait_for_requests(1));
    const auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u) << "the piped request reached the upstream: " << seen.back().target;
    EXPECT_EQ(seen[0].target, "/api/x");
    EXPECT_EQ(seen[0].body, "{}");
}

// A length the client gave as a list or on several lines reaches the upstream as one value
// in the first one's place; a chunked body gets the one length curl gives it.
TEST(Server, TheUpstreamGetsOneContentLength) {
    testing::FakePeer api;
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    struct Case {
        std::string_view framing;
        std::string_view body;
        std::string_view expected_length;
    };
    constexpr Case kCases[] = {
        {"Content-Length: 2\r\n", "ok", "2"},
        {"Content-Length: 2, 2\r\n", "ok", "2"},
        {"Content-Length: 2\r\nX-Between: 1\r\nContent-Length: 2\r\n", "ok", "2"},
        {"Content-Length: 0\r\nContent-Length: 0\r\n", "", "0"},
        {"Transfer-Encoding: chunked\r\n", "2\r\nok\r\n0\r\n\r\n", "2"},
    };
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        const std::string out = gw.raw("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Before: 1\r\n" + std::string(c.framing) +
                                       "Connection: close\r\n\r\n" + std::string(c.body));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << c.framing << out.substr(0, 200);
        ASSERT_TRUE(api.wait_for_requests(i + 1));
        const auto seen = api.requests()[i];  // a copy: requests() returns one
        const auto lengths = seen.headers_named("content-length");
        ASSERT_EQ(lengths.size(), 1u) << c.framing;
        EXPECT_EQ(lengths[0], c.expected_length) << c.framing;
        const auto at = [&](std::string_view name) {
            return std::ranges::find_if(seen.headers, [&](const auto& h) { return common::equals_ascii_ci(h.name, name); }) -
                   seen.headers.begin();
        };
        EXPECT_LT(at("X-Before"), at("Content-Length")) << "the client's order stays";
    }
}

}  // namespace
}  // namespace ternivaldo::gateway
