// What upstreams answer, byte for byte, through the real gateway: answers that a client
// library or a browser would misread must end as an error answer, and the gateway lives on.
#include <gtest/gtest.h>

#include <atomic>

#include "core/gateway/connection_loops.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo::testing {
namespace {

constexpr std::string_view kPlainAnswer = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok";
// The first header line starts with a tab: a fold with nothing to continue.
constexpr std::string_view kFoldedFirstHeader = "HTTP/1.1 200 OK\r\n\tX-Folded: 1\r\nContent-Length: 2\r\n\r\nok";

std::string get_bytes(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A peer that answers its requests from a list, in turn, and the last one from then on.
FakePeer answering_in_turn(std::vector<std::string> answers) {
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    return FakePeer([answers = std::move(answers), count](const RecordedRequest&) {
        const std::size_t n = count->fetch_add(1);
        return Reply::raw_bytes(answers[std::min(n, answers.size() - 1)]);
    });
}

std::string manifest_answer(std::string_view version) {
    const std::string body = R"({"version":")" + std::string(version) + R"("})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// One loop runs every transfer, so a handle a transfer leaves behind is the next one's.
TEST(PeerAnswers, AFoldedFirstHeaderAfterAPlainAnswerIsAnErrorAndTheGatewayLives) {
    FakePeer api = answering_in_turn({std::string(kPlainAnswer), std::string(kFoldedFirstHeader), std::string(kPlainAnswer)});
    FakePeer updates = answering_in_turn({manifest_answer("0.3.18"), std::string(kFoldedFirstHeader), manifest_answer("0.3.19")});
    gateway::ConnectionLoops loops(1);
    gateway::StartOptions options;
    options.connection_loops = loops.contexts();
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()},
                    {"TERNIVALDO_UPDATE_MANIFEST_URL", updates.url() + "/manifest.json"}},
                   std::move(options));
    auto conn = gw.connect();

    conn.send(get_bytes("/api/x"));
    auto first = conn.read_response();
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, "ok");
    conn.send(get_bytes("/api/x"));
    auto folded = conn.read_response();
    EXPECT_EQ(folded.status, 502u);
    EXPECT_EQ(folded.json()["error"], "UPSTREAM_UNAVAILABLE");

    conn.send(get_bytes("/_core/update-check"));
    auto checked = conn.read_response().json();
    EXPECT_EQ(checked["ok"], true);
    EXPECT_EQ(checked["latest_version"], "0.3.18");
    conn.send(get_bytes("/_core/update-check"));
    auto refused = conn.read_response().json();
    EXPECT_EQ(refused["ok"], false);
    EXPECT_FALSE(refused["error"].get<std::string>().empty());

    conn.send(get_bytes("/_core/health"));
    EXPECT_EQ(conn.read_response().status, 200u);
    conn.send(get_bytes("/api/x"));
    EXPECT_EQ(conn.read_response().body, "ok");
    conn.send(get_bytes("/_core/update-check"));
    EXPECT_EQ(conn.read_response().json()["latest_version"], "0.3.19");
}

}  // namespace
}  // namespace ternivaldo::testing
