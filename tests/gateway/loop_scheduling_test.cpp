// Connections on the connection loops: taken in turn and kept on their loop, the loops'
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

TEST(Server, ConnectionsTakeTheLoopsInTurnAndStayOnTheirs) {
    ConnectionLoops loops(3);
    const auto expected = loop_threads(loops);
    ASSERT_EQ(expected.size(), 3u);
    TestGateway gw({}, on_loops(&loops));

    std::vector<testing::TestConnection> conns;
    std::vector<std::string> served_on;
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
    EXPECT_EQ(std::set(served_on.begin(), served_on.end()), expected);
}

// What the loops' threads say of their slices (none where the kernel has none).
TEST(Server, LoopsAndTheAcceptLoopRunOnShortSlices) {
    ConnectionLoops loops(2);
    std::vector<std::reference_wrapper<asio::io_context>> all = loops.contexts();
    all.emplace_back(loops.accept_context());
    for (auto& io : all) {
        auto slice = asio::post(io.get(), asio::use_future([] { return testing::own_slice_ns(); })).get();
        if (!slice) GTEST_SKIP() << "this kernel has no scheduler slices";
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
