// The server under the gateway, driven through real sockets: routing, refusals, CORS, Host
// and cross-site checks, HEAD, keep-alive, connection loops, the idle, body and whole-request
// time-outs, fields too long to keep or too many, transfer codings, the one length an upstream
// gets, validators dated in the future, throwing handlers and the graceful stop.
#include "core/common/text.hpp"
#include "core/gateway/connection_loops.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/json_body.hpp"
#include "core/gateway/static_files.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/support/thread_sched.hpp"

#include "tests/support/fake_env.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <semaphore>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ternivaldo::gateway {
namespace {

using testing::HeaderList;
using testing::TestGateway;
namespace asio = boost::asio;

// One counter for the whole process, so a test reads it first and checks the difference, never an
// absolute count. It is atomic because handlers add to it on the gateway's threads while the test
// thread reads it.
std::atomic<int> g_echo_calls{0};

// The answer is the method, a blank and the body, so a request without a body gives "GET " with
// the blank at its end. The method is the one the client sent: HEAD shows up as "HEAD ", not as
// "GET ".
asio::awaitable<Response> echo(GatewayState&, Request req) {
    ++g_echo_calls;
    co_return plain_response(http::status::ok, std::string(req.method_string()) + " " + req.body());
}

struct Need {
    std::string name;
};
const common::RecordSpec<Need> kNeed{common::field("name", &Need::name)};

asio::awaitable<Response> needs_name(GatewayState&, Request req) {
    auto body = read_json_body(req, kNeed);
    // The error side is already a finished Response, so the reader picks the status and this
    // handler passes it on untouched. `body->name` may be read only after this check.
    if (!body) co_return std::move(body.error());
    co_return plain_response(http::status::ok, body->name);
}

// The two gates of slow(). A test waits on the first to know that the request is inside the
// handler, then releases the second exactly once. A permit left over would let the next slow
// request run straight through, and the tests that need a held one would prove nothing.
std::binary_semaphore g_slow_entered{0};
std::binary_semaphore g_slow_release{0};

// Blocks its worker until the test lets it go: a request that is surely in flight.
asio::awaitable<Response> slow(GatewayState&, Request) {
    g_slow_entered.release();
    // The ten seconds keep a test that fails before its release from holding this thread for good.
    // The result is ignored, so the answer is "finished" either way.
    g_slow_release.try_acquire_for(std::chrono::seconds(10));
    co_return plain_response(http::status::ok, "finished");
}

// A thread id can only be streamed, not converted, and its text form is what lets an id from a
// response body be compared with one taken inside this process.
std::string thread_name(std::thread::id id) {
    std::ostringstream out;
    out << id;
    return out.str();
}

// Names the thread that served the request.
asio::awaitable<Response> which_thread(GatewayState&, Request) {
    co_return plain_response(http::status::ok, thread_name(std::this_thread::get_id()));
}

// Reads the body (if any) and names what it saw; "/take" takes the socket over instead.
asio::awaitable<void> test_fallback(GatewayState&, FallbackExchange& ex) {
    if (ex.request().target() == "/take") {
        // From here on the handler owns the socket: it has to write every byte itself and close
        // the stream, as nothing is sent through the exchange any more.
        auto stream = ex.take_stream();
        const std::string_view bytes = "taken over";
        // With as_tuple a failed write comes back as a value instead of an exception, so the close
        // below is reached even when the client has gone.
        co_await boost::asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        stream.close();
        co_return;
    }
    // The 1024 bytes are this fallback's own limit, apart from the one the JSON routes have.
    // FallbackHook sends 2000 bytes to run into it.
    auto body = co_await ex.read_body(1024);
    if (!body) co_return co_await ex.send(plain_response(http::status::payload_too_large, body.error().message()));
    co_await ex.send(plain_response(http::status::not_found, "fallback " + std::string(ex.request().method_string()) +
                                                                 " " + std::string(ex.request().target()) + " " + *body));
}

// Two rows share "/t/both" to show that one path can serve several methods and that their Allow
// lists are merged. The null handler of "/t/later" marks a row that is listed but not served, so
// its requests go to the fallback. The array is static because the options only hold a span over
// it.
constexpr RouteRow kTestRoutes[] = {
    {"/t/get", Method::get, BodyRule::none, &echo},
    {"/t/post", Method::post, BodyRule::json, &needs_name},
    {"/t/both", Method::get, BodyRule::none, &echo},
    {"/t/both", Method::post, BodyRule::none, &echo},
    {"/t/optional", Method::post, BodyRule::optional_json, &echo},
    {"/t/later", Method::get, BodyRule::none, nullptr},
    {"/t/slow", Method::get, BodyRule::none, &slow},
    {"/t/thread", Method::get, BodyRule::none, &which_thread},
};

StartOptions test_routes() {
    StartOptions options;
    options.routes = std::span<const RouteRow>(kTestRoutes);
    options.fallback = &test_fallback;
    return options;
}

// The test routes with connections on `loops` (none: the shared io_context), one connection
// a loop before the next gets one: the tests hold a loop with a handler that blocks it.
StartOptions on_loops(const ConnectionLoops* loops, std::chrono::milliseconds idle = std::chrono::seconds(120)) {
    StartOptions options = test_routes();
    if (loops) {
        options.connection_loops = loops->contexts();
        options.accept_loop = &loops->accept_context();
        options.connections_per_loop = 1;
    }
    options.idle_timeout = idle;
    return options;
}

// The names of the loops' threads, in the loops' order.
std::vector<std::string> loop_thread_names(const ConnectionLoops& loops) {
    std::vector<std::string> names;
    for (auto& io : loops.contexts()) {
        auto name = asio::post(io.get(), asio::use_future([] { return thread_name(std::this_thread::get_id()); }));
        names.push_back(name.get());
    }
    return names;
}

std::set<std::string> loop_threads(const ConnectionLoops& loops) {
    const auto names = loop_thread_names(loops);
    return {names.begin(), names.end()};
}

// HTTP/1.1 without a Connection header means keep-alive, so either request can be sent again and
// again on one connection.
constexpr std::string_view kThreadRequest = "GET /t/thread HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr std::string_view kSlowRequest = "GET /t/slow HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST(Server, MethodsAndAllowHeader) {
    TestGateway gw({}, test_routes());
    struct Case {
        std::string_view method, target;
        unsigned status;
        std::string_view allow;
    };
    // A GET row also allows HEAD, and the two rows of "/t/both" give one list, "GET, HEAD, POST".
    // The query is cut off before the path is matched, so "/t/get?x=1" is still served. An empty
    // `allow` stands for a missing header.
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
        // The blank at the end is the one test_fallback puts before the body, which is empty here.
        EXPECT_EQ(res.body, "fallback GET " + std::string(target) + " ") << target;
    }
    // A row without a handler does not claim its path for other methods either: DELETE reaches the
    // fallback and is not refused with 405, as it would be on "/t/get".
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
    // The argument is passed for answers to HEAD, whose Content-Length announces bytes that never
    // follow. Without it the reader would take the next response for the missing body.
    auto head = conn.read_response(true);
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.body, "");
    auto get = conn.read_response();
    EXPECT_EQ(get.body, "fallback GET /page ");
    // test_fallback sets no CORS header itself, so this one was added by the server on the way
    // out.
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
    // "/t/get/" differs from a served route only by its last slash. It still counts as unknown,
    // since paths must match exactly.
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
    // One more call shows that HEAD really ran the handler; the length above was not made up
    // without it.
    EXPECT_EQ(g_echo_calls, before + 1);
    // The connection stays usable: no stray body bytes were sent after the head.
    auto conn = gw.connect();
    conn.send("HEAD /t/get HTTP/1.1\r\nHost: localhost\r\n\r\nGET /t/get HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(conn.read_response(true).status, 200);
    auto next = conn.read_response();
    EXPECT_EQ(next.body, "GET ");
}

TEST(Server, PreflightIsAnsweredByTheCorsLayer) {
    TestGateway gw({}, test_routes());
    const int before = g_echo_calls;
    // The targets are a GET route, a POST route, an unknown path and a row without a handler. All
    // get the same answer, so a preflight is settled before routing: even "/t/get" says 200 when
    // asked about POST, and echo is never called.
    for (std::string_view target : {"/t/get", "/t/post", "/anything/else", "/t/later"}) {
        auto res = gw.request("OPTIONS", target, {},
                              {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(res.status, 200) << target;
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "http://localhost:3000");
        EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "*");
        EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "*");
        // The answer depends on these three request headers, so a cache between client and server
        // has to keep the variants apart.
        EXPECT_EQ(res.header("Vary"), "origin, access-control-request-method, access-control-request-headers");
        EXPECT_FALSE(res.header("Access-Control-Allow-Credentials"));
        EXPECT_FALSE(res.header("Access-Control-Max-Age"));
    }
    EXPECT_EQ(g_echo_calls, before);
}

TEST(Server, RefusedOriginIsServedWithoutCorsHeaders) {
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", ""}}, test_routes());  // the fallback's 503
    // A read from a foreign origin is still served. What protects the answer is the absent header,
    // without which a browser does not let the page's script see it.
    auto refused = gw.get("/t/get", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(refused.status, 200);
    EXPECT_FALSE(refused.header("Access-Control-Allow-Origin"));
    // Vary is sent even when the origin is refused; otherwise a cache could hand this answer,
    // without its CORS header, to an origin that is allowed.
    EXPECT_TRUE(refused.header("Vary"));
    auto allowed = gw.get("/t/get", {{"Origin", "ternivaldo://localhost"}});
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "ternivaldo://localhost");
    auto fallback = gw.get("/page", {{"Origin", "http://127.0.0.1:5173"}});
    EXPECT_EQ(fallback.status, 404);
    EXPECT_EQ(fallback.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

TEST(Server, JsonBodyRule) {
    TestGateway gw({}, test_routes());
    struct Case {
        std::string_view content_type;
        std::string body;
        unsigned status;
    };
    // In the order of the rows: the media type ignores case and parameters, and a "+json" suffix
    // counts only with a name before it. An array fills the record by position. Text that is no
    // JSON is 400, while JSON of the wrong shape, a repeated field included, is 422. Unknown
    // fields are skipped, but their nesting still counts: 120 levels pass and 200 do not. The size
    // limit is 2 MiB inclusive: the 12 bytes of the object and 2,097,140 blanks make exactly
    // 2,097,152.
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
        EXPECT_EQ(res.status, c.status) << c.content_type << " " << c.body.substr(0, 40) << " -> " << res.body;
    }
    // The optional body: no Content-Type at all is the empty request; another type is refused.
    EXPECT_EQ(gw.post("/t/optional", "", "").status, 200);
    EXPECT_EQ(gw.post("/t/optional", "x", "text/plain").status, 415);
    EXPECT_EQ(gw.post("/t/optional", "{}", "application/json").status, 200);
}

TEST(Server, ChunkedBodyOverTheLimitIsRefused) {
    TestGateway gw({}, test_routes());
    const std::string chunk(1024 * 1024, ' ');
    std::string text = "POST /t/post HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    // Hex 100000 is 1,048,576, the size of `chunk`, so the body comes to 3 MiB against a limit of
    // 2 MiB. A chunked request announces no total, so the limit can only be applied while the
    // chunks arrive.
    for (int i = 0; i < 3; ++i) text += "100000\r\n" + chunk + "\r\n";
    text += "0\r\n\r\n";
    auto conn = gw.connect();
    conn.send(text);
    auto res = conn.read_response();
    EXPECT_EQ(res.status, 413);
    // The rest of the body may still be on its way, so the connection cannot be used for another
    // request.
    EXPECT_TRUE(conn.closed_by_peer());
}

TEST(Server, ExpectContinueIsAnswered) {
    TestGateway gw({}, test_routes());
    auto conn = gw.connect();
    // Only the head is sent here. The 12 bytes it announces follow once the interim 100 has been
    // read, so a server that waited for the body without sending it would hang this test.
    conn.send("POST /t/post HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Content-Length: 12\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(conn.read_response().status, 100);
    conn.send(R"({"name":"z"})");
    auto res = conn.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "z");
    // Refused up front: no 100, and the unsent body is never waited for.
    auto refused = gw.connect();
    refused.send("POST /t/post HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                 "Content-Length: 12\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(refused.read_response().status, 415);
    EXPECT_TRUE(refused.closed_by_peer());
}

TEST(Server, KeepAliveAndUnreadBodies) {
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", ""}}, test_routes());  // the fallback's 503
    auto conn = gw.connect();
    // Pipelined requests on one connection, each answered in order.
    conn.send("GET /t/get HTTP/1.1\r\nHost: localhost\r\n\r\n"
              "POST /t/both HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
              "GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(conn.read_response().body, "GET ");
    // BodyRule::none asks for no Content-Type, yet the body is still read and given to the
    // handler. Had it been left in the stream, "abc" would have spoiled the request after it.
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

TEST(Server, LargeHeadersAreAccepted) {
    TestGateway gw({}, test_routes());
    // 60 KiB is well over Beast's default header limit of 8 KiB, so the gateway must set a higher
    // one. The 300 KiB below are past that one too, and are answered with 431 instead of a bare
    // disconnect.
    auto res = gw.get("/t/get", {{"Cookie", std::string(60 * 1024, 'c')}});
    EXPECT_EQ(res.status, 200);
    auto huge = gw.connect();
    huge.send("GET /t/get HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(300 * 1024, 'x') + "\r\n\r\n");
    EXPECT_EQ(huge.read_response().status, 431);
}

TEST(Server, MalformedRequestGets400AndClose) {
    TestGateway gw({}, test_routes());
    const std::string out = gw.raw("GARBAGE\r\n\r\n");
    // Even without a request line that can be parsed, the client gets a proper HTTP answer and not
    // just a closed socket.
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
}

TEST(Server, HostCheckOnLoopback) {
    TestGateway gw({}, test_routes());
    const std::string port = std::to_string(gw.port());
    auto evil = gw.get("/t/get", {{"Host", "evil.example"}});
    EXPECT_EQ(evil.status, 403);
    EXPECT_EQ(evil.body, R"({"error":"HOST_NOT_ALLOWED"})");
    // Unknown paths are checked as well, so the fallback never sees a foreign Host, and the right
    // port does not make up for the wrong name.
    EXPECT_EQ(gw.get("/page", {{"Host", "evil.example:" + port}}).status, 403);
    // The Host check comes before the answer to OPTIONS, which would otherwise be given for any
    // path.
    EXPECT_EQ(gw.request("OPTIONS", "/t/get", {}, {{"Host", "rebind.example"}}).status, 403);
    // Each loopback name passes, with or without the port, and the IPv6 address in its brackets.
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "localhost", "[::1]:" + port})
        EXPECT_EQ(gw.get("/t/get", {{"Host", host}}).status, 200) << host;
    // HTTP/1.0 without any Host header is not one of the loopback names either.
    EXPECT_TRUE(gw.raw("GET /t/get HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 403"));
}

TEST(Server, NoHostCheckWhenBoundElsewhere) {
    TestGateway gw(testing::EnvMap{{"TERNIVALDO_CORE_HOST", "0.0.0.0"}}, test_routes());
    EXPECT_EQ(gw.get("/t/get", {{"Host", "desktop.lan"}}).status, 200);
    // The wildcard is an address to listen on, not one to connect to, so url() gives the loopback
    // address in its place.
    EXPECT_EQ(gw.url(), "http://127.0.0.1:" + std::to_string(gw.port()));
}

TEST(Server, CrossSiteWritesAreRefused) {
    TestGateway gw({{"TERNIVALDO_WEB_UPSTREAM", ""}}, test_routes());  // the fallback's 503
    const int before = g_echo_calls;
    auto evil = gw.request("POST", "/t/both", "x", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(evil.status, 403);
    EXPECT_EQ(evil.body, R"({"error":"ORIGIN_NOT_ALLOWED"})");
    // Browsers send the origin "null" for pages without a real one, such as sandboxed frames, and
    // it is refused like a foreign site. "/t/both" has no DELETE row, so 403 instead of 405 also
    // shows that the origin is checked before the method.
    EXPECT_EQ(gw.request("DELETE", "/t/both", {}, {{"Origin", "null"}}).status, 403);
    EXPECT_EQ(g_echo_calls, before);
    // Reads from any origin, writes from allowed origins or without Origin, are served.
    EXPECT_EQ(gw.get("/t/both", {{"Origin", "https://evil.example"}}).status, 200);
    EXPECT_EQ(gw.request("POST", "/t/both", "x", {{"Origin", "http://localhost:3000"}}).status, 200);
    EXPECT_EQ(gw.request("POST", "/t/both", "x").status, 200);
    // Three calls for the three requests above, one GET and two POSTs. The refused ones never
    // reached the handler.
    EXPECT_EQ(g_echo_calls, before + 3);
    // The fallback's traffic is not the gateway's own route.
    EXPECT_EQ(gw.request("POST", "/upload", "x", {{"Origin", "https://evil.example"}}).body, "fallback POST /upload x");
}

TEST(Server, ShutdownClosesIdleConnectionsAtOnce) {
    TestGateway gw({}, test_routes());
    auto idle = gw.connect();
    idle.send("GET /t/get HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(idle.read_response().status, 200);
    // Well inside the idle time-out: only the stop can end this connection.
    EXPECT_TRUE(gw.shutdown(std::chrono::seconds(5)));
    // Checked after shutdown() has returned true, so the stop did not merely end in time but also
    // closed a connection that was waiting for its next request.
    EXPECT_TRUE(idle.closed_by_peer());
}

TEST(Server, ShutdownIsBoundedByTheCaller) {
    TestGateway gw({}, test_routes());
    auto busy = gw.connect();
    busy.send("GET /t/slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(g_slow_entered.try_acquire_for(std::chrono::seconds(10)));
    // The held request cannot end within 50 ms, so the call gives up and returns false. The
    // release has to come after it, or the stop could finish in time and return true.
    EXPECT_FALSE(gw.handle().shutdown(std::chrono::milliseconds(50)));
    g_slow_release.release();
    // Running out of time ends only the caller's wait. The request is not cut off and its answer
    // still arrives.
    EXPECT_EQ(busy.read_response().body, "finished");
}

TEST(Server, DroppedHandleStopsTheServer) {
    // This test has no TestGateway: it owns the io_context, and no handler runs until run_for()
    // below. That lets it drop the handle first and then watch the server wind down.
    asio::io_context io;
    StartOptions options = test_routes();
    options.env = testing::fake_env({});
    CoreConfig config = CoreConfig::defaults();
    auto handle = start_gateway(config, io, options);
    ASSERT_TRUE(handle) << handle.error();
    const auto port = handle->local_addr().port();
    { auto dropped = std::move(*handle); }
    io.run_for(std::chrono::seconds(5));  // returns once the server has ended
    // run_for() returns either when the time is up or when no work is left, and stopped() is true
    // only in the second case. So this proves that the dropped handle left no accept or timer
    // pending.
    EXPECT_TRUE(io.stopped());
    // The port is free again.
    config.port = port;
    // A listener still open on this port would make the second start fail. The io_context is not
    // run again, so the result comes from start_gateway itself.
    auto again = start_gateway(config, io, options);
    ASSERT_TRUE(again) << again.error();
}

// The test routes on `loops`, which new connections fill two at a time.
StartOptions two_a_loop(const ConnectionLoops& loops) {
    StartOptions options = on_loops(&loops);
    options.connections_per_loop = 2;
    return options;
}

// Opens `count` connections to `gw` and sends one request on each, in turn; the threads that
// served them, in order. The connections stay open in `open`.
std::vector<std::string> served_on_new_connections(TestGateway& gw, int count, std::vector<testing::TestConnection>& open) {
    std::vector<std::string> served_on;
    for (int i = 0; i < count; ++i) {
        open.push_back(gw.connect());
        open.back().send(kThreadRequest);
        served_on.push_back(open.back().read_response().body);
    }
    return served_on;
}

TEST(Server, ConnectionsFillTheLoopsInTurnAndStayOnTheirs) {
    ConnectionLoops loops(3);
    const auto names = loop_thread_names(loops);
    TestGateway gw({}, two_a_loop(loops));
    std::vector<testing::TestConnection> conns;
    const auto served_on = served_on_new_connections(gw, 7, conns);
    EXPECT_EQ(served_on, (std::vector{names[0], names[0], names[1], names[1], names[2], names[2], names[0]}))
        << "two on each loop in turn, then the fewest";
    for (std::size_t i = 0; i < conns.size(); ++i) {
        conns[i].send(kThreadRequest);
        EXPECT_EQ(conns[i].read_response().body, served_on[i]) << "a connection stays on its loop";
    }
}

// A loop's room comes back when one of its connections ends.
TEST(Server, AClosedConnectionLeavesRoomOnItsLoop) {
    ConnectionLoops loops(2);
    const auto names = loop_thread_names(loops);
    TestGateway gw({}, two_a_loop(loops));
    constexpr std::string_view kLastRequest = "GET /t/thread HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
        auto conn = gw.connect();
        conn.send(kLastRequest);
        EXPECT_EQ(conn.read_response().body, names[0]);
        EXPECT_TRUE(conn.closed_by_peer());
    }
    // The connections end on the first loop's thread in the handler that closed them: anything
    // posted there after it runs once they have.
    asio::post(loops.contexts()[0].get(), asio::use_future([] {})).get();
    std::vector<testing::TestConnection> open;
    EXPECT_EQ(served_on_new_connections(gw, 3, open), (std::vector{names[0], names[0], names[1]}));
}

// What the loops' threads say of their slices (none where the kernel has none).
TEST(Server, LoopsAndTheAcceptLoopRunOnShortSlices) {
    ConnectionLoops loops(2);
    std::vector<std::reference_wrapper<asio::io_context>> all = loops.contexts();
    all.emplace_back(loops.accept_context());
    for (auto& io : all) {
        auto slice = asio::post(io.get(), asio::use_future([] { return testing::own_slice_ns(); })).get();
        if (!slice) GTEST_SKIP() << testing::kNoSlices;
        EXPECT_EQ(*slice, 100'000);
    }
}

TEST(Server, ShutdownLetsARequestInFlightFinish) {
    for (const bool with_loops : {false, true}) {
        SCOPED_TRACE(with_loops ? "on loops" : "on the shared io_context");
        // Built in both rounds but handed to the gateway only in the second, so the two rounds
        // differ in nothing but where the connections run.
        ConnectionLoops loops(3);
        TestGateway gw({}, on_loops(with_loops ? &loops : nullptr));
        const auto port = gw.port();
        auto busy = gw.connect();  // blocks its thread (on loops: the first loop)
        busy.send(kSlowRequest);
        ASSERT_TRUE(g_slow_entered.try_acquire_for(std::chrono::seconds(10)));
        std::vector<testing::TestConnection> idle;
        // On loops, these two connections take the second and third loop. A third one would come
        // round to the first, which the slow request blocks, and would get no answer.
        for (int i = 0; i < 2; ++i) {
            idle.push_back(gw.connect());
            idle.back().send(kThreadRequest);
            EXPECT_EQ(idle.back().read_response().status, 200);
        }

        // shutdown() blocks until the server has ended, which needs the release further down, so
        // it must wait on a thread of its own.
        auto stopped = std::async(std::launch::async, [&] { return gw.handle().shutdown(std::chrono::seconds(10)); });
        // The idle ones close while the slow request is still held.
        for (auto& conn : idle) EXPECT_TRUE(conn.closed_by_peer());
        // Checked after the idle connections were seen to close, so the stop has surely begun, and
        // the zero wait shows that it is still held up by the slow request.
        EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        g_slow_release.release();
        auto res = busy.read_response();
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "finished");
        // The request did not ask for this. The stop began before the answer was written, so the
        // server announces that the connection ends with it.
        EXPECT_EQ(res.header("Connection"), "close");
        EXPECT_TRUE(stopped.get());
        EXPECT_TRUE(busy.closed_by_peer());
        // The stop also closes the listener, so new clients are turned away and not left waiting.
        EXPECT_FALSE(testing::loopback_port_accepts(port));
    }
}

// Without loops the connections share the gateway's io_context; the time-out holds for both.
TEST(Server, IdleConnectionsCloseWhileBusyOnesStay) {
    for (const bool with_loops : {false, true}) {
        SCOPED_TRACE(with_loops ? "on loops" : "on the shared io_context");
        ConnectionLoops loops(2);
        // 300 ms is short enough to wait for, and long enough for the requests sent one right
        // after another on the same connection.
        TestGateway gw({}, on_loops(with_loops ? &loops : nullptr, std::chrono::milliseconds(300)));
        // The held request blocks its thread; the idle connection is on the other one.
        auto busy = gw.connect();
        busy.send(kSlowRequest);
        ASSERT_TRUE(g_slow_entered.try_acquire_for(std::chrono::seconds(10)));
        auto idle = gw.connect();
        idle.send(kThreadRequest);
        EXPECT_EQ(idle.read_response().status, 200);

        // The slow request was already running when this connection opened, so by the time this
        // one has been idle for 300 ms, the other has been busy for longer than that.
        EXPECT_TRUE(idle.closed_by_peer());
        // Busy for longer than the time-out, and still open afterwards.
        g_slow_release.release();
        auto res = busy.read_response();
        EXPECT_EQ(res.body, "finished");
        // The idle time does not run while a request is being handled, so the late answer keeps
        // the connection open and the next request on it is served.
        EXPECT_NE(res.header("Connection"), "close");
        busy.send(kThreadRequest);
        EXPECT_EQ(busy.read_response().status, 200);
        // The clock starts again after each answer, so the connection that was busy is closed in
        // its turn.
        EXPECT_TRUE(busy.closed_by_peer()) << "idle after its last answer";
    }
}

// Beast keeps field lengths in 16 bits and used to throw from inside the read, ending the
// process. Each road that parses fields refuses one that is too long; the gateway goes on.
TEST(Server, FieldsTooLongToKeepAreRefusedOnEveryRoad) {
    testing::FakePeer api;
    // No test routes here: the requests go to the gateway's own routes, its proxy and its
    // WebSocket path.
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}});
    const std::string too_long(100'000, 'x');
    // Ends right after the last chunk's "0" line, without the empty line that would end the
    // message. What a case appends is therefore a trailer field, and the case must add the closing
    // empty line itself. The body is the two bytes "{}".
    const std::string chunked = "Host: localhost\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
    // A complete handshake, so that the long field is the only reason left to refuse the upgrade.
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string_view road;
        std::string request;
    };
    // The first two rows stay near the 16-bit limit of 65,535. The 65,534 bytes of the name would
    // fit by themselves, but the colon and the blank bring them to 65,536. The trailers come after
    // a good head and a whole body, so they are met by a later read than the head.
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
        // A request on its own after each case shows that the process is still alive and still
        // serving, not just that one answer went out.
        EXPECT_EQ(gw.get("/_core/health").status, 200) << "after " << c.road;
    }
    // Covers the proxied trailer, where head and body were already fine: nothing may be passed on
    // before the trailer has been read too.
    EXPECT_TRUE(api.requests().empty()) << "a refused request reached the upstream";

    // The longest field Beast can keep is served.
    auto edge = gw.connect();
    // Two requests in one write, one with a header and one with a trailer of exactly kFieldLimit
    // bytes. The second is answered only if the first left the connection open.
    edge.send("GET /_core/health HTTP/1.1\r\nHost: localhost\r\nX-Edge: " + std::string(kFieldLimit, 'e') +
              "\r\n\r\nPOST /api/search HTTP/1.1\r\n" + chunked + "X-T: " + std::string(kFieldLimit, 't') + "\r\n\r\n");
    EXPECT_EQ(edge.read_response().status, 200);
    EXPECT_EQ(edge.read_response().status, 200);
    ASSERT_TRUE(api.wait_for_requests(1));
    // The upstream's body is the plain "{}": neither the chunk sizes nor the trailer has slipped
    // into it.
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

// A date later than the server's clock is no validator: the page is served whole.
TEST(Server, IfModifiedSinceInTheFutureIsIgnored) {
    testing::TempDir site;
    site.write("index.html", "<!doctype html>");
    TestGateway gw({{"TERNIVALDO_STATIC_WEB_DIR", site.path().string()}, {"TERNIVALDO_WEB_UPSTREAM", ""}});
    const auto first = gw.get("/index.html");
    ASSERT_EQ(first.status, 200);
    const auto modified = first.header("Last-Modified").value_or("");
    EXPECT_EQ(gw.get("/index.html", {{"If-Modified-Since", modified}}).status, 304);
    const auto tomorrow = http_date(std::chrono::system_clock::now() + std::chrono::hours(24));
    const auto later = gw.get("/index.html", {{"If-Modified-Since", tomorrow}});
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.body, "<!doctype html>");
}

TEST(Server, AHandlerThatThrowsOnALoopLeavesTheLoopServing) {
    ConnectionLoops loops(1);
    // With a single loop there is one thread name to expect, and whatever the throw breaks would
    // hit the very loop that serves both connections below.
    const auto loop_thread = *loop_threads(loops).begin();
    TestGateway gw({}, on_loops(&loops));
    auto open = gw.connect();
    open.send(kThreadRequest);
    EXPECT_EQ(open.read_response().body, loop_thread);

    auto& loop = loops.contexts()[0].get();
    // Asio lets an exception from a handler leave run(). Unless the loop's thread catches it and
    // calls run() again, it ends the whole process, or at least every connection on this loop.
    asio::post(loop, [] { throw std::runtime_error("a broken invariant"); });
    // Queued behind the throwing handler on the loop's one thread: it ran once this has.
    asio::post(loop, asio::use_future([] {})).get();

    open.send(kThreadRequest);
    // The same thread name as before: the loop went on where it was, and its connections were not
    // moved to another thread.
    EXPECT_EQ(open.read_response().body, loop_thread) << "a connection open before the throw";
    auto fresh = gw.get("/t/thread");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, loop_thread) << "a connection accepted after it";
}

// A client that announces a body and stops sending it gives up its connection, on every road
// that reads a body; one that keeps sending, however slowly, is served.
TEST(Server, ABodyThatStallsEndsWith408AndTheConnection) {
    testing::FakePeer api;
    StartOptions options;
    options.body_stall_timeout = std::chrono::milliseconds(300);
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}}, options);
    struct Case {
        std::string_view road;
        std::string request;
    };
    const std::string json = "Host: localhost\r\nContent-Type: application/json\r\n";
    const Case kCases[] = {
        {"route", "POST /v1/knowledge/search HTTP/1.1\r\n" + json + "Content-Length: 40\r\n\r\n{\"query\""},
        {"route chunked", "POST /v1/knowledge/search HTTP/1.1\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"},
        {"proxy", "POST /api/search HTTP/1.1\r\n" + json + "Content-Length: 40\r\n\r\n{\"query\""},
        {"proxy chunked", "POST /api/search HTTP/1.1\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& c : kCases) {
        auto conn = gw.connect();
        conn.send(c.request);
        const auto res = conn.read_response();
        EXPECT_EQ(res.status, 408) << c.road;
        EXPECT_EQ(res.header("Connection"), "close") << c.road;
        EXPECT_TRUE(conn.closed_by_peer()) << c.road;
    }
    EXPECT_TRUE(api.requests().empty());

    // Pieces a tenth of a second apart against a bound eight times that, so a loaded runner's
    // pause does not look like a stall: three times the bound in all, never silent for it.
    StartOptions slow = test_routes();
    slow.body_stall_timeout = std::chrono::milliseconds(800);
    TestGateway echo_gw({}, slow);
    auto conn = echo_gw.connect();
    std::string expected;
    for (int i = 0; i < 25; ++i) expected += static_cast<char>('a' + i);
    conn.send("POST /t/both HTTP/1.1\r\nHost: localhost\r\nContent-Length: 25\r\n\r\n");
    for (const char piece : expected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        conn.send(std::string_view(&piece, 1));
    }
    const auto res = conn.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "POST " + expected);
}

// Sends `head`, then `body` one byte every `gap` until the gateway answers; returns everything
// the gateway sent until it closed, and how many body bytes had gone out by then.
struct Trickled {
    std::string answer;
    std::size_t sent = 0;
};

Trickled trickle(std::uint16_t port, std::string_view head, std::string_view body, std::chrono::milliseconds gap) {
    Trickled out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect";
        if (fd >= 0) ::close(fd);
        return out;
    }
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    pollfd answered{fd, POLLIN, 0};
    while (out.sent < body.size() && ::poll(&answered, 1, static_cast<int>(gap.count())) == 0) {
        if (::send(fd, body.data() + out.sent, 1, MSG_NOSIGNAL) != 1) break;
        ++out.sent;
    }
    for (;;) {
        if (::poll(&answered, 1, 10'000) != 1) {
            ADD_FAILURE() << "no end of the answer within 10 s";
            break;
        }
        char chunk[4096];
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// However steadily a body trickles in, the whole request must have arrived by its deadline,
// on every road that reads a body; nothing of it reaches the upstream.
TEST(Server, ARequestThatTricklesPastItsDeadlineEndsWith408) {
    testing::FakePeer api;
    StartOptions options;
    options.request_deadline = std::chrono::seconds(1);  // the stall bound stays at 60 s
    TestGateway gw({{"TERNIVALDO_API_UPSTREAM", api.url()}}, options);
    const std::string json = "Host: localhost\r\nContent-Type: application/json\r\n";
    const std::string value(200, ' ');  // 200 bytes at 20 a second: ten times the deadline
    const std::string length = "Content-Length: " + std::to_string(value.size()) + "\r\n\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "c8\r\n" + value + "\r\n0\r\n\r\n";
    struct Case {
        std::string_view road;
        std::string head;
        std::string body;
    };
    const Case kCases[] = {
        {"route", "POST /v1/knowledge/search HTTP/1.1\r\n" + json + length, value},
        {"route chunked", "POST /v1/knowledge/search HTTP/1.1\r\n" + json + chunked, chunks},
        {"proxy", "POST /api/search HTTP/1.1\r\n" + json + length, value},
        {"proxy chunked", "POST /api/search HTTP/1.1\r\n" + json + chunked, chunks},
    };
    for (const auto& c : kCases) {
        const auto result = trickle(gw.port(), c.head, c.body, std::chrono::milliseconds(50));
        EXPECT_TRUE(result.answer.starts_with("HTTP/1.1 408")) << c.road << ": " << result.answer.substr(0, 200);
        EXPECT_NE(result.answer.find("Connection: close"), std::string::npos) << c.road;
        EXPECT_LT(result.sent, c.body.size()) << c.road << ": the answer came only after the whole body";
        EXPECT_EQ(gw.get("/_core/health").status, 200) << "after " << c.road;
    }
    EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace ternivaldo::gateway
