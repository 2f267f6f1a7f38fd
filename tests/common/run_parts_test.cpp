#include "core/common/run_parts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/latch.hpp"

namespace ternivaldo::common {
namespace {

TEST(RunParts, EveryPartRunsOnceAndHelpersShareTheWork) {
    std::mutex mutex;
    std::multiset<std::size_t> seen;
    std::set<std::thread::id> threads;
    // The first parts wait until a pool thread has taken one too, which proves helpers join in.
    testing::Latch helper_started(1);
    BlockingPool pool(3);
    const auto caller = std::this_thread::get_id();
    run_parts(&pool, 40, [&](std::size_t part) {
        if (std::this_thread::get_id() != caller) helper_started.arrive();
        if (part == 0) {
            EXPECT_TRUE(helper_started.wait());
        }
        std::lock_guard lock(mutex);
        seen.insert(part);
        threads.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(seen.size(), 40u);
    for (std::size_t part = 0; part < 40; ++part) EXPECT_EQ(seen.count(part), 1u) << part;
    EXPECT_GE(threads.size(), 2u);
}

TEST(RunParts, TheCallerFinishesAloneWhenEveryPoolThreadIsBusy) {
    // The latches outlive the pool, whose threads are still leaving `wait` after the release.
    testing::Latch release(1);
    testing::Latch both_busy(2);
    BlockingPool pool(2);
    for (int i = 0; i < 2; ++i) {
        boost::asio::post(pool.executor(), [&] {
            both_busy.arrive();
            release.wait();
        });
    }
    ASSERT_TRUE(both_busy.wait());
    const auto caller = std::this_thread::get_id();
    std::atomic<int> on_caller{0};
    run_parts(&pool, 8, [&](std::size_t) {
        if (std::this_thread::get_id() == caller) ++on_caller;
    });
    EXPECT_EQ(on_caller.load(), 8);
    release.arrive();  // the queued helpers then find nothing left to take
}

TEST(RunParts, APartsExceptionReachesTheCallerAfterTheOthersRan) {
    BlockingPool pool(2);
    std::atomic<int> ran{0};
    EXPECT_THROW(run_parts(&pool, 10,
                           [&](std::size_t part) {
                               ++ran;
                               if (part == 3) throw std::runtime_error("part");
                           }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 10);
    std::size_t alone = 0;
    run_parts(nullptr, 5, [&](std::size_t part) { EXPECT_EQ(part, alone++); });
    EXPECT_EQ(alone, 5u);
}

}  // namespace
}  // namespace ternivaldo::common
