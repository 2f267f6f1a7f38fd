// When the gateway hands free memory back: after a load's connections have gone, once the
// traffic has paused after requests, and after a request that held a large body.
#include "core/gateway/memory_return.hpp"

#include "core/common/blocking_pool.hpp"
#include "core/common/large_bodies.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/eventually.hpp"

namespace ternivaldo::gateway {
namespace {

using namespace std::chrono_literals;

struct Releases {
    explicit Releases(std::chrono::milliseconds quiet = 20ms, std::chrono::milliseconds large_body_period = 1h)
        : policy(std::make_shared<MemoryReturn>(io.get_executor(), [this] { ++count; }, quiet, large_body_period)) {}

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::atomic<int> count{0};
    std::shared_ptr<MemoryReturn> policy;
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

void let_go_of_a_body(std::size_t bytes) { common::LargeBodyMark mark(bytes); }

// A page that polls never lets the traffic pause; the memory of a large body goes back all the
// same, once the request that held it has ended.
TEST(MemoryReturn, AfterARequestThatHeldALargeBodyWhileRequestsGoOn) {
    Releases r(1h);
    r.policy->request_served();
    let_go_of_a_body(common::LargeBodyMark::kLargeBytes - 1);
    r.policy->request_served();
    EXPECT_EQ(r.count, 0);
    let_go_of_a_body(common::LargeBodyMark::kLargeBytes);
    r.policy->request_served();
    EXPECT_EQ(r.count, 1);
    r.policy->request_served();
    EXPECT_EQ(r.count, 1);
    // Within the period the next one waits for its end, an hour here.
    let_go_of_a_body(common::LargeBodyMark::kLargeBytes);
    r.policy->request_served();
    EXPECT_EQ(r.count, 1);
}

TEST(MemoryReturn, AReleaseDueWithinThePeriodComesAtItsEnd) {
    Releases r(1h, 50ms);
    let_go_of_a_body(common::LargeBodyMark::kLargeBytes);
    r.policy->request_served();
    EXPECT_EQ(r.count, 1);
    let_go_of_a_body(common::LargeBodyMark::kLargeBytes);
    let_go_of_a_body(common::LargeBodyMark::kLargeBytes);
    r.policy->request_served();
    r.policy->request_served();
    ASSERT_TRUE(testing::eventually([&] { return r.count == 2; }, 5s));
    let_go_of_a_body(common::LargeBodyMark::kLargeBytes);
    r.policy->request_served();
    ASSERT_TRUE(testing::eventually([&] { return r.count == 3; }, 5s));
}

// The release takes the heap's locks and no one waits for it: it runs on the pool's background
// threads, never on those that a person's requests wait for, and not at all once the pool has gone.
TEST(MemoryReturn, TheReleaseRunsOnThePoolsBackgroundThreads) {
    auto pool = std::make_shared<common::BlockingPool>(1, 1);
    const common::BlockingPool* threads = pool.get();
    std::promise<bool> on_background;
    release_on_background(pool, [&] {
        on_background.set_value(threads->on_pool_thread() && !threads->on_waited_for_thread());
    })();
    auto ran = on_background.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ran.get());

    std::atomic<int> after_the_pool{0};
    const auto release = release_on_background(pool, [&] { ++after_the_pool; });
    pool.reset();
    release();
    EXPECT_EQ(after_the_pool, 0);
}

}  // namespace
}  // namespace ternivaldo::gateway
