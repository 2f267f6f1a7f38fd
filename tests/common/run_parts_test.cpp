#include "core/common/run_parts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    std::condition_variable another_thread_ran;
    std::multiset<std::size_t> seen;
    std::set<std::thread::id> threads;
    BlockingPool pool(3);
    run_parts(&pool, 40, [&](std::size_t part) {
        std::unique_lock lock(mutex);
        seen.insert(part);
        threads.insert(std::this_thread::get_id());
        another_thread_ran.notify_all();
        // Whoever took the first part, the caller or a helper that started early, holds it until
        // another thread has taken one too, which proves the two share the work.
        if (part == 0) {
            EXPECT_TRUE(another_thread_ran.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() >= 2; }));
        }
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
