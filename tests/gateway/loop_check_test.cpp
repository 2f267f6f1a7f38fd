// The loops never block, and the dev build proves it: there a blocking helper reached on a
// connection or accept loop ends the process, so driving every route once through a gateway
// whose connections live on loops shows that none of them blocks its loop.
#include <gtest/gtest.h>

#include "core/common/sqlite.hpp"
#include "core/common/thread_role.hpp"
#include "core/gateway/connection_loops.hpp"
#include "tests/gateway/every_route.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_gateway.hpp"

namespace ternivaldo {
namespace {

using namespace std::chrono_literals;

TEST(LoopCheck, EveryRouteIsServedWithoutBlockingItsLoop) {
    testing::TempDir tmp;
    gateway::EveryRoute routes(tmp);
    gateway::ConnectionLoops loops(2);
    gateway::StartOptions options;
    options.connection_loops = loops.contexts();
    options.accept_loop = &loops.accept_context();
    testing::TestGateway gw(routes.settings(), std::move(options));
    routes.request_each(gw);
    // The static files and the fallback, then the log's lines once the gateway has stopped.
    EXPECT_EQ(gw.get("/").status, 200u);
    EXPECT_EQ(gw.get("/index.html").status, 200u);
    EXPECT_TRUE(gw.shutdown(5s));
    EXPECT_NE(testing::read_file(tmp / "requests.log").find("GET /index.html 200 -"), std::string::npos);
}

// A route that opens a database on its loop: the mistake the check is there to catch.
boost::asio::awaitable<gateway::Response> open_database_on_the_loop(gateway::GatewayState&, gateway::Request) {
    auto db = sqlite::Connection::open(":memory:");
    co_return gateway::plain_response(boost::beast::http::status::ok, db ? "opened" : "failed");
}

TEST(LoopCheckDeathTest, ABlockingCallOnALoopEndsTheProcessNamingTheCallAndTheThread) {
#ifndef TERNIVALDO_BLOCKING_CHECK
    GTEST_SKIP() << "the check is compiled only into the dev build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static constexpr gateway::RouteRow kRoutes[] = {
        {"/open", gateway::Method::get, gateway::BodyRule::none, &open_database_on_the_loop}};
    EXPECT_DEATH(
        {
            gateway::ConnectionLoops loops(1);
            gateway::StartOptions options;
            options.connection_loops = loops.contexts();
            options.routes = kRoutes;
            testing::TestGateway gw({}, std::move(options));
            gw.get("/open");
        },
        "blocking call `sqlite open` on a connection loop thread \\(gateway-loop\\)");
    // The same call elsewhere is allowed: the pool's threads and any other thread.
    auto db = sqlite::Connection::open(":memory:");
    EXPECT_TRUE(db.has_value());
}

}  // namespace
}  // namespace ternivaldo
