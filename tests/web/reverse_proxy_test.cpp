// The reverse proxy through the real gateway against a scripted upstream.
#include "core/gateway/reverse_proxy.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/gateway/bounded_parser.hpp"
#include "core/gateway/connection_loops.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo::testing {
namespace {

// The mixed spellings in the first list pin a match that ignores case. Host is in the set although
// it is no connection header in HTTP, which fits the forwarding test below, where the upstream
// sees its own host and port instead of the browser's.
TEST(ReverseProxy, HopByHopNames) {
    for (auto name : {"te", "Host", "UPGRADE", "trailers", "Connection", "keep-alive", "Transfer-Encoding",
                      "proxy-authenticate", "Proxy-Authorization"}) {
        EXPECT_TRUE(gateway::is_hop_by_hop_header(name)) << name;
    }
    // Near misses show that whole names are compared: "trailer" is forwarded while "trailers" is
    // not, "hosts" is not "Host", and an empty name matches nothing.
    for (auto name : {"trailer", "cookie", "authorization", "origin", "content-length", "via", "hosts", ""}) {
        EXPECT_FALSE(gateway::is_hop_by_hop_header(name)) << name;
    }
}

// A raw client socket with a bounded read, for answers that never complete.
class RawClient {
public:
    // A failed connect is recorded as a test failure but does not stop the test, because gtest's
    // ASSERT macros cannot be used in a constructor. Port and address go in network byte order.
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // Closing the socket is how a test plays a browser that leaves;
    // ABrowserLeavingAQuietStreamEndsTheUpstreamTransfer depends on it happening at the end of a
    // block.
    ~RawClient() { ::close(fd_); }
    // Makes a single write and reports a short one as a failure instead of sending the rest, so it
    // suits small requests only.
    void send(std::string_view bytes) { EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Closes only the sending half: the gateway sees the end of the request, while its answer can
    // still be read here.
    void end_writing() { ::shutdown(fd_, SHUT_WR); }
    // Reads until `enough` says so, the peer closes, or 10 s pass; returns what came.
    std::string read_until(const std::function<bool(const std::string&)>& enough) {
        // One deadline covers the whole call. The time left is worked out again before each poll,
        // so a peer that trickles bytes cannot stretch the 10 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The predicate is asked before the first read and sees all bytes since the connection
        // began, so a call returns at once if earlier reads already satisfied it.
        while (!enough(got_) && !closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Zero from poll means the time ran out and a negative result an error. Both leave
            // closed_ as it is, which lets a test tell a held connection from a cut one.
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            char buf[65536];
            const auto n = ::read(fd_, buf, sizeof buf);
            // An orderly end (0) and a failed read such as a reset (-1) both count as closed.
            if (n <= 0) closed_ = true;
            else got_.append(buf, std::size_t(n));
        }
        return got_;
    }
    // Only read_until learns of a close, so false means that no end was met up to the last read,
    // not that the peer is still there now.
    bool closed() const { return closed_; }

private:
    int fd_;
    // Grows over the life of the client and is never cleared; counts taken from it therefore span
    // several answers.
    std::string got_;
    bool closed_ = false;
};

TEST(ReverseProxy, ForwardsHeadersExceptHopByHopAndAddsNone) {
    // Two Set-Cookie fields must come back as two, in order, since cookies cannot be joined into
    // one field. Keep-Alive is here to be dropped on the way back.
    FakePeer api(Reply{.status = 201,
                       .headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Keep-Alive", "timeout=5"},
                                   {"X-Answer", "yes"}},
                       .body = "made"});
    // The extra slashes end up in front of the request's own path, yet the target expected below
    // starts with a single "/api": trailing slashes of the upstream URL must not be doubled into
    // it.
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url() + "//"}});
    // Mixes fields that must vanish with ones that must pass. X-Drop is named in the Connection
    // list, and "trailers" (dropped) stands beside "Trailer" (kept). The query holds "%20" so that
    // any decoding or encoding anew would show in the target.
    const auto res = gw.request("POST", "/api/items?sort=new&q=%20x", "payload",
                                {{"Host", "127.0.0.1"},
                                 {"Connection", "keep-alive, x-drop"},
                                 {"Keep-Alive", "timeout=5"},
                                 {"TE", "trailers"},
                                 {"Upgrade", "h2c"},
                                 {"Trailers", "x"},
                                 {"Proxy-Authorization", "Basic eA=="},
                                 {"Proxy-Authenticate", "Basic"},
                                 {"Trailer", "x-sum"},
                                 {"Cookie", "sid=1"},
                                 {"Authorization", "Bearer t"},
                                 {"Origin", "https://elsewhere.example"},
                                 {"Accept", "text/html"},
                                 {"Accept", "application/json"},
                                 {"X-Drop", "kept: the Connection list adds nothing"}});
    EXPECT_EQ(res.status, 201u);
    EXPECT_EQ(res.body, "made");
    std::vector<std::string> cookies;
    // Walks all fields because the order and number of the cookies matter; both spellings of the
    // name are accepted.
    for (const auto& [name, value] : res.headers) {
        if (name == "Set-Cookie" || name == "set-cookie") cookies.push_back(value);
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(res.header("x-answer"), "yes");
    EXPECT_EQ(res.header("keep-alive"), std::nullopt);

    ASSERT_TRUE(api.wait_for_requests(1));
    const auto seen = api.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/items?sort=new&q=%20x");
    EXPECT_EQ(seen.body, "payload");
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(api.port()));
    // The client never sent the last four names, so their absence shows that the gateway adds
    // neither proxy fields nor a user agent of its own.
    for (auto gone : {"keep-alive", "te", "upgrade", "trailers", "proxy-authorization", "proxy-authenticate",
                      "via", "x-forwarded-for", "forwarded", "user-agent"}) {
        EXPECT_EQ(seen.header(gone), std::nullopt) << gone;
    }
    // The gateway's own connection to the upstream may carry a Connection field, or none; only the
    // browser's value must not get through.
    EXPECT_NE(seen.header("connection").value_or(""), "keep-alive, x-drop");
    EXPECT_EQ(seen.header("trailer"), "x-sum");
    EXPECT_EQ(seen.header("cookie"), "sid=1");
    EXPECT_EQ(seen.header("authorization"), "Bearer t");
    EXPECT_EQ(seen.header("origin"), "https://elsewhere.example");
    EXPECT_EQ(seen.header("x-drop"), "kept: the Connection list adds nothing");
    // A repeated field stays two fields in the order sent, not one joined by a comma.
    EXPECT_EQ(seen.headers_named("accept"), (std::vector<std::string_view>{"text/html", "application/json"}));
}

TEST(ReverseProxy, BodiesTravelWhole) {
    FakePeer api(Reply::text(200, "ok"));
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    // 3 << 20 is 3,145,728 bytes. As 31 is odd, the pattern runs through all 256 byte values, NUL
    // included, before it repeats, so a body cut at a NUL or shifted by a few bytes no longer
    // matches.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    EXPECT_EQ(gw.post("/api/upload", big, "application/octet-stream").status, 200u);
    // An empty body must still be announced: the upstream has to see Content-Length "0", not a
    // missing field.
    EXPECT_EQ(gw.request("POST", "/api/empty", "", {{"Content-Length", "0"}}).status, 200u);
    // A chunked request body arrives whole; its Transfer-Encoding is hop-by-hop, so the gateway
    // frames it anew by its length.
    auto conn = gw.connect();
    // The chunks hold 5 and 6 bytes ("hello" and " world"), which gives the length of 11 expected
    // at the upstream.
    conn.send("PUT /api/chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    EXPECT_EQ(conn.read_response().status, 200u);

    // Indexes 0 to 2 match the order of sending, because each answer is read before the next
    // request goes out.
    ASSERT_TRUE(api.wait_for_requests(3));
    const auto seen = api.requests();
    // Compared inside EXPECT_TRUE so that a failure does not print both 3 MB bodies.
    EXPECT_TRUE(seen[0].body == big);
    EXPECT_EQ(seen[1].body, "");
    EXPECT_EQ(seen[1].header("content-length"), "0");
    EXPECT_EQ(seen[2].method, "PUT");
    EXPECT_EQ(seen[2].body, "hello world");
    EXPECT_EQ(seen[2].header("transfer-encoding"), std::nullopt);
    EXPECT_EQ(seen[2].header("content-length"), "11");
}

TEST(ReverseProxy, UpstreamStatusesPassUnchanged) {
    struct Case {
        unsigned status;
        std::string body;
    };
    const Case kCases[] = {{304, ""}, {404, "missing"}, {500, "broken"}, {302, "moved"}, {418, "teapot"}};
    for (const auto& c : kCases) {
        // A new peer for each case keeps its request count at one. The Location is relative, so
        // following the 302 would come back to this same peer and raise the count to two.
        FakePeer web(Reply{.status = c.status, .headers = {{"Location", "/elsewhere"}}, .body = c.body});
        TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", web.url()}});
        const auto res = gw.get("/page");
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body) << c.status;
        EXPECT_EQ(res.header("location"), "/elsewhere") << c.status;
        EXPECT_EQ(web.requests().size(), 1u) << "a redirect is not followed";
    }
}

TEST(ReverseProxy, FailuresBeforeTheAnswerAre502) {
    std::string dead;
    {
        // The peer lives only inside this block; afterwards its URL names a port on which it no
        // longer listens, so connecting fails.
        FakePeer gone;
        dead = gone.url();
    }
    // An upstream that is no URL does not keep the gateway from starting; it shows as a 502 for
    // each request, with the same body as a refused connection.
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", dead}, {"TERNIVALDO_WEB_UPSTREAM", "not a url"}});
    for (auto target : {"/api/x", "/page"}) {
        const auto res = gw.get(target);
        EXPECT_EQ(res.status, 502u) << target;
        EXPECT_EQ(res.body, R"({"error":"UPSTREAM_UNAVAILABLE"})") << target;
        EXPECT_EQ(res.header("content-type"), "application/json") << target;
    }

    // A body that ends before its announced length cannot be read: the upstream is not asked.
    FakePeer api;
    TestGateway gw2({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    RawClient client(gw2.port());
    // The body is 10 bytes long where 100 are announced.
    client.send("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nonly ten..");
    // Without this the gateway would go on waiting for the other 90 bytes; ending the writing side
    // is what makes the body unreadable.
    client.end_writing();
    const auto answer = client.read_until([](const std::string& s) { return s.find("}") != std::string::npos; });
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer;
    EXPECT_NE(answer.find(R"({"error":"REQUEST_BODY_UNREADABLE"})"), std::string::npos) << answer;
    EXPECT_EQ(api.requests().size(), 0u);
}

TEST(ReverseProxy, AnswerStreamsAndACutBodyClosesTheConnection) {
    struct Case {
        Reply::Framing framing;
        std::string_view name;
    };
    // Both framings are tried because a cut shows differently in each: fewer bytes than announced,
    // or no closing chunk.
    const Case kCases[] = {{Reply::Framing::length, "length"}, {Reply::Framing::chunked, "chunked"}};
    for (const auto& c : kCases) {
        // The upstream holds its answer after 300 bytes: they must reach the client already.
        std::optional<FakePeer> held;
        held.emplace(Reply{.body = std::string(1000, 'a'), .framing = c.framing, .stall_after = 300});
        TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", held->url()}});
        RawClient client(gw.port());
        client.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto got = client.read_until([](const std::string& s) {
            return std::count(s.begin(), s.end(), 'a') >= 300;
        });
        EXPECT_GE(std::count(got.begin(), got.end(), 'a'), 300) << c.name << ": " << got;
        // Together with the count above, this shows that the bytes arrived while the answer was
        // still open, rather than being flushed by its end.
        EXPECT_FALSE(client.closed()) << c.name;
        held.reset();  // lets the gateway's request end before the gateway stops

        // The upstream closes after 600 of 1000 bytes: the client sees the cut, no end of body.
        FakePeer cut(Reply{.body = std::string(1000, 'b'), .framing = c.framing, .close_after = 600});
        TestGateway gw2({{"TERNIVALDO_WEB_UPSTREAM", cut.url()}});
        RawClient client2(gw2.port());
        client2.send("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The predicate is never satisfied, so the read ends only at the peer's close or after 10
        // s, and closed() tells which it was.
        const auto partial = client2.read_until([](const std::string&) { return false; });
        EXPECT_TRUE(client2.closed()) << c.name;
        // The count runs over the head as well, so exactly 600 holds only while no answer field
        // contains a lowercase "b".
        EXPECT_EQ(std::count(partial.begin(), partial.end(), 'b'), 600) << c.name;
        // An ending "0" chunk would make the cut body look complete to a browser.
        EXPECT_FALSE(partial.ends_with("0\r\n\r\n")) << c.name;
    }
}

TEST(ReverseProxy, ABrowserLeavingAQuietStreamEndsTheUpstreamTransfer) {
    FakePeer held(Reply{.body = std::string(1000, 'a'), .framing = Reply::Framing::chunked, .stall_after = 300});
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", held.url()}});
    {
        // The client is destroyed at the end of this block, which closes its socket while the
        // upstream is stalled after 300 bytes.
        RawClient client(gw.port());
        client.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto got = client.read_until([](const std::string& s) { return std::count(s.begin(), s.end(), 'a') >= 300; });
        // Stops the test if the stream never got going, since leaving before that would not
        // exercise a quiet stream.
        ASSERT_GE(std::count(got.begin(), got.end(), 'a'), 300) << got;
    }
    // The upstream sends nothing more, so only the browser's leaving can end its connection.
    EXPECT_TRUE(held.wait_for_closed_connections(1));
}

TEST(ReverseProxy, ARequestSentDuringAStreamIsServedAfterIt) {
    // Ten pieces of 10,000 bytes with 10 ms delays keep the first answer running for roughly 100
    // ms, time enough for the second request to arrive in the middle of it.
    FakePeer web(Reply{.body = std::string(100000, 'p'), .piece_size = 10000,
                       .piece_delay = std::chrono::milliseconds(10)});
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", web.url()}});
    RawClient client(gw.port());
    const auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), 'p'); };
    client.send("GET /one HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waits for the first body byte, so that the stream is under way before the second request is
    // sent.
    client.read_until([&](const std::string& s) { return count(s) > 0; });
    // Arrives while the first answer is still streaming: it is neither lost nor taken for a leave.
    client.send("GET /two HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto got = client.read_until([&](const std::string& s) { return count(s) >= 200000; });
    // The client keeps all it read, so two bodies of 100,000 add up to 200,000. The heads are
    // counted too: a new answer field with a lowercase "p", such as Keep-Alive, would break the
    // exact number.
    EXPECT_EQ(count(got), 200000);
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(web.requests().size(), 2u);
}

TEST(ReverseProxy, StreamsOnConnectionLoops) {
    std::string body(300000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
    FakePeer web(Reply{.body = body, .framing = Reply::Framing::chunked, .piece_size = 16384});
    // Declared before the gateway and so destroyed after it: the gateway runs on these contexts
    // and must be gone before they are.
    gateway::ConnectionLoops loops(2);
    gateway::StartOptions options;
    options.connection_loops = loops.contexts();
    options.connections_per_loop = 1;  // two connections on each loop
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", web.url()}}, options);
    std::vector<TestConnection> conns;
    // All four requests are out before any answer is read, so their transfers overlap on the two
    // loops.
    for (int i = 0; i < 4; ++i) {
        conns.push_back(gw.connect());
        conns.back().send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Every connection twice, so each loop serves requests after its first.
    for (int round = 0; round < 2; ++round) {
        for (auto& conn : conns) {
            const auto res = conn.read_response();
            EXPECT_EQ(res.status, 200u);
            EXPECT_TRUE(res.body == body) << "round " << round << ": " << res.body.size() << " bytes";
            // Sent in the first round only; a request in the last round would leave an answer that
            // nobody reads.
            if (round == 0) conn.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
    }
}

// curl hands over answer fields longer than the browser's answer can hold; such an answer, or
// any other failure while relaying it, is a 502 at once, and the gateway serves on.
TEST(ReverseProxy, AnAnswerTheGatewayCannotRelayIs502AtOnce) {
    struct Case {
        std::string_view what;
        Headers headers;
    };
    const Case kCases[] = {
        {"a 70 KB field", {{"X-Long", std::string(70'000, 'h')}}},
        {"a 70 KB field name", {{std::string(70'000, 'n'), "v"}}},
        // Fits alone, but not once the CORS names are added to it.
        {"a Vary at the limit", {{"Vary", std::string(gateway::kFieldLimit - 5, 'v')}}},
    };
    for (const auto& c : kCases) {
        FakePeer api(Reply{.headers = c.headers, .body = "never relayed"});
        TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
        auto conn = gw.connect();
        conn.send("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto res = conn.read_response();
        EXPECT_EQ(res.status, 502u) << c.what;
        // The exact body shows that nothing of the upstream's "never relayed" got out before the
        // answer was given up.
        EXPECT_EQ(res.body, R"({"error":"UPSTREAM_UNAVAILABLE"})") << c.what;
        EXPECT_EQ(gw.get("/_core/health").status, 200u) << c.what;
    }
}

TEST(ReverseProxy, TheUpstreamsVaryReachesTheBrowserBesideOurs) {
    FakePeer api(Reply{.headers = {{"Vary", "Accept-Encoding, Origin"}}, .body = "x"});
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    const auto res = gw.get("/api/x");
    EXPECT_EQ(res.status, 200u);
    // One combined field is expected: the upstream's names first, spelled as it sent them, then
    // the two CORS request names, with Origin standing in it once.
    EXPECT_EQ(res.header("vary"), "Accept-Encoding, Origin, access-control-request-method, access-control-request-headers");
}

}  // namespace
}  // namespace ternivaldo::testing
