// The bounds of a request head on every road: large heads that browsers send, malformed ones,
// fields too long for Beast to keep and heads (or trailers, or an upstream's answer head) with
// too many fields.
#include "core/gateway/bounded_parser.hpp"
#include "tests/gateway/server_test_routes.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ternivaldo::gateway {
namespace {

using namespace server_tests;
using testing::TestGateway;

TEST(Server, LargeHeadersAreAccepted) {
    TestGateway gw({}, test_routes());
    auto res = gw.get("/t/get", {{"Cookie", std::string(60 * 1024, 'c')}});
    EXPECT_EQ(res.status, 200);
    auto huge = gw.connect();
    huge.send("GET /t/get HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(300 * 1024, 'x') + "\r\n\r\n");
    EXPECT_EQ(huge.read_response().status, 431);
}

TEST(Server, MalformedRequestGets400AndClose) {
    TestGateway gw({}, test_routes());
    const std::string out = gw.raw("GARBAGE\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
}

// Beast keeps field lengths in 16 bits and used to throw from inside the read, ending the
// process. Each road that parses fields refuses one that is too long; the gateway goes on.
TEST(Server, FieldsTooLongToKeepAreRefusedOnEveryRoad) {
    testing::FakePeer api;
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    const std::string too_long(100'000, 'x');
    const std::string chunked = "Host: localhost\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string_view road;
        std::string request;
    };
    const Case kCases[] = {
        {"head value", "GET /_core/health HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(70'000, 'a') + "\r\n\r\n"},
        {"head name", "GET /_core/health HTTP/1.1\r\nHost: localhost\r\n" + std::string(65'534, 'n') + ": v\r\n\r\n"},
        {"route trailer", "POST /v1/knowledge/search HTTP/1.1\r\n" + chunked + "X-T: " + too_long + "\r\n\r\n"},
        {"proxied trailer", "POST /api/search HTTP/1.1\r\n" + chunked + "X-T: " + too_long + "\r\n\r\n"},
        {"websocket upgrade", "GET /ws/room HTTP/1.1\r\nHost: localhost\r\n" + upgrade + "X-Long: " + too_long + "\r\n\r\n"},
    };
    for (const auto& c : kCases) {
        const std::string out = gw.raw(c.request);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 431")) << c.road << ": " << out.substr(0, 200);
        EXPECT_EQ(gw.get("/_core/health").status, 200) << "after " << c.road;
    }
    EXPECT_TRUE(api.requests().empty()) << "a refused request reached the upstream";

    // The longest field Beast can keep is served.
    auto edge = gw.connect();
    edge.send("GET /_core/health HTTP/1.1\r\nHost: localhost\r\nX-Edge: " + std::string(kFieldLimit, 'e') +
              "\r\n\r\nPOST /api/search HTTP/1.1\r\n" + chunked + "X-T: " + std::string(kFieldLimit, 't') + "\r\n\r\n");
    EXPECT_EQ(edge.read_response().status, 200);
    EXPECT_EQ(edge.read_response().status, 200);
    ASSERT_TRUE(api.wait_for_requests(1));
    EXPECT_EQ(api.requests()[0].body, "{}");
}

// `count` fields of a few bytes each, as a hostile client packs them.
std::string tiny_fields(std::size_t count) {
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) fields += "a: " + std::to_string(i % 10) + "\r\n";
    return fields;
}

// A head of tiny fields costs a stored field, a copy and a curl list entry per few bytes; past
// the count bound it is refused on every road before any of that, and an upstream's answer
// head is held to the same bound.
TEST(Server, HeadsWithTooManyFieldsAreRefusedOnEveryRoad) {
    testing::FakePeer api([](const testing::RecordedRequest& r) {
        testing::Reply reply{.status = 200, .body = "ok"};
        const std::size_t own = r.target == "/api/many-answer-fields" ? kFieldCountLimit + 1 : kFieldCountLimit;
        if (r.target.ends_with("answer-fields")) {
            reply.headers.push_back({"Content-Length", "2"});
            for (std::size_t i = 1; i < own; ++i) reply.headers.push_back({"X-A", std::to_string(i)});
        }
        return reply;
    });
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    const std::string host = "Host: localhost\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string chunked = "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
    std::string empty_fields;  // 240 KB, inside the head's byte bound
    for (int i = 0; i < 60'000; ++i) empty_fields += "a:\r\n";
    struct Case {
        std::string_view road;
        std::string request;
    };
    const Case kCases[] = {
        {"route", "GET /_core/health HTTP/1.1\r\n" + host + tiny_fields(kFieldCountLimit) + "\r\n"},
        {"proxy", "GET /api/x HTTP/1.1\r\n" + host + tiny_fields(kFieldCountLimit) + "\r\n"},
        {"websocket upgrade", "GET /ws/room HTTP/1.1\r\n" + host + upgrade + tiny_fields(kFieldCountLimit) + "\r\n"},
        {"route trailer", "POST /v1/knowledge/search HTTP/1.1\r\n" + host + chunked + tiny_fields(kFieldCountLimit) + "\r\n"},
        {"proxied trailer", "POST /api/search HTTP/1.1\r\n" + host + chunked + tiny_fields(kFieldCountLimit) + "\r\n"},
        {"60,000 empty fields", "GET /api/x HTTP/1.1\r\n" + host + empty_fields + "\r\n"},
    };
    for (const auto& c : kCases) {
        const std::string out = gw.raw(c.request);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 431")) << c.road << ": " << out.substr(0, 200);
        EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.road;
        EXPECT_EQ(gw.get("/_core/health").status, 200) << "after " << c.road;
    }
    // Refused as soon as its lines show it, without waiting for the rest of the head.
    auto unfinished = gw.connect();
    unfinished.send("GET /api/x HTTP/1.1\r\n" + host + tiny_fields(kFieldCountLimit));
    EXPECT_EQ(unfinished.read_response().status, 431);
    EXPECT_TRUE(unfinished.closed_by_peer());
    EXPECT_TRUE(api.requests().empty()) << "a refused request reached the upstream";

    // A head at the bound is served, and every one of its fields reaches the upstream.
    EXPECT_EQ(gw.raw("GET /_core/health HTTP/1.1\r\n" + host + "Connection: close\r\n" +
                     tiny_fields(kFieldCountLimit - 2) + "\r\n")
                  .substr(0, 12),
              "HTTP/1.1 200");
    auto edge = gw.raw("GET /api/edge HTTP/1.1\r\n" + host + "Connection: close\r\n" + tiny_fields(kFieldCountLimit - 2) + "\r\n");
    EXPECT_TRUE(edge.starts_with("HTTP/1.1 200")) << edge.substr(0, 200);
    ASSERT_TRUE(api.wait_for_requests(1));
    EXPECT_EQ(api.requests()[0].headers_named("a").size(), kFieldCountLimit - 2);

    // The upstream's answer: at the bound it is relayed, past it the browser gets a 502 at once.
    auto answer_edge = gw.get("/api/edge-answer-fields");
    EXPECT_EQ(answer_edge.status, 200);
    EXPECT_EQ(answer_edge.body, "ok");
    auto too_many = gw.get("/api/many-answer-fields");
    EXPECT_EQ(too_many.status, 502);
    EXPECT_EQ(too_many.body, R"({"error":"UPSTREAM_UNAVAILABLE"})");
    EXPECT_EQ(gw.get("/_core/health").status, 200);
}

}  // namespace
}  // namespace ternivaldo::gateway
