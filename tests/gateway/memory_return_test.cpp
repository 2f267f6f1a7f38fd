// When the gateway hands free memory back: after a load's connections have gone, and once the
// traffic has paused after requests.
#include "core/gateway/memory_return.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "tests/support/eventually.hpp"

namespace ternivaldo::gateway {
namespace {

using namespace std::chrono_literals;

struct Releases {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::atomic<int> count{0};
    std::shared_ptr<MemoryReturn> policy =
        std::make_shared<MemoryReturn>(io.get_executor(), [this] { ++count; }, 20ms);
    std::jthread runner{[this] { io.run(); }};
    ~Releases() {
        policy->stop();
        work.reset();
        io.stop();
    }
};

TEST(MemoryReturn, AfterALoadAndAgainOnceItsLastConnectionsClosed) {
    Releases r;
    for (std::size_t open = 1; open <= 600; ++open) r.policy->connection_opened(open);
    r.policy->connection_closed(100);
    EXPECT_EQ(r.count, 0);
    r.policy->connection_closed(75);  // an eighth of the high mark
    EXPECT_EQ(r.count, 1);
    r.policy->connection_closed(1);
    EXPECT_EQ(r.count, 1);
    r.policy->connection_closed(0);
    EXPECT_EQ(r.count, 2);

    // A few connections are no load.
    for (std::size_t open = 1; open <= 100; ++open) r.policy->connection_opened(open);
    r.policy->connection_closed(0);
    EXPECT_EQ(r.count, 2);
}

TEST(MemoryReturn, OnceTheTrafficPausesAfterRequests) {
    Releases r;
    r.policy->request_served();
    ASSERT_TRUE(testing::eventually([&] { return r.count == 1; }, 5s));
    r.policy->request_served();
    r.policy->request_served();
    ASSERT_TRUE(testing::eventually([&] { return r.count == 2; }, 5s));
}

}  // namespace
}  // namespace ternivaldo::gateway
