/*
 * Exercises the HTTP client against peers on the local machine that answer by script, stall, cut
 * the connection or hold an answer back until a latch opens. An exchange has two stages, and the
 * tests keep them apart: send yields a response once the head is in, or a no_response error, and
 * the body is then read whole or in chunks and can fail with a body error of its own. Later tests
 * turn to what the transfers of one io_context share, to back-pressure, to cancellation and
 * lifetime, and to TLS roots and proxy variables.
 */
#include "core/net/http_client.hpp"

#include "tests/support/async.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/fake_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace ternivaldo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BlackHole;
using testing::FakePeer;
using testing::Latch;
using testing::RecordedRequest;
using testing::Reply;
using testing::run_async;

// The result of one exchange. Look at failure first: when it is set, the other fields keep their
// defaults, and body then holds an empty text that looks like success.
struct Outcome {
    std::optional<HttpError> failure{};  // set when no response head came back
    unsigned status = 0;
    Headers headers{};
    std::expected<std::string, HttpError> body = std::string();
};

// Runs one request to its end and blocks until then, which is why the coroutine may capture the
// arguments by reference. The default limit is 64 MiB.
Outcome fetch(const HttpClient& client, Request request, std::size_t limit = 64 << 20) {
    return run_async([&]() -> asio::awaitable<Outcome> {
        auto response = co_await client.send(std::move(request));
        if (!response) co_return Outcome{.failure = response.error()};
        // Status and headers are stored before the body is read, so a body that fails later still
        // leaves them to be checked.
        Outcome out{.status = response->status(), .headers = response->headers()};
        out.body = co_await response->read_all(limit);
        co_return out;
    }());
}

// Leaves the method to the default of Request, which arrives at the peer as GET.
Request get(std::string url) { return Request{.url = std::move(url)}; }

TEST(HttpClient, ReturnsStatusHeadersInOrderAndBody) {
    FakePeer peer(Reply{.status = 201,
                        .headers = {{"Set-Cookie", "a=1"}, {"X-Thing", "one"}, {"Set-Cookie", "b=2"}},
                        .body = "hello"});
    const auto out = fetch(HttpClient::proxy_client(), get(peer.url() + "/p/q?x=1&y=%20"));
    ASSERT_FALSE(out.failure) << out.failure->message;
    EXPECT_EQ(out.status, 201u);
    // The other field between the two cookies shows that repeated names are neither merged nor
    // replaced, and the lookup ignores case.
    EXPECT_EQ(find_headers(out.headers, "set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(find_header(out.headers, "x-thing"), "one");
    EXPECT_EQ(out.body.value(), "hello");

    const auto seen = peer.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/p/q?x=1&y=%20");
    // The request named no Accept, so this one is a default; the next test shows that given ones
    // replace it.
    EXPECT_EQ(seen.header("accept"), "*/*");
    EXPECT_FALSE(seen.header("user-agent"));
    // Asking for no compression matters to a proxy: it would otherwise get codings its own caller
    // never offered to accept.
    EXPECT_FALSE(seen.header("accept-encoding"));
}

TEST(HttpClient, SendsMethodHeadersBearerAndBodyAsGiven) {
    FakePeer peer;
    Request request{.method = "PATCH",
                    .url = peer.url() + "/x",
                    .headers = {{"Accept", "a/b"}, {"Accept", "c/d"}, {"X-Empty", ""}, {"x-trace-id", "t-1"}},
                    .bearer = "secret-token"};
    // Sets the body and, as checked below, a JSON content type; the seven bytes of the text become
    // the Content-Length.
    request.json(R"({"k":1})");
    ASSERT_FALSE(fetch(HttpClient::proxy_client(), request).failure);

    const auto seen = peer.requests().at(0);
    EXPECT_EQ(seen.method, "PATCH");
    EXPECT_EQ(seen.body, R"({"k":1})");
    EXPECT_EQ(seen.headers_named("accept"), (std::vector<std::string_view>{"a/b", "c/d"}));
    // libcurl takes a name and colon with nothing after it as an order to leave the header out, so
    // an empty value needs a form of its own to arrive.
    EXPECT_EQ(seen.header("x-empty"), "");
    EXPECT_EQ(seen.header("x-trace-id"), "t-1");
    EXPECT_EQ(seen.header("authorization"), "Bearer secret-token");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.header("content-length"), "7");
    EXPECT_FALSE(seen.header("expect"));
}

// Three requests show what is added around a body: a large POST, a POST without any body, and a
// GET that carries one.
TEST(HttpClient, BodiesGoAsGivenWithoutHeadersOfCurlsOwn) {
    FakePeer peer;
    const std::string big(200 * 1024, 'b');  // large enough that curl would ask for 100-continue
    ASSERT_FALSE(fetch(HttpClient::proxy_client(), Request{.method = "POST", .url = peer.url(), .body = big}).failure);
    ASSERT_FALSE(fetch(HttpClient::proxy_client(), Request{.method = "POST", .url = peer.url()}).failure);
    ASSERT_FALSE(fetch(HttpClient::proxy_client(), Request{.url = peer.url(), .body = "q"}).failure);

    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    // A body does not turn the GET into a POST.
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[2].body, "q");
    EXPECT_EQ(seen[0].body, big);
    EXPECT_FALSE(seen[0].header("content-type"));
    EXPECT_FALSE(seen[0].header("expect"));
    EXPECT_EQ(seen[1].body, "");
    // With no body given, not even a zero length is sent.
    EXPECT_FALSE(seen[1].header("content-length"));
    EXPECT_FALSE(seen[1].header("content-type"));
}

TEST(HttpClient, RefusesHeaderTextsThatWouldSplitTheRequest) {
    FakePeer peer;
    // Line ends are refused in all three forms, CRLF, LF and CR, in header values; CRLF is tried
    // in the token as well. A space or colon in a name and a space in the method would shift the
    // parts of their line.
    const Request refused[] = {
        {.url = peer.url(), .headers = {{"X-A", "one\r\nX-Injected: 1"}}},
        {.url = peer.url(), .headers = {{"X-A", "one\ntwo"}}},
        {.url = peer.url(), .headers = {{"X-A", "one\rtwo"}}},
        {.url = peer.url(), .headers = {{"X A", "v"}}},
        {.url = peer.url(), .headers = {{"X-A:", "v"}}},
        {.url = peer.url(), .bearer = "tok\r\nX-Injected: 1"},
        {.method = "GET /evil", .url = peer.url()},
    };
    for (const auto& request : refused) {
        const auto out = fetch(HttpClient::proxy_client(), request);
        ASSERT_TRUE(out.failure) << request.method;
        EXPECT_EQ(out.failure->kind, HttpErrorKind::no_response);
        EXPECT_FALSE(out.failure->message.empty());
    }
    // The refusals come before anything is sent: the peer has recorded no request at all.
    EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClient, ClientsCarryTheirSettingsAndUserAgent) {
    struct Case {
        std::string name;
        HttpClient client;
        std::optional<std::chrono::milliseconds> connect_timeout;
        long max_redirects;
        std::optional<std::string> user_agent;
    };
    // The proxy client returns redirects to its caller, the service client follows up to ten and
    // names itself, and a default client has no connect time-out.
    const Case cases[] = {
        {"proxy", HttpClient::proxy_client(), 5s, 0, std::nullopt},
        {"service", HttpClient::service_client("0.3.17"), 15s, 10, "Ternivaldo/0.3.17"},
        {"default", HttpClient(), std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto& settings = c.client.settings();
        EXPECT_EQ(settings.connect_timeout, c.connect_timeout) << c.name;
        EXPECT_EQ(settings.max_redirects, c.max_redirects) << c.name;
        EXPECT_EQ(settings.user_agent, c.user_agent) << c.name;
        // What a peer sees: the agent, or no User-Agent header at all.
        FakePeer peer;
        ASSERT_FALSE(fetch(c.client, get(peer.url())).failure) << c.name;
        // Both sides are optional, so an empty expectation matches only a request without the
        // header, not one with an empty value.
        EXPECT_EQ(peer.requests().at(0).header("user-agent"), c.user_agent) << c.name;
    }
}

TEST(HttpClient, RedirectsComeBackUnlessTheClientFollowsThem) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    FakePeer peer([](const RecordedRequest& r) {
        // "/hop/" is five characters: "/hop/10" gives 10 and redirects to "/hop/9".
        const int n = std::stoi(r.target.substr(5));
        return n == 0 ? Reply::text(200, "landed") : Reply::redirect("/hop/" + std::to_string(n - 1));
    });

    const auto unfollowed = fetch(HttpClient::proxy_client(), get(peer.url() + "/hop/1"));
    ASSERT_FALSE(unfollowed.failure);
    EXPECT_EQ(unfollowed.status, 302u);
    EXPECT_EQ(find_header(unfollowed.headers, "location"), "/hop/0");

    // Starting at 10 takes exactly ten redirects to reach "/hop/0", the most this client follows.
    const auto ten = fetch(HttpClient::service_client("1"), get(peer.url() + "/hop/10"));
    ASSERT_FALSE(ten.failure) << ten.failure->message;
    EXPECT_EQ(ten.status, 200u);
    EXPECT_EQ(ten.body.value(), "landed");
    EXPECT_FALSE(find_header(ten.headers, "location")) << "the head is the final answer's";

    const auto eleven = fetch(HttpClient::service_client("1"), get(peer.url() + "/hop/11"));
    ASSERT_TRUE(eleven.failure);
    // One redirect too many is an error; the caller does not get the last 302 as an answer.
    EXPECT_EQ(eleven.failure->kind, HttpErrorKind::no_response);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpokenAlsoAfterARedirect) {
    FakePeer peer(Reply::redirect("file:///etc/passwd"));
    // The first two are refused as given. The third is plain HTTP, and its peer redirects to a
    // file URL, which needs a client that follows redirects to be tried at all.
    for (const auto& url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"), peer.url()}) {
        const auto out = fetch(HttpClient::service_client("1"), get(url));
        ASSERT_TRUE(out.failure) << url;
        EXPECT_EQ(out.failure->kind, HttpErrorKind::no_response) << url;
    }
}

TEST(HttpClient, ConnectTimeOutEndsAHandshakeThatNeverCompletes) {
    BlackHole hole;
    // The request has no time-out of its own, so only the connect limit of 200 ms can end it.
    const auto out = fetch(HttpClient(ClientSettings{.connect_timeout = 200ms}), get(hole.url()));
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->kind, HttpErrorKind::no_response);
    EXPECT_TRUE(out.failure->timed_out) << out.failure->message;
}

// One request time-out, two errors: which one comes depends on whether the head had arrived when
// time ran out.
TEST(HttpClient, RequestTimeOutCoversTheHeadAndTheBody) {
    FakePeer silent(Reply{.never_answer = true});
    const auto before_head = fetch(HttpClient::proxy_client(), Request{.url = silent.url(), .timeout = 200ms});
    ASSERT_TRUE(before_head.failure);
    EXPECT_EQ(before_head.failure->kind, HttpErrorKind::no_response);
    EXPECT_TRUE(before_head.failure->timed_out);

    // The head and 10 of the 100 bytes arrive, so send succeeds and the time-out appears only in
    // the body.
    FakePeer stalled(Reply{.body = std::string(100, 'x'), .stall_after = 10});
    const auto in_body = fetch(HttpClient::proxy_client(), Request{.url = stalled.url(), .timeout = 300ms});
    ASSERT_FALSE(in_body.failure) << in_body.failure->message;
    EXPECT_EQ(in_body.status, 200u);
    ASSERT_FALSE(in_body.body);
    EXPECT_EQ(in_body.body.error().kind, HttpErrorKind::body);
    EXPECT_TRUE(in_body.body.error().timed_out);
}

TEST(HttpClient, MidBodyCloseIsToldApartFromNoResponse) {
    // The head promises 100 bytes and the connection ends after 60, so the missing 40 make this an
    // error rather than a short body.
    FakePeer cut(Reply{.body = std::string(100, 'x'), .close_after = 60});
    const auto cut_short = fetch(HttpClient::proxy_client(), get(cut.url()));
    ASSERT_FALSE(cut_short.failure);
    ASSERT_FALSE(cut_short.body);
    EXPECT_EQ(cut_short.body.error().kind, HttpErrorKind::body);
    EXPECT_FALSE(cut_short.body.error().timed_out);

    // No length is announced here. The cut after 60 bytes falls between pieces of 30, so only the
    // absent last chunk tells that the body is incomplete.
    FakePeer chunked_cut(Reply{.body = std::string(100, 'x'), .framing = Reply::Framing::chunked,
                               .close_after = 60, .piece_size = 30});
    const auto chunked = fetch(HttpClient::proxy_client(), get(chunked_cut.url()));
    ASSERT_FALSE(chunked.failure);
    ASSERT_FALSE(chunked.body);
    EXPECT_EQ(chunked.body.error().kind, HttpErrorKind::body);

    std::string closed_port;
    {
        // The peer lives only in this block; afterwards nothing listens on its port, and a connect
        // is refused at once instead of timing out.
        FakePeer gone;
        closed_port = gone.url();
    }
    const auto refused = fetch(HttpClient::proxy_client(), get(closed_port));
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->kind, HttpErrorKind::no_response);
    EXPECT_FALSE(refused.failure->timed_out);
}

TEST(HttpClient, BodiesArriveWhole) {
    std::string binary;
    // Since 7 and 256 share no factor, the bytes run through all 256 values, zero and line ends
    // included.
    for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
    struct Case {
        const char* name;
        Reply reply;
    };
    // The same bytes under each framing. Chunks of 7000 do not divide 300000, so the last one has
    // 6000 bytes.
    const Case cases[] = {
        {"length", Reply{.body = binary}},
        {"chunked", Reply{.body = binary, .framing = Reply::Framing::chunked, .piece_size = 7000}},
        {"close-delimited", Reply{.body = binary, .framing = Reply::Framing::close}},
        {"pieces", Reply{.body = binary, .piece_size = 50000, .piece_delay = 1ms}},
    };
    for (const auto& c : cases) {
        FakePeer peer(c.reply);
        const auto out = fetch(HttpClient::proxy_client(), get(peer.url()));
        ASSERT_FALSE(out.failure) << c.name;
        ASSERT_TRUE(out.body) << c.name << ": " << out.body.error().message;
        // Compared inside EXPECT_TRUE, so that a mismatch does not print 300000 binary bytes.
        EXPECT_TRUE(out.body.value() == binary) << c.name;
        // A body of known length fills the room reserved for it: grown piece by piece, it would
        // be copied again and hold up to twice its size.
        if (c.reply.framing == Reply::Framing::length) {
            EXPECT_EQ(out.body->capacity(), binary.size()) << c.name;
        }
    }
}

// A body read whole lets the other work of its thread run between its pieces, even when all of
// it has arrived already: on a connection loop, a large body would otherwise hold every other
// connection until it is in.
TEST(HttpClient, ReadingABodyWholeLetsOtherWorkRunBetweenItsPieces) {
    const std::string body(200 * 1024, 'b');  // below the pause, so curl takes all of it at once
    FakePeer peer(Reply{.body = body});
    run_async([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        auto response = co_await HttpClient::proxy_client().send(get(peer.url()));
        EXPECT_TRUE(response);
        // The ASSERT macros use a plain return, which a coroutine does not allow, so the test
        // expects and then leaves by co_return.
        if (!response) co_return;
        asio::steady_timer poll(executor);
        // Waits up to about five seconds for the whole body to be buffered, so that the read below
        // never has to wait for the network.
        for (int i = 0; i < 1000 && response->buffered_bytes() < body.size(); ++i) {
            poll.expires_after(5ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(response->buffered_bytes(), body.size());
        int turns = 0;
        bool read = false;
        // A second coroutine on the same executor that counts how often it gets a turn; posting
        // puts it behind whatever is already queued.
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                while (!read) {
                    ++turns;
                    co_await asio::post(executor, asio::use_awaitable);
                }
            },
            asio::detached);
        co_await asio::post(executor, asio::use_awaitable);  // the other work has started
        const int before = turns;
        auto text = co_await response->read_all(1 << 20);
        // The counting coroutine refers to locals of this one, so it is told to stop here and gets
        // one more turn below before they go out of scope.
        read = true;
        EXPECT_EQ(text.value(), body);
        // The body was already complete, so any turn gained during the read was given up by
        // read_all itself.
        EXPECT_GT(turns, before);
        co_await asio::post(executor, asio::use_awaitable);  // the other work ends
    }());
}

TEST(HttpClient, ReadAllRefusesABodyOverItsLimit) {
    FakePeer peer(Reply{.body = std::string(1000, 'x')});
    const auto out = fetch(HttpClient::proxy_client(), get(peer.url()), 999);
    ASSERT_FALSE(out.failure);
    ASSERT_FALSE(out.body);
    EXPECT_EQ(out.body.error().kind, HttpErrorKind::body);
    // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999.
    EXPECT_EQ(fetch(HttpClient::proxy_client(), get(peer.url()), 1000).body.value().size(), 1000u);
}

// Whatever makes the head too long, the error says so, not what curl would say ("Out of
// memory" for one line beyond its bound, its own text for many lines).
TEST(HttpClient, AnAnswerHeadTooLargeSaysSo) {
    // Completes a head around the given fields, followed by a two-byte body.
    auto head = [](const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\nok"; };
    std::string many_lines;
    // Each line has about 1000 bytes, which is fine alone; only the sum of about 300 KB is too
    // large.
    for (int i = 0; i < 300; ++i) many_lines += "X-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    const std::pair<const char*, std::string> cases[] = {
        {"one long line", head("X-Big: " + std::string(300 * 1024, 'a') + "\r\n")},
        {"many lines", head(many_lines)},
    };
    for (const auto& [name, bytes] : cases) {
        FakePeer peer(Reply::raw_bytes(bytes, Reply::Framing::close));
        const auto out = fetch(HttpClient::proxy_client(), get(peer.url()));
        ASSERT_TRUE(out.failure) << name;
        EXPECT_EQ(out.failure->kind, HttpErrorKind::no_response) << name;
        EXPECT_EQ(out.failure->message, kAnswerHeadTooLarge) << name;
    }
    // A head just within the bound is taken.
    FakePeer within(Reply::raw_bytes(head("X-Big: " + std::string(90 * 1024, 'a') + "\r\n" + many_lines.substr(0, 150 * 1024)),
                                     Reply::Framing::close));
    // 90 KiB and 150 KiB of fields are accepted together. The cut at 150 KiB falls inside a line,
    // so the Content-Length text joins that line's value and the body ends when the connection
    // closes.
    EXPECT_EQ(fetch(HttpClient::proxy_client(), get(within.url())).body.value(), "ok");
}

// A body read whole is refused as soon as its head frames it beyond the limit or in two ways.
TEST(HttpClient, ReadAllRefusesWhatTheHeadFramesBadly) {
    struct Case {
        const char* fields;
        std::string_view says;
    };
    // Differing lengths are refused both as two fields and as one comma-separated field; the last
    // case is a single byte over the limit of 1000.
    const Case cases[] = {
        {"Content-Length: 2\r\nContent-Length: 5\r\n", "differing Content-Length values"},
        {"Content-Length: 5, 2\r\n", "differing Content-Length values"},
        {"Content-Length: 1001\r\n", "response body exceeds 1000 bytes"},
    };
    for (const auto& c : cases) {
        // Nothing of the body comes: the refusal cannot wait for it.
        FakePeer peer(Reply::raw_bytes(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n", Reply::Framing::close));
        const auto out = fetch(HttpClient::proxy_client(), get(peer.url()), 1000);
        // The head itself is accepted and send succeeds; it is reading the body whole that is
        // refused.
        ASSERT_FALSE(out.failure) << c.fields;
        ASSERT_FALSE(out.body) << c.fields;
        EXPECT_EQ(out.body.error().kind, HttpErrorKind::body);
        EXPECT_EQ(out.body.error().message, c.says) << c.fields;
    }
    // Repeating the same length is no conflict, so the body is read as usual.
    FakePeer same(Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(fetch(HttpClient::proxy_client(), get(same.url())).body.value(), "ok");
}

TEST(HttpClient, CompressedBodiesPassUnchanged) {
    // The length is stated because the bytes contain zeros.
    const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21);
    FakePeer peer(Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = gzip_bytes});
    const auto out = fetch(HttpClient::proxy_client(), get(peer.url()));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(find_header(out.headers, "content-encoding"), "gzip");
    // The length still describes the compressed bytes. Unpacking them on the way would make both
    // this header and Content-Encoding wrong for whoever receives them next.
    EXPECT_EQ(find_header(out.headers, "content-length"), "21");
    EXPECT_TRUE(out.body.value() == gzip_bytes);
    EXPECT_FALSE(peer.requests().at(0).header("accept-encoding"));
}

TEST(HttpClient, HeadRequestsEndAfterTheHead) {
    FakePeer peer(Reply{.body = "not sent"});
    const auto out = fetch(HttpClient::proxy_client(), Request{.method = "HEAD", .url = peer.url()});
    ASSERT_FALSE(out.failure);
    // The eight bytes of "not sent" are announced but never follow, so the client must end at the
    // head instead of waiting for them.
    EXPECT_EQ(find_header(out.headers, "content-length"), "8");
    EXPECT_EQ(out.body.value(), "");
}

// The body of a GET, or an empty text on any failure.
asio::awaitable<std::string> body_of(const HttpClient& client, std::string url) {
    // The client is held by reference across the waits, so it has to outlive the coroutine.
    auto response = co_await client.send(get(std::move(url)));
    if (!response) co_return std::string();
    auto body = co_await response->read_all(1 << 20);
    co_return body.value_or(std::string());
}

TEST(HttpClient, TransfersOnOneContextShareItsConnections) {
    constexpr int kTasks = 16;
    constexpr int kRounds = 4;
    Latch first_round(kTasks);  // every task's first request is in flight at once: one connection each
    FakePeer peer([&](const RecordedRequest& r) {
        auto reply = Reply::text(200, r.target);
        // Only the first round ends in "/0" and waits for the latch; later rounds are answered at
        // once.
        if (r.target.ends_with("/0")) reply.wait_for = &first_round;
        return reply;
    });
    const auto client = HttpClient::proxy_client();
    // A plain int is enough because a single thread runs this context.
    int good = 0;
    asio::io_context io;
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
                const std::string target = "/" + std::to_string(i) + "/" + std::to_string(round);
                // Each answer repeats its target, so a body delivered to the wrong task would not
                // be counted.
                if (co_await body_of(client, peer.url() + target) == target) ++good;
            }
        }, asio::detached);
    }
    // Returns as soon as all tasks are done; the 20 seconds only bound a hang.
    io.run_for(20s);
    EXPECT_EQ(good, kTasks * kRounds);
    // 64 requests over 16 connections: the first round opens them, and the other three find them
    // idle.
    EXPECT_EQ(peer.connections(), std::size_t{kTasks}) << "later rounds reuse the first round's connections";
}

TEST(HttpClient, EachContextKeepsItsOwnConnections) {
    Latch both(2);  // the two contexts' first requests overlap
    FakePeer peer([&](const RecordedRequest& r) {
        auto reply = Reply::text(200, "x");
        // Neither first request is answered before the other has arrived, so the two contexts are
        // certain to be active at the same time.
        if (r.target == "/first") reply.wait_for = &both;
        return reply;
    });
    const auto client = HttpClient::proxy_client();
    auto three_requests = [&] {
        return run_async([&]() -> asio::awaitable<int> {
            int good = 0;
            for (const char* target : {"/first", "/second", "/third"}) {
                if (co_await body_of(client, peer.url() + target) == "x") ++good;
            }
            co_return good;
        }());
    };
    auto a = std::async(std::launch::async, three_requests);
    auto b = std::async(std::launch::async, three_requests);
    EXPECT_EQ(a.get() + b.get(), 6);
    // Each context reuses its own connection for its second and third request, and the client
    // object they share does not lead them to share connections.
    EXPECT_EQ(peer.connections(), 2u);
}

TEST(HttpClient, SlowReaderPausesTheTransferSoMemoryStaysBounded) {
    std::string body(8 << 20, '\0');
    // A period of 251 does not line up with buffer sizes that are powers of two, so a lost or
    // repeated block shifts the pattern and is noticed.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    FakePeer peer(Reply{.body = body});
    const auto client = HttpClient::proxy_client();
    run_async([&]() -> asio::awaitable<void> {
        auto response = co_await client.send(get(peer.url()));
        EXPECT_TRUE(response);
        if (!response) co_return;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::size_t received = 0, most_buffered = 0;
        bool intact = true;
        for (;;) {
            // A reader slower than loopback: without back-pressure megabytes would pile up.
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::use_awaitable);
            // Measured after the pause and before taking a chunk, when the buffer is at its
            // fullest.
            most_buffered = std::max(most_buffered, response->buffered_bytes());
            auto chunk = co_await response->next_chunk();
            EXPECT_TRUE(chunk);
            // The outer test is for an error, the inner for the regular end of the body.
            if (!chunk || !*chunk) break;
            // Compares each chunk with the body at the offset reached so far, so order counts as
            // well as content.
            intact = intact && std::string_view(body).substr(received, (*chunk)->size()) == **chunk;
            received += (*chunk)->size();
        }
        EXPECT_EQ(received, body.size());
        EXPECT_TRUE(intact);
        // At most 512 KiB may be waiting, a sixteenth of the 8 MiB body.
        EXPECT_LE(most_buffered, 512u * 1024);
    }());
}

TEST(HttpClient, AContextRunsOutOfWorkOnceItsTransfersEnd) {
    FakePeer peer(Reply{.body = std::string(8 << 20, 'x')});
    const auto client = HttpClient::proxy_client();  // its 5 s connect time-out is one of curl's timers
    asio::io_context io;
    std::size_t received = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto response = co_await client.send(get(peer.url()));
        if (!response) co_return;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (;;) {  // slow enough that curl pauses and resumes, which moves its timers
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::use_awaitable);
            auto chunk = co_await response->next_chunk();
            if (!chunk || !*chunk) break;
            received += (*chunk)->size();
        }
    }, asio::detached);
    // Returns early once nothing is left to do. The connect time-out of 5 s is longer than these 3
    // s, so a timer left behind would keep the context from stopping.
    io.run_for(3s);
    EXPECT_EQ(received, std::size_t{8} << 20);
    EXPECT_TRUE(io.stopped()) << "a timer or socket wait outlived the transfer";
}

TEST(HttpClient, DroppingTheResponseEndsTheTransfer) {
    // 990 bytes stay outstanding, so the transfer cannot end by itself before the response is
    // dropped.
    FakePeer peer(Reply{.body = std::string(1000, 'x'), .stall_after = 10});
    const auto client = HttpClient::proxy_client();
    run_async([&]() -> asio::awaitable<void> {
        auto response = co_await client.send(get(peer.url()));
        EXPECT_TRUE(response);
        auto first = co_await response->next_chunk();
        EXPECT_TRUE(first && *first);
    }());
    // The response went with its coroutine; the peer sees the connection close although the client
    // still exists.
    EXPECT_TRUE(peer.wait_for_closed_connections(1));
}

TEST(HttpClient, CancellingTheAwaitingCoroutineEndsTheTransfer) {
    using namespace asio::experimental::awaitable_operators;
    FakePeer peer(Reply{.never_answer = true});
    const auto client = HttpClient::proxy_client();
    const bool timer_won = run_async([&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        // The operator runs both and cancels the loser, so when the timer fires, the send is
        // cancelled while it waits for a head that never comes.
        auto winner = co_await (client.send(get(peer.url())) || timer.async_wait(asio::use_awaitable));
        // Index 1 is the second operand, the timer.
        co_return winner.index() == 1;
    }());
    EXPECT_TRUE(timer_won);
    EXPECT_TRUE(peer.wait_for_closed_connections(1));
}

TEST(HttpClient, ContextDestroyedWhileWaitingReleasesEverything) {
    FakePeer peer(Reply{.never_answer = true});
    const auto client = HttpClient::proxy_client();
    {
        asio::io_context io;
        asio::co_spawn(io, client.send(get(peer.url())), asio::detached);
        std::thread runner([&] { io.run(); });
        // Once the request has arrived, the coroutine is waiting for an answer, so the stop hits a
        // transfer that is truly under way.
        EXPECT_TRUE(peer.wait_for_requests(1));
        io.stop();
        // The thread must have left run() before the context is destroyed.
        runner.join();
    }  // the suspended coroutine goes with the context; the leak checker sees the rest
    EXPECT_TRUE(peer.wait_for_closed_connections(1));
}

TEST(HttpClient, AResponseOutlivingItsContextReadsAsCutShort) {
    FakePeer peer(Reply{.body = std::string(1000, 'x'), .stall_after = 10});
    const auto client = HttpClient::proxy_client();
    // Declared outside the block, so the response survives the context whose transfer feeds it.
    std::optional<Response> kept;
    {
        asio::io_context io;
        std::promise<void> reading;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto response = co_await client.send(get(peer.url()));
            if (!response) co_return;
            kept = std::move(*response);
            co_await kept->next_chunk();
            // Signals that the head and a first chunk are in, which leaves only the stalled rest
            // to wait for.
            reading.set_value();
            co_await kept->next_chunk();  // the body stalls: still waiting when the context goes
        }, asio::detached);
        std::thread runner([&] { io.run_for(20s); });
        // The result is kept and asserted only after the join: leaving the test with a running
        // thread would end the whole process.
        const bool started = reading.get_future().wait_for(10s) == std::future_status::ready;
        io.stop();
        runner.join();
        ASSERT_TRUE(started);
    }
    EXPECT_TRUE(peer.wait_for_closed_connections(1));
    // Reads from a different context than the one that started the transfer: the call has to
    // return an error at once known to be final, not touch the old context or wait.
    const auto rest = run_async(kept->next_chunk());
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().kind, HttpErrorKind::body);
    // Destroying a response after its context must work as well; doing it here keeps that step
    // inside the test.
    kept.reset();
}

TEST(HttpClient, ServesManyCoroutinesOnManyThreadsAtOnce) {
    constexpr int kRequests = 40;
    // Forty requests share four threads, so a send that blocked its thread while waiting would
    // leave the latch short and nothing would be answered.
    Latch all(kRequests);  // the peer answers only once every request is in flight
    FakePeer peer([&](const RecordedRequest& r) {
        auto reply = Reply::text(200, r.target);
        reply.wait_for = &all;
        return reply;
    });
    asio::thread_pool pool(4);
    const auto client = HttpClient::proxy_client();
    std::atomic<int> good{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < kRequests; ++i) {
        done.push_back(asio::co_spawn(pool, [&, i]() -> asio::awaitable<void> {
            auto response = co_await client.send(get(peer.url() + "/" + std::to_string(i)));
            if (!response) co_return;
            auto body = co_await response->read_all(1024);
            // The path in the answer ties each body to the coroutine that asked for it.
            if (body && *body == "/" + std::to_string(i)) ++good;
        }, asio::use_future));
    }
    for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(good.load(), kRequests);
}

TEST(HttpClient, LargeBodiesBothWaysOnAContextRunByManyThreads) {
    std::string payload(3 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 % 241);
    // Returns the request body, so one comparison checks the upload and the download together.
    FakePeer echo([](const RecordedRequest& r) { return Reply{.body = r.body}; });
    const auto client = HttpClient::proxy_client();
    constexpr int kTasks = 8;
    std::atomic<int> intact{0};
    std::atomic<std::size_t> most_buffered{0};
    asio::io_context io;
    for (int i = 0; i < kTasks; ++i) {
        // The four tasks with even numbers read slowly and the other four at full speed, which
        // mixes paused and flowing transfers on one context.
        asio::co_spawn(io, [&, slow = i % 2 == 0]() -> asio::awaitable<void> {
            Request request{.method = "POST", .url = echo.url(), .body = payload};
            auto response = co_await client.send(std::move(request));
            if (!response) co_return;
            asio::steady_timer pause(co_await asio::this_coro::executor);
            std::string received;
            for (;;) {
                if (slow) {  // a reader behind the network: curl pauses and resumes on other threads
                    pause.expires_after(1ms);
                    co_await pause.async_wait(asio::use_awaitable);
                    most_buffered = std::max(most_buffered.load(), response->buffered_bytes());
                }
                auto chunk = co_await response->next_chunk();
                // An error leaves the loop just as the end does; the comparison below then fails
                // on the incomplete text.
                if (!chunk || !*chunk) break;
                received += **chunk;
            }
            if (received == payload) ++intact;
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    // Four threads run one context, so a coroutine may continue on a different thread after each
    // wait.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(30s); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(intact.load(), kTasks);
    EXPECT_LE(most_buffered.load(), 512u * 1024);
}

TEST(HttpClient, TlsTrustsOnlyTheGivenRoots) {
    FakePeer peer = FakePeer::https(Reply::text(200, "secure"));
    const auto untrusted = fetch(HttpClient::proxy_client(), get(peer.url() + "/x"));
    ASSERT_TRUE(untrusted.failure) << "a certificate outside the built-in roots is refused";
    EXPECT_EQ(untrusted.failure->kind, HttpErrorKind::no_response);
    // The certificate is rejected during the handshake, before the request and its headers are
    // sent.
    EXPECT_TRUE(peer.requests().empty());

    // The peer's own certificate is given as the root, which is all that changes between the
    // refused and the accepted request.
    const HttpClient trusting(ClientSettings{.ca_bundle_pem = peer.certificate_pem()});
    const auto trusted = fetch(trusting, get(peer.url() + "/x"));
    ASSERT_FALSE(trusted.failure) << trusted.failure->message;
    EXPECT_EQ(trusted.body.value(), "secure");

    // A plain-HTTP start that redirects to https still verifies against the client's roots.
    FakePeer plain(Reply::redirect(peer.url() + "/after"));
    const HttpClient following(ClientSettings{.max_redirects = 3, .ca_bundle_pem = peer.certificate_pem()});
    const auto redirected = fetch(following, get(plain.url()));
    ASSERT_FALSE(redirected.failure) << redirected.failure->message;
    EXPECT_EQ(redirected.body.value(), "secure");
    // The same redirect without the given root fails: the first hop is plain HTTP, so the failure
    // comes from the https one.
    EXPECT_TRUE(fetch(HttpClient(ClientSettings{.max_redirects = 3}), get(plain.url())).failure);
}

// One set of environment variables and the route it should produce. A row that leaves out the last
// two fields asks for an http URL and expects the proxy.
struct ProxyCase {
    const char* name;
    std::map<std::string, std::string, std::less<>> environment;  // "{proxy}": the fake proxy's URL
    bool https = false;       // ask for an https URL (goes through CONNECT)
    bool through_proxy = true;
};

TEST(HttpClient, ProxyVariablesAreHonoured) {
    // Either case of a name counts, though curl itself reads http_proxy in lower case only. The
    // scheme-specific names apply to their own scheme, NO_PROXY overrides them, and a blank
    // lower-case value falls through to the upper-case one.
    const ProxyCase cases[] = {
        {"upper HTTP_PROXY", {{"HTTP_PROXY", "{proxy}"}}},
        {"lower http_proxy", {{"http_proxy", "{proxy}"}}},
        {"ALL_PROXY", {{"ALL_PROXY", "{proxy}"}}},
        {"all_proxy", {{"all_proxy", "{proxy}"}}},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "{proxy}"}}, true},
        {"https_proxy for https", {{"https_proxy", "{proxy}"}}, true},
        {"HTTPS_PROXY not for http", {{"HTTPS_PROXY", "{proxy}"}}, false, false},
        {"HTTP_PROXY not for https", {{"HTTP_PROXY", "{proxy}"}}, true, false},
        {"NO_PROXY names the host", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "other.test,localhost"}}, false, false},
        {"no_proxy names the host", {{"http_proxy", "{proxy}"}, {"no_proxy", "localhost"}}, false, false},
        {"NO_PROXY star", {{"ALL_PROXY", "{proxy}"}, {"NO_PROXY", "*"}}, false, false},
        {"NO_PROXY elsewhere", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "elsewhere.test"}}},
        {"blank value is unset", {{"http_proxy", " "}, {"HTTP_PROXY", "{proxy}"}}},
        {"nothing set", {}, false, false},
    };
    for (const auto& c : cases) {
        FakePeer proxy(Reply::text(200, "from the proxy"));  // answers proxied requests itself
        FakePeer origin = c.https ? FakePeer::https() : FakePeer(Reply::text(200, "from the origin"));
        auto env = c.environment;
        // Only a value that is exactly the placeholder is replaced; host lists, the star and the
        // blank stay as written.
        for (auto& [name, value] : env) value = value == "{proxy}" ? proxy.url() : value;
        // The variables come from this map, so a proxy set on the machine running the tests plays
        // no part.
        const HttpClient client(ClientSettings{.connect_timeout = 2s, .environment = testing::fake_env(env)});
        // The host is written as localhost because the NO_PROXY rows name it; they match although
        // the URL also has a port.
        const std::string authority = "localhost:" + std::to_string(origin.port());
        const std::string url = (c.https ? "https://" : "http://") + authority + "/r?x=1";
        const auto out = fetch(client, Request{.url = url, .timeout = 5s});
        const auto seen = proxy.requests();
        if (!c.through_proxy) {
            EXPECT_TRUE(seen.empty()) << c.name;
            if (!c.https) {
                EXPECT_EQ(out.body.value_or(""), "from the origin") << c.name;
            } else {
                // The direct route shows itself by a failure here, since this client was given no
                // root for the origin.
                EXPECT_TRUE(out.failure) << c.name << ": reached directly, the origin's certificate is not trusted";
            }
            continue;
        }
        // Exactly one request at the proxy and none at the origin: the answer can only have come
        // through the proxy.
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_TRUE(origin.requests().empty()) << c.name;
        if (c.https) {
            // For https the proxy is asked for a tunnel to host and port and never sees the path.
            // This one opens no real tunnel, so the outcome of the fetch is not checked.
            EXPECT_EQ(seen[0].method, "CONNECT") << c.name;
            EXPECT_EQ(seen[0].target, authority) << c.name;
        } else {
            // For plain http the request line carries the whole URL instead of the path alone, as
            // HTTP requires towards a proxy.
            EXPECT_EQ(seen[0].target, url) << c.name;
            EXPECT_EQ(out.body.value_or(""), "from the proxy") << c.name;
        }
    }
}

}  // namespace
}  // namespace ternivaldo::net
