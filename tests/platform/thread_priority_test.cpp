#include "core/platform/thread_priority.hpp"

#include "core/platform/process.hpp"
#include "tests/support/thread_sched.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace ternivaldo::platform {
namespace {

using testing::own_nice;
using testing::own_slice_ns;
using testing::slice_ns_in;

// Runs `fn` on a thread of its own, so that no setting outlives the test.
template <class F>
void on_new_thread(F fn) {
    std::thread(fn).join();
}

TEST(ThreadPriority, AnsweringTakesAShortSliceThatNoChildInherits) {
    if (!own_slice_ns()) GTEST_SKIP() << testing::kNoSlices;
    on_new_thread([] {
        const long default_slice = *own_slice_ns();
        if (default_slice <= 100'000) GTEST_SKIP() << "this process already runs on short slices";
        const int nice_before = own_nice();
        set_current_thread_priority(ThreadPriority::answering);
        EXPECT_EQ(own_slice_ns(), 100'000) << "a slice the kernel took, in nanoseconds";
        EXPECT_EQ(own_nice(), nice_before) << "the niceness stays";

        std::optional<long> thread_slice;
        on_new_thread([&] { thread_slice = own_slice_ns(); });
        EXPECT_EQ(thread_slice, default_slice) << "a thread it starts";
        auto child = run_capture({.program = "cat", .args = {"/proc/self/sched"}, .capture_stdout = true},
                                 std::chrono::seconds(10));
        ASSERT_TRUE(child) << child.error().message();
        EXPECT_EQ(slice_ns_in(child->out), default_slice) << "a process it starts";
    });
}

TEST(ThreadPriority, AnsweringKeepsTheNicenessTheProgramWasStartedWith) {
    if (!own_slice_ns()) GTEST_SKIP() << testing::kNoSlices;
    on_new_thread([] {
        // Raised from whatever the test runs at (`nice -n 5` too): lowering would need the right to.
        const int started_with = std::min(own_nice() + 3, 19);
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), started_with), 0);
        set_current_thread_priority(ThreadPriority::answering);
        EXPECT_EQ(own_nice(), started_with);
        EXPECT_EQ(own_slice_ns(), 100'000);
    });
}

// Nice 10, unless the thread already ran lower: background work never runs above the loops of
// a program started under `nice`.
TEST(ThreadPriority, BackgroundRunsAtNiceTenOrTheThreadsOwnWhenLower) {
    const int test_nice = own_nice();  // 0, or what `nice` started the tests with
    for (const int before : {test_nice, std::max(test_nice, 15), 19}) {
        on_new_thread([before] {
            ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), before), 0);
            set_current_thread_priority(ThreadPriority::background);
            EXPECT_EQ(own_nice(), std::max(10, before)) << "from nice " << before;
        });
    }
    EXPECT_EQ(own_nice(), test_nice) << "only the thread that asked";
}

}  // namespace
}  // namespace ternivaldo::platform
