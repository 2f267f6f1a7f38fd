// What upstreams answer, byte for byte, through the real gateway: answers that a client
// library or a browser would misread must end as an error answer, and the gateway lives on.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/gateway/connection_loops.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// Each answer is relayed as RFC 9112 frames it, or refused with 502; either way the browser's
// connection stays in step and serves the next request.
TEST(PeerAnswers, AnswersAreFramedOnceOrRefused) {
    struct Case {
        std::string_view name;
        std::string raw;
        unsigned status;
        std::string_view body;
        std::optional<std::string_view> content_length;
    };
    const std::string head = "HTTP/1.1 200 OK\r\n";
    const Case cases[] = {
        {"coding and length: the length goes", head + "Transfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         200, "hello", std::nullopt},
        {"two lengths that differ", head + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello", 502, "", {}},
        {"a list that disagrees", head + "Content-Length: 5, 3\r\n\r\nhello", 502, "", {}},
        {"a length that is no number", head + "Content-Length: 5x\r\n\r\nhello", 502, "", {}},
        {"a list with an empty length", head + "Content-Length: 5,\r\n\r\nhello", 502, "", {}},
        {"an empty length", head + "Content-Length: \r\n\r\nhello", 502, "", {}},
        {"a list that agrees is one length", head + "Content-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello", 200,
         "hello", "5"},
        {"an unasked 101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", 502, "", {}},
        {"an interim answer before the final one",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + head + "Content-Length: 2\r\n\r\nok", 200, "ok", "2"},
        {"a body that fails before its first byte", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 502, "", {}},
        // RFC 9110 §8.6: no length on an answer that has no content.
        {"a 204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, "", std::nullopt},
        {"a 304 with a length", "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\nContent-Length: 5\r\n\r\n", 304, "",
         std::nullopt},
    };
    FakePeer api;
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    std::optional<TestConnection> conn(gw.connect());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        api.set_reply(Reply::raw_bytes(c.raw));
        conn->send(get_bytes("/api/x"));
        TestResponse answer;
        try {
            answer = conn->read_response();
        } catch (const std::exception& e) {
            // An answer framed by a wrong length never ends; the next case starts afresh.
            ADD_FAILURE() << "no whole answer: " << e.what();
            conn.emplace(gw.connect());
            continue;
        }
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 502) {
            EXPECT_EQ(answer.json()["error"], "UPSTREAM_UNAVAILABLE");
        } else {
            EXPECT_EQ(answer.body, c.body);
            EXPECT_EQ(answer.header("content-length"), c.content_length);
        }
        conn->send(get_bytes("/_core/health"));
        EXPECT_EQ(conn->read_response().status, 200u) << "the connection is out of step";
    }
}

// A browser's raw view of one answer, read piece by piece while the upstream holds its next.
struct RawAnswer {
    asio::io_context io;
    tcp::socket socket{io};
    std::string got;
    boost::system::error_code ended;

    RawAnswer(std::uint16_t port, std::string_view request) {
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        // Reads fail after 5 s instead of waiting for the upstream's own bound (10 s).
        const timeval bound{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        asio::write(socket, asio::buffer(request));
    }
    // False when the connection ended (or the bound ran out) before `end` came.
    bool read_until(std::string_view end) {
        while (got.find(end) == std::string::npos) {
            char buffer[4096];
            const auto n = socket.read_some(asio::buffer(buffer), ended);
            if (ended) return false;
            got.append(buffer, n);
        }
        return true;
    }
};

// An event stream shows its head while the first event is still to come.
TEST(PeerAnswers, TheHeadGoesAsSoonAsTheUpstreamsHeadCame) {
    Latch first_event(1);
    FakePeer api(Reply{.raw = {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                               "9\r\ndata: 1\n\n\r\n0\r\n\r\n"},
                       .between_pieces = &first_event});
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    RawAnswer answer(gw.port(), get_bytes("/api/events"));
    ASSERT_TRUE(answer.read_until("\r\n\r\n")) << "no head while the upstream holds its first event";
    EXPECT_TRUE(answer.got.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(answer.got.find("text/event-stream"), std::string::npos);
    first_event.arrive();
    ASSERT_TRUE(answer.read_until("0\r\n\r\n"));
    EXPECT_NE(answer.got.find("data: 1\n\n"), std::string::npos);
}

// A body that breaks after its head has gone cannot become an error answer any more: the
// browser sees the connection cut before the body's end, never an answer that looks whole.
TEST(PeerAnswers, ABodyThatFailsAfterTheHeadCutsTheConnection) {
    Latch head_seen(1);
    FakePeer api(Reply{.raw = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\n"},
                       .between_pieces = &head_seen});
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    RawAnswer answer(gw.port(), get_bytes("/api/x"));
    ASSERT_TRUE(answer.read_until("\r\n\r\n")) << "the head waits for the body: " << answer.got;
    EXPECT_TRUE(answer.got.starts_with("HTTP/1.1 200 OK\r\n"));
    head_seen.arrive();
    EXPECT_FALSE(answer.read_until("0\r\n\r\n")) << "the broken body was ended as if whole: " << answer.got;
    EXPECT_TRUE(answer.ended == asio::error::eof || answer.ended == asio::error::connection_reset)
        << "the connection was held instead of cut: " << answer.ended.message();
    EXPECT_EQ(gw.get("/_core/health").status, 200u);
}

}  // namespace
}  // namespace ternivaldo::testing
