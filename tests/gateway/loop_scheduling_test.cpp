// Connections on the connection loops: filled in turn and kept on their loop, the loops'
// scheduler slices, and a handler that throws on a loop leaving it serving.
#include "core/gateway/connection_loops.hpp"
#include "tests/gateway/server_test_routes.hpp"
#include "tests/support/test_gateway.hpp"
#include "tests/support/thread_sched.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <set>
#include <stdexcept>
#include <vector>

namespace ternivaldo::gateway {
namespace {

using namespace server_tests;
using testing::TestGateway;
namespace asio = boost::asio;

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
    // A connection counts on its loop until its coroutine has wound up there, a few handlers
    // after the client saw the close; handlers posted one after another run behind those. The
    // acceptor picks the loop of its next connection as soon as it has handed one over, so each
    // connection winds up before the next one comes.
    const auto wind_up_on_loop_0 = [&] {
        for (int i = 0; i < 8; ++i) asio::post(loops.contexts()[0].get(), asio::use_future([] {})).get();
    };
    for (int i = 0; i < 2; ++i) {
        auto conn = gw.connect();
        conn.send(kLastRequest);
        EXPECT_EQ(conn.read_response().body, names[0]);
        EXPECT_TRUE(conn.closed_by_peer());
        wind_up_on_loop_0();
    }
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

TEST(Server, AHandlerThatThrowsOnALoopLeavesTheLoopServing) {
    ConnectionLoops loops(1);
    const auto loop_thread = *loop_threads(loops).begin();
    TestGateway gw({}, on_loops(&loops));
    auto open = gw.connect();
    open.send(kThreadRequest);
    EXPECT_EQ(open.read_response().body, loop_thread);

    auto& loop = loops.contexts()[0].get();
    asio::post(loop, [] { throw std::runtime_error("a broken invariant"); });
    // Queued behind the throwing handler on the loop's one thread: it ran once this has.
    asio::post(loop, asio::use_future([] {})).get();

    open.send(kThreadRequest);
    EXPECT_EQ(open.read_response().body, loop_thread) << "a connection open before the throw";
    auto fresh = gw.get("/t/thread");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, loop_thread) << "a connection accepted after it";
}

}  // namespace
}  // namespace ternivaldo::gateway
