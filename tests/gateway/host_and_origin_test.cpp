// What the server checks of a request's Host and Origin: the CORS layer's preflight and
// headers, the Host check on loopback (and none when bound elsewhere), one Host field only, and
// refused cross-site writes.
#include "tests/gateway/server_test_routes.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ternivaldo::gateway {
namespace {

using namespace server_tests;
using testing::TestGateway;

// The targets differ in path, yet each gets the same empty 200, so the answer does not depend on
// which path is asked for.
TEST(Server, PreflightIsAnsweredByTheCorsLayer) {
    TestGateway gw({}, test_routes());
    // The counter outlives a single test, so checks compare it with a value read beforehand, never
    // with zero.
    const int before = g_echo_calls;
    for (std::string_view target : {"/t/get", "/t/post", "/anything/else", "/t/later"}) {
        auto res = gw.request("OPTIONS", target, {},
                              {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(res.status, 200) << target;
        EXPECT_EQ(res.body, "");
        // The asking origin is repeated rather than answered with a star, so the answer differs
        // from one origin to another.
        EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "http://localhost:3000");
        EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "*");
        EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "*");
        // Vary has to name the origin, or a cache could hand one origin's answer to another.
        EXPECT_EQ(res.header("Vary"), "origin, access-control-request-method, access-control-request-headers");
        EXPECT_FALSE(res.header("Access-Control-Allow-Credentials"));
        EXPECT_FALSE(res.header("Access-Control-Max-Age"));
    }
    EXPECT_EQ(g_echo_calls, before);
}

// A read from a refused origin still runs and gets its 200; it is the browser that keeps the
// answer from the page when Access-Control-Allow-Origin is missing.
TEST(Server, RefusedOriginIsServedWithoutCorsHeaders) {
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", ""}}, test_routes());  // the fallback's 503
    auto refused = gw.get("/t/get", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(refused.status, 200);
    EXPECT_FALSE(refused.header("Access-Control-Allow-Origin"));
    // Vary stays on the refused answer too: without it a cache could replay the copy that lacks
    // the CORS header to an allowed origin.
    EXPECT_TRUE(refused.header("Vary"));
    auto allowed = gw.get("/t/get", {{"Origin", "ternivaldo://localhost"}});
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "ternivaldo://localhost");
    auto fallback = gw.get("/page", {{"Origin", "http://127.0.0.1:5173"}});
    EXPECT_EQ(fallback.status, 404);
    // Error answers carry the header as well, so a page of an allowed origin can read the 404.
    EXPECT_EQ(fallback.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

TEST(Server, HostCheckOnLoopback) {
    TestGateway gw({}, test_routes());
    const std::string port = std::to_string(gw.port());
    auto evil = gw.get("/t/get", {{"Host", "evil.example"}});
    EXPECT_EQ(evil.status, 403);
    EXPECT_EQ(evil.body, R"({"error":"HOST_NOT_ALLOWED"})");
    // The right port does not help a foreign name.
    EXPECT_EQ(gw.get("/page", {{"Host", "evil.example:" + port}}).status, 403);
    // OPTIONS gets no pass: a foreign Host is refused before the CORS layer can answer 200.
    EXPECT_EQ(gw.request("OPTIONS", "/t/get", {}, {{"Host", "rebind.example"}}).status, 403);
    // The port may be left out, and an IPv6 address stands in brackets as in a URL.
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "localhost", "[::1]:" + port})
        EXPECT_EQ(gw.get("/t/get", {{"Host", host}}).status, 200) << host;
    // HTTP/1.0 without any Host header is not one of the loopback names either.
    EXPECT_TRUE(gw.raw("GET /t/get HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 403"));
}

// A check reads one Host and an upstream or a log may read another: a request with two is
// refused on every road, wherever the gateway listens, and the one piped behind it never runs.
TEST(Server, MoreThanOneHostIs400AndClose) {
    // One upstream serves all twelve rounds (six cases on two addresses), so the check after the
    // loops covers every one of them.
    testing::FakePeer api;
    // Valid by itself, with a single Host and a proxied path: if the gateway ran it, the upstream
    // would record it.
    const std::string smuggled = "GET /api/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::string_view road;
        std::string_view request_line;
        std::string_view hosts;
    };
    // Repeating the same host shows that the count matters, not a disagreement; "apart" adds a
    // field in between and a lower-case name; the HTTP/1.0 case asks for keep-alive and must be
    // closed all the same.
    constexpr Case kCases[] = {
        {"route", "GET /_core/health HTTP/1.1", "Host: 127.0.0.1\r\nHost: evil.example\r\n"},
        {"proxy", "GET /api/x HTTP/1.1", "Host: 127.0.0.1\r\nHost: evil.example\r\n"},
        {"preflight", "OPTIONS /api/x HTTP/1.1", "Host: 127.0.0.1\r\nHost: evil.example\r\n"},
        {"the same host twice", "GET /_core/health HTTP/1.1", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"},
        {"apart", "GET /api/x HTTP/1.1", "Host: localhost\r\nX-Between: 1\r\nhost: evil.example\r\n"},
        {"HTTP/1.0", "GET /_core/health HTTP/1.0", "Host: 127.0.0.1\r\nHost: evil.example\r\nConnection: keep-alive\r\n"},
    };
    for (const std::string_view bound : {"127.0.0.1", "0.0.0.0"}) {
        TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}, {"TERNIVALDO_CORE_HOST", std::string(bound)}});
        gw.bound = std::chrono::seconds(3);
        for (const auto& c : kCases) {
            const std::string what = std::string(c.road) + " on " + std::string(bound);
            auto conn = gw.connect();
            // Each Host line brings its own line end, so the one added after them makes the blank
            // line that ends the head. The piped request goes out in the same send, already
            // waiting when the first is refused.
            conn.send(std::string(c.request_line) + "\r\n" + std::string(c.hosts) + "\r\n" + smuggled);
            EXPECT_EQ(conn.read_response(c.request_line.starts_with("OPTIONS")).status, 400u) << what;
            EXPECT_TRUE(conn.closed_by_peer()) << what;
            // Only the offending connection is lost; a new one is served.
            EXPECT_EQ(gw.get("/_core/health").status, 200) << "after " << what;
        }
    }
    EXPECT_TRUE(api.requests().empty()) << "a refused request reached the upstream";
}

TEST(Server, NoHostCheckWhenBoundElsewhere) {
    TestGateway gw(testing::EnvMap{{"TERNIVALDO_CORE_HOST", "0.0.0.0"}}, test_routes());
    EXPECT_EQ(gw.get("/t/get", {{"Host", "desktop.lan"}}).status, 200);
    EXPECT_EQ(gw.url(), "http://127.0.0.1:" + std::to_string(gw.port()));
}

TEST(Server, CrossSiteWritesAreRefused) {
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", ""}}, test_routes());  // the fallback's 503
    const int before = g_echo_calls;
    auto evil = gw.request("POST", "/t/both", "x", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(evil.status, 403);
    EXPECT_EQ(evil.body, R"({"error":"ORIGIN_NOT_ALLOWED"})");
    // Browsers send "null" for an opaque origin, such as a sandboxed frame; it counts as a foreign
    // origin, not as a missing one.
    EXPECT_EQ(gw.request("DELETE", "/t/both", {}, {{"Origin", "null"}}).status, 403);
    // The refusal comes before the handler: a 403 sent after the write had run would show here.
    EXPECT_EQ(g_echo_calls, before);
    // Reads from any origin, writes from allowed origins or without Origin, are served.
    EXPECT_EQ(gw.get("/t/both", {{"Origin", "https://evil.example"}}).status, 200);
    EXPECT_EQ(gw.request("POST", "/t/both", "x", {{"Origin", "http://localhost:3000"}}).status, 200);
    EXPECT_EQ(gw.request("POST", "/t/both", "x").status, 200);
    // One GET and two POSTs were served, so a count of 5 before becomes 8; the two refused writes
    // add nothing.
    EXPECT_EQ(g_echo_calls, before + 3);
    // The fallback's traffic is not the gateway's own route.
    EXPECT_EQ(gw.request("POST", "/upload", "x", {{"Origin", "https://evil.example"}}).body, "fallback POST /upload x");
}

}  // namespace
}  // namespace ternivaldo::gateway
