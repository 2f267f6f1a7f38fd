#include "core/gateway/connection_loops.hpp"
#include "core/gateway/thread_counts.hpp"

#include "tests/support/async.hpp"
#include "tests/support/thread_sched.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

namespace ternivaldo::gateway {
namespace {

TEST(ThreadCounts, FromTheUsableCpus) {
    struct Case {
        unsigned cpus, loops, waited_for, background;
    };
    constexpr Case kCases[] = {
        {0, 1, 2, 1}, {1, 1, 2, 1},   {2, 2, 2, 1},     {3, 2, 2, 1},
        {4, 3, 2, 1}, {8, 5, 3, 2},   {15, 8, 4, 3},    {64, 33, 17, 16},
    };
    for (const auto& c : kCases) {
        const auto counts = thread_counts_for(c.cpus);
        EXPECT_EQ(counts.loops, c.loops) << c.cpus << " CPUs";
        EXPECT_EQ(counts.waited_for, c.waited_for) << c.cpus << " CPUs";
        EXPECT_EQ(counts.background, c.background) << c.cpus << " CPUs";
    }
}

// As under `taskset -c 0`: one loop, and the pool's smallest counts.
TEST(ThreadCounts, OnOneAllowedCpuTheGatewayRunsOneLoop) {
    std::optional<ThreadCounts> counts;
    std::optional<unsigned> loops;
    std::thread([&] {
        cpu_set_t all, one;
        ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        counts = thread_counts();
        loops = ConnectionLoops::default_count();
    }).join();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->loops, 1u);
    EXPECT_EQ(counts->waited_for, 2u);
    EXPECT_EQ(counts->background, 1u);
    EXPECT_EQ(loops, 1u);
}

using common::Urgency;

int thread_nice() { return testing::own_nice(); }

// Work a person waits for keeps the caller's niceness; background work runs at nice 10, or at
// the caller's own when that is lower still (under `nice -n 15`, say).
TEST(GatewayPool, WorkAPersonWaitsForRunsAtTheCallersPriorityAndBackgroundNeverAboveIt) {
    const auto pool = make_blocking_pool({.loops = 1, .waited_for = 1, .background = 1});
    const int caller = thread_nice();
    const auto [waited_for, background] = testing::run_async([&]() -> boost::asio::awaitable<std::pair<int, int>> {
        const int first = co_await common::run_blocking(*pool, [] { return thread_nice(); });
        const int second = co_await common::run_blocking(*pool, [] { return thread_nice(); }, Urgency::background);
        co_return std::pair{first, second};
    }());
    EXPECT_EQ(waited_for, caller);
    EXPECT_EQ(background, std::max(caller, 10));
}

// A search on a core that a loop needs gives it up within the loops' own short slice.
TEST(GatewayPool, WorkAPersonWaitsForRunsOnTheLoopsShortSlice) {
    if (!testing::own_slice_ns()) GTEST_SKIP() << testing::kNoSlices;
    const auto pool = make_blocking_pool({.loops = 1, .waited_for = 1, .background = 1});
    const auto slice = testing::run_async(common::run_blocking(*pool, [] { return testing::own_slice_ns(); }));
    EXPECT_EQ(slice, 100'000);
}

}  // namespace
}  // namespace ternivaldo::gateway
