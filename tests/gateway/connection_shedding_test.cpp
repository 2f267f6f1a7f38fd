// The cap on open connections under a lowered descriptor limit: at the cap a new connection
// takes the place of the one that has waited longest on its client, so that health and a
// well-behaved request are served through a flood of slow clients; connections at work (a
// streamed answer, a websocket relay) are never shed, and with only those open a new one is
// refused.
#include "core/gateway/connection_cap.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ternivaldo::gateway {
namespace {

using testing::TestConnection;
using testing::TestGateway;
using namespace std::chrono_literals;

constexpr std::size_t kDescriptorLimit = 16;

StartOptions under_the_limit() {
    StartOptions options;
    options.open_file_limit = kDescriptorLimit;
    return options;
}

constexpr std::string_view kHealth = "GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(ConnectionCap, TheLongestWaitsGoFirstAndWellBehavedRequestsAreServed) {
    TestGateway gw({}, under_the_limit());
    const std::size_t cap = connection_cap(kDescriptorLimit);
    ASSERT_EQ(shed_batch(cap), 1u) << "one shed for each connection past the cap";
    // Each announces a large ingest and sends none of it: the server is reading its body once
    // the "100 Continue" came, so the order they began to wait is the order they were opened.
    std::vector<TestConnection> slow;
    for (std::size_t i = 0; i < cap; ++i) {
        slow.push_back(gw.connect());
        slow.back().send("POST /v1/knowledge/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
        ASSERT_EQ(slow.back().read_response().status, 100u) << i;
    }
    // Kept open after their answers, so each next one finds the cap reached; waiting for their
    // next request since after every slow one began, they are younger waits.
    std::vector<TestConnection> served;
    for (std::size_t i = 0; i < 3; ++i) {
        served.push_back(gw.connect());
        served.back().send(kHealth);
        EXPECT_EQ(served.back().read_response().status, 200u) << i;
        EXPECT_TRUE(slow[i].ended_by_peer()) << "the longest wait goes first: " << i;
    }
    served.push_back(gw.connect());
    served.back().send("POST /_core/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 2\r\n\r\n{}");
    const auto mode = served.back().read_response();
    EXPECT_EQ(mode.status, 200u);
    EXPECT_EQ(mode.json()["mode"], "cloud-online");
    EXPECT_TRUE(slow[3].ended_by_peer());
    for (std::size_t i = 4; i < cap; ++i) EXPECT_TRUE(slow[i].quiet()) << "a younger wait stays: " << i;
    for (auto& conn : served) {
        conn.send(kHealth);
        EXPECT_EQ(conn.read_response().status, 200u) << "a kept connection still serves";
    }
}

TEST(ConnectionCap, ConnectionsAtWorkAreNeverShed) {
    const std::string streamed(30, 's');
    testing::FakePeer api(testing::WsScript{.echo = true},
                          testing::Reply{.body = streamed, .piece_size = 1, .piece_delay = 50ms});
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}}, under_the_limit());
    const std::size_t cap = connection_cap(kDescriptorLimit);

    // One websocket relay, quiet, and answers streaming in for everyone else.
    auto relay = gw.connect();
    relay.send("GET /ws/room HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_EQ(relay.read_response(true).status, 101u);
    std::vector<TestConnection> streams;
    for (std::size_t i = 1; i < cap; ++i) {
        streams.push_back(gw.connect());
        streams.back().send("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ASSERT_TRUE(api.wait_for_requests(cap)) << "every stream reached the upstream";

    auto refused = gw.connect();
    refused.send(kHealth);
    EXPECT_TRUE(refused.ended_by_peer()) << "with none to shed, a connection past the cap is refused";
    for (auto& stream : streams) {
        const auto answer = stream.read_response();
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, streamed) << "a stream runs to its end";
    }
    EXPECT_TRUE(relay.quiet()) << "the relay stays";
    EXPECT_EQ(gw.get("/_core/health").status, 200u) << "served once the streams ended";
}

}  // namespace
}  // namespace ternivaldo::gateway
