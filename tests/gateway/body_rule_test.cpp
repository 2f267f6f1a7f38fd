// The JSON body rule of the routes, through the real server: content types, syntax and data
// faults, the size bound (whole or chunked) and "100 Continue".
#include "tests/gateway/server_test_routes.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ternivaldo::gateway {
namespace {

using namespace server_tests;
using testing::TestGateway;

// The status names what failed: 415 the content type, 413 the size, 400 the syntax, 422 JSON that
// parses but does not fit the route's data.
TEST(Server, JsonBodyRule) {
    TestGateway gw({}, test_routes());
    struct Case {
        std::string_view content_type;
        std::string body;
        unsigned status;
    };
    // Arrays nested 120 deep pass and 200 deep fail, so the depth bound lies between. The last two
    // rows sit on either side of 2 MiB: {"name":"a"} is 12 bytes, so 2 MiB - 12 spaces after it
    // land exactly on the bound. The row one byte over holds only spaces, a syntax fault if it
    // were parsed, so its 413 shows that size is judged first.
    const Case kCases[] = {
        {"application/json", R"({"name":"a"})", 200},
        {"application/json; charset=utf-8", R"({"name":"a"})", 200},
        {"Application/JSON", R"({"name":"a"})", 200},
        {"application/vnd.api+json", R"({"name":"a"})", 200},
        {"application/json", R"(["a"])", 200},
        {"", R"({"name":"a"})", 415},
        {"text/plain", R"({"name":"a"})", 415},
        {"application/jsonx", R"({"name":"a"})", 415},
        {"application/+json", R"({"name":"a"})", 415},
        {"application/json", "", 400},
        {"application/json", "{", 400},
        {"application/json", R"({"name":"a"} x)", 400},
        {"application/json", R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"name":"a"})", 400},
        {"application/json", R"({"x":)" + std::string(120, '[') + std::string(120, ']') + R"(,"name":"a"})", 200},
        {"application/json", "{}", 422},
        {"application/json", R"({"name":1})", 422},
        {"application/json", R"({"name":"a","name":"b"})", 422},
        {"application/json", std::string(2 * 1024 * 1024 + 1, ' '), 413},
        {"application/json", R"({"name":"a"})" + std::string(2 * 1024 * 1024 - 12, ' '), 200},
    };
    for (const auto& c : kCases) {
        auto res = gw.post("/t/post", c.body, c.content_type);
        // Cut to 40 characters because two of the bodies are about 2 MiB long.
        EXPECT_EQ(res.status, c.status) << c.content_type << " " << c.body.substr(0, 40) << " -> " << res.body;
    }
    // The optional body: no Content-Type at all is the empty request; another type is refused.
    EXPECT_EQ(gw.post("/t/optional", "", "").status, 200);
    // "x" is not JSON either, yet the answer is not 400: the type is judged before the syntax.
    EXPECT_EQ(gw.post("/t/optional", "x", "text/plain").status, 415);
    EXPECT_EQ(gw.post("/t/optional", "{}", "application/json").status, 200);
}

TEST(Server, ChunkedBodyOverTheLimitIsRefused) {
    TestGateway gw({}, test_routes());
    const std::string chunk(1024 * 1024, ' ');
    std::string text = "POST /t/post HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 100000 is 1,048,576, the length of chunk. Three make 3 MiB, and
    // with no Content-Length the excess shows only as the chunks are counted.
    for (int i = 0; i < 3; ++i) text += "100000\r\n" + chunk + "\r\n";
    text += "0\r\n\r\n";
    auto conn = gw.connect();
    conn.send(text);
    auto res = conn.read_response();
    EXPECT_EQ(res.status, 413);
    EXPECT_TRUE(conn.closed_by_peer());
}

TEST(Server, ExpectContinueIsAnswered) {
    TestGateway gw({}, test_routes());
    auto conn = gw.connect();
    conn.send("POST /t/post HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Content-Length: 12\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(conn.read_response().status, 100);
    // Exactly the 12 bytes announced, held back until the 100 has been read.
    conn.send(R"({"name":"z"})");
    auto res = conn.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "z");
    // Refused up front: no 100, and the unsent body is never waited for.
    auto refused = gw.connect();
    refused.send("POST /t/post HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                 "Content-Length: 12\r\nExpect: 100-continue\r\n\r\n");
    // An interim 100 would be read here in place of the 415.
    EXPECT_EQ(refused.read_response().status, 415);
    EXPECT_TRUE(refused.closed_by_peer());
}

}  // namespace
}  // namespace ternivaldo::gateway
