// The graceful stop: idle connections closed at once, the caller's bound, a dropped handle
// stopping the server, and a request in flight finishing before the stop ends.
#include "core/gateway/connection_loops.hpp"
#include "core/gateway/gateway.hpp"
#include "tests/gateway/server_test_routes.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <future>
#include <vector>

namespace ternivaldo::gateway {
namespace {

using namespace server_tests;
using testing::TestGateway;
namespace asio = boost::asio;

TEST(Server, ShutdownClosesIdleConnectionsAtOnce) {
    TestGateway gw({}, test_routes());
    auto idle = gw.connect();
    idle.send("GET /t/get HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(idle.read_response().status, 200);
    // Well inside the idle time-out: only the stop can end this connection.
    EXPECT_TRUE(gw.shutdown(std::chrono::seconds(5)));
    EXPECT_TRUE(idle.closed_by_peer());
}

TEST(Server, ShutdownIsBoundedByTheCaller) {
    TestGateway gw({}, test_routes());
    auto busy = gw.connect();
    busy.send("GET /t/slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(g_slow_entered.try_acquire_for(std::chrono::seconds(10)));
    EXPECT_FALSE(gw.handle().shutdown(std::chrono::milliseconds(50)));
    g_slow_release.release();
    EXPECT_EQ(busy.read_response().body, "finished");
}

TEST(Server, DroppedHandleStopsTheServer) {
    asio::io_context io;
    StartOptions options = test_routes();
    options.env = testing::fake_env({});
    CoreConfig config = CoreConfig::defaults();
    auto handle = start_gateway(config, io, options);
    ASSERT_TRUE(handle) << handle.error();
    const auto port = handle->local_addr().port();
    { auto dropped = std::move(*handle); }
    io.run_for(std::chrono::seconds(5));  // returns once the server has ended
    EXPECT_TRUE(io.stopped());
    // The port is free again.
    config.port = port;
    auto again = start_gateway(config, io, options);
    ASSERT_TRUE(again) << again.error();
}

TEST(Server, ShutdownLetsARequestInFlightFinish) {
    for (const bool with_loops : {false, true}) {
        SCOPED_TRACE(with_loops ? "on loops" : "on the shared io_context");
        ConnectionLoops loops(3);
        TestGateway gw({}, on_loops(with_loops ? &loops : nullptr));
        const auto port = gw.port();
        auto busy = gw.connect();  // blocks its thread (on loops: the first loop)
        busy.send(kSlowRequest);
        ASSERT_TRUE(g_slow_entered.try_acquire_for(std::chrono::seconds(10)));
        std::vector<testing::TestConnection> idle;
        for (int i = 0; i < 2; ++i) {
            idle.push_back(gw.connect());
            idle.back().send(kThreadRequest);
            EXPECT_EQ(idle.back().read_response().status, 200);
        }

        auto stopped = std::async(std::launch::async, [&] { return gw.handle().shutdown(std::chrono::seconds(10)); });
        // The idle ones close while the slow request is still held.
        for (auto& conn : idle) EXPECT_TRUE(conn.closed_by_peer());
        EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        g_slow_release.release();
        auto res = busy.read_response();
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "finished");
        EXPECT_EQ(res.header("Connection"), "close");
        EXPECT_TRUE(stopped.get());
        EXPECT_TRUE(busy.closed_by_peer());
        EXPECT_FALSE(testing::loopback_port_accepts(port));
    }
}

}  // namespace
}  // namespace ternivaldo::gateway
