// Routing through the real server: methods and the Allow header, paths that reach the
// fallback, the fallback's hook (its body, HEAD, its own limit, a socket taken over), the 503
// without a fallback and HEAD answered by the GET handler.
#include "tests/gateway/server_test_routes.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

namespace ternivaldo::gateway {
namespace {

using namespace server_tests;
using testing::TestGateway;

TEST(Server, MethodsAndAllowHeader) {
    TestGateway gw({}, test_routes());
    struct Case {
        std::string_view method, target;
        unsigned status;
        std::string_view allow;
    };
    constexpr Case kCases[] = {
        {"PUT", "/t/get", 405, "GET, HEAD"},      {"POST", "/t/get", 405, "GET, HEAD"},
        {"GET", "/t/post", 405, "POST"},          {"HEAD", "/t/post", 405, "POST"},
        {"DELETE", "/t/both", 405, "GET, HEAD, POST"}, {"PATCH", "/t/both", 405, "GET, HEAD, POST"},
        {"GET", "/t/get", 200, ""},               {"GET", "/t/both", 200, ""},
        {"GET", "/t/get?x=1", 200, ""},
    };
    for (const auto& c : kCases) {
        auto res = gw.request(c.method, c.target);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.header("Allow").value_or(""), c.allow) << c.method << " " << c.target;
        if (c.status == 405) {
            EXPECT_EQ(res.body, "");
        }
    }
}

TEST(Server, UnknownPathsReachTheFallback) {
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", ""}}, test_routes());  // the fallback's 503
    // Exact, case-sensitive paths: one "/" more, upper case, or a row with no handler yet.
    for (std::string_view target : {"/t/get/", "/T/get", "/t/GET", "/t/later", "/", "/t/getx", "/t"}) {
        auto res = gw.get(target);
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(res.body, "fallback GET " + std::string(target) + " ") << target;
    }
    EXPECT_EQ(gw.request("DELETE", "/t/later").body, "fallback DELETE /t/later ");
}

TEST(Server, FallbackHook) {
    TestGateway gw({}, test_routes());
    auto conn = gw.connect();
    // It reads the body itself and the connection goes on; HEAD gets the head only.
    conn.send("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
              "HEAD /page HTTP/1.1\r\nHost: localhost\r\n\r\n"
              "GET /page HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:1\r\n\r\n");
    EXPECT_EQ(conn.read_response().body, "fallback POST /upload abc");
    auto head = conn.read_response(true);
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.body, "");
    auto get = conn.read_response();
    EXPECT_EQ(get.body, "fallback GET /page ");
    EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "http://localhost:1");
    // A body over the fallback's own limit: its answer, then the connection closes.
    auto big = gw.connect();
    big.send("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b'));
    EXPECT_EQ(big.read_response().status, 413);
    EXPECT_TRUE(big.closed_by_peer());
    // A fallback that takes the socket over owns it: the server adds nothing.
    EXPECT_EQ(gw.raw("GET /take HTTP/1.1\r\nHost: localhost\r\n\r\n"), "taken over");
}

TEST(Server, WithoutAFallbackEveryOtherPathIs503) {
    StartOptions options = test_routes();
    options.fallback = nullptr;
    TestGateway gw({}, options);
    for (std::string_view target : {"/t/get/", "/", "/studio/board"}) {
        auto res = gw.get(target);
        EXPECT_EQ(res.status, 503) << target;
        EXPECT_EQ(res.body,
                  R"({"error":"WEB_UPSTREAM_NOT_CONFIGURED","hint":"Configure TERNIVALDO_STATIC_WEB_DIR or TERNIVALDO_WEB_UPSTREAM"})")
            << target;
        EXPECT_EQ(res.header("Content-Type"), "application/json");
    }
}

TEST(Server, HeadRunsTheGetHandlerWithoutBody) {
    TestGateway gw({}, test_routes());
    const int before = g_echo_calls;
    auto head = gw.request("HEAD", "/t/get");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), "5");  // what the handler answered: "HEAD "
    EXPECT_EQ(g_echo_calls, before + 1);
    // The connection stays usable: no stray body bytes were sent after the head.
    auto conn = gw.connect();
    conn.send("HEAD /t/get HTTP/1.1\r\nHost: localhost\r\n\r\nGET /t/get HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(conn.read_response(true).status, 200);
    auto next = conn.read_response();
    EXPECT_EQ(next.body, "GET ");
}

}  // namespace
}  // namespace ternivaldo::gateway
