// Connections on the caller's connection loops, and the idle time-out that closes a connection
// which sends no request head.
#include "core/gateway/connection_loops.hpp"
#include "core/gateway/gateway.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <semaphore>
#include <set>
#include <sstream>
#include <thread>

namespace ternivaldo::gateway {
namespace {

using testing::TestGateway;
namespace asio = boost::asio;

// A thread id has no portable text form but its stream output, which is equal for equal ids, so
// threads can be compared through a response body.
std::string thread_name(std::thread::id id) {
    std::ostringstream out;
    out << id;
    return out.str();
}

// Names the thread that served the request.
asio::awaitable<Response> which_thread(GatewayState&, Request) {
    // The handler runs on the thread that serves the connection, so the body tells the client
    // which loop it got.
    co_return plain_response(http::status::ok, thread_name(std::this_thread::get_id()));
}

// Globals, because the route table holds plain function pointers that cannot capture a test's
// state. Both start at 0, and a test that uses them must take one entry and give one release, so
// that the next use starts from 0 again.
std::binary_semaphore g_held_entered{0};
std::binary_semaphore g_held_release{0};

// Blocks its thread until the test lets it go: a request that is surely in flight.
asio::awaitable<Response> held(GatewayState&, Request) {
    g_held_entered.release();
    // Blocks the thread itself instead of suspending the coroutine, so nothing else runs on that
    // loop meanwhile. The bound lets a failed test end instead of hanging.
    g_held_release.try_acquire_for(std::chrono::seconds(10));
    co_return plain_response(http::status::ok, "finished");
}

constexpr RouteRow kRoutes[] = {
    {"/t/thread", Method::get, BodyRule::none, &which_thread},
    {"/t/held", Method::get, BodyRule::none, &held},
};

// With null loops the option keeps its default. The long default idle time keeps the time-out from
// closing connections in tests about something else.
StartOptions on_loops(const ConnectionLoops* loops, std::chrono::milliseconds idle = std::chrono::seconds(120)) {
    StartOptions options;
    options.routes = std::span<const RouteRow>(kRoutes);
    if (loops) options.connection_loops = loops->contexts();
    options.idle_timeout = idle;
    return options;
}

std::set<std::string> loop_threads(const ConnectionLoops& loops) {
    std::set<std::string> names;
    for (auto& io : loops.contexts()) {
        // Runs on the loop's own thread and waits for the answer, so the loops must already be
        // running. Two loops sharing a thread would collapse into one name in the set.
        auto name = asio::post(io.get(), asio::use_future([] { return thread_name(std::this_thread::get_id()); }));
        names.insert(name.get());
    }
    return names;
}

constexpr std::string_view kThreadRequest = "GET /t/thread HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr std::string_view kHeldRequest = "GET /t/held HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST(ConnectionLoops, ConnectionsTakeTheLoopsInTurnAndStayOnTheirs) {
    // Declared before the gateway so that it is destroyed after it; the gateway's options refer to
    // these contexts.
    ConnectionLoops loops(3);
    const auto expected = loop_threads(loops);
    ASSERT_EQ(expected.size(), 3u);
    TestGateway gw({}, on_loops(&loops));

    std::vector<testing::TestConnection> conns;
    std::vector<std::string> served_on;
    // Six connections make two rounds over three loops. Each answer is read before the next
    // connect, so the index follows the order of acceptance: connection 4 must match connection 1.
    for (int i = 0; i < 6; ++i) {
        conns.push_back(gw.connect());
        conns.back().send(kThreadRequest);
        served_on.push_back(conns.back().read_response().body);
    }
    for (std::size_t i = 0; i < conns.size(); ++i) {
        EXPECT_TRUE(expected.contains(served_on[i])) << "served on a loop's thread, not the gateway's";
        EXPECT_EQ(served_on[i], served_on[i % 3]) << "round robin over the three loops";
        conns[i].send(kThreadRequest);
        EXPECT_EQ(conns[i].read_response().body, served_on[i]) << "a connection stays on its loop";
    }
    // Without this, six connections on a single loop would pass the checks above.
    EXPECT_EQ(std::set(served_on.begin(), served_on.end()), expected);
}

TEST(ConnectionLoops, ShutdownEndsConnectionsOnEveryLoopAndFreesThePort) {
    ConnectionLoops loops(3);
    TestGateway gw({}, on_loops(&loops));
    const auto port = gw.port();
    auto busy = gw.connect();  // the first loop, which the held request then blocks
    busy.send(kHeldRequest);
    ASSERT_TRUE(g_held_entered.try_acquire_for(std::chrono::seconds(10)));
    std::vector<testing::TestConnection> idle;
    // Exactly two, for the second and third loops. Another would land on the first loop, and its
    // read would stall behind the held request.
    for (int i = 0; i < 2; ++i) {
        idle.push_back(gw.connect());
        idle.back().send(kThreadRequest);
        EXPECT_EQ(idle.back().read_response().status, 200);
    }

    // Shutdown waits for the request in flight, and this thread has to release that request, so
    // the call runs on a thread of its own.
    auto stopped = std::async(std::launch::async, [&] { return gw.handle().shutdown(std::chrono::seconds(10)); });
    for (auto& conn : idle) EXPECT_TRUE(conn.closed_by_peer());
    // A zero wait only polls: shutdown must still be pending here, which holds only before the
    // release below.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    g_held_release.release();
    auto res = busy.read_response();
    EXPECT_EQ(res.body, "finished");
    // The request in flight gets its full answer, but the client is told not to reuse the
    // connection.
    EXPECT_EQ(res.header("Connection"), "close");
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(testing::loopback_port_accepts(port));
}

// Without loops the connections share the gateway's io_context; the time-out holds for both.
TEST(ConnectionLoops, IdleConnectionsCloseWhileBusyOnesStay) {
    for (const bool with_loops : {false, true}) {
        SCOPED_TRACE(with_loops ? "on loops" : "on the shared io_context");
        ConnectionLoops loops(2);
        TestGateway gw({}, on_loops(with_loops ? &loops : nullptr, std::chrono::milliseconds(300)));
        // The held request blocks its thread; the idle connection is on the other one.
        auto busy = gw.connect();
        busy.send(kHeldRequest);
        ASSERT_TRUE(g_held_entered.try_acquire_for(std::chrono::seconds(10)));
        auto idle = gw.connect();
        idle.send(kThreadRequest);
        EXPECT_EQ(idle.read_response().status, 200);

        // Closes about 300 ms after its answer. The held request was sent earlier, so by now it
        // has been in flight for longer than that.
        EXPECT_TRUE(idle.closed_by_peer());
        // Busy for longer than the time-out, and still open afterwards.
        g_held_release.release();
        auto res = busy.read_response();
        EXPECT_EQ(res.body, "finished");
        EXPECT_NE(res.header("Connection"), "close");
        busy.send(kThreadRequest);
        EXPECT_EQ(busy.read_response().status, 200);
        // Finishing a request starts the idle time again, so the connection that was spared while
        // busy closes too once it falls silent.
        EXPECT_TRUE(busy.closed_by_peer()) << "idle after its last answer";
    }
}

}  // namespace
}  // namespace ternivaldo::gateway
